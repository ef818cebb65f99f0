// The Q-Vex images and snapshots of the region and the N-Surge IAM objects of a cluster.
#include "aws/qvex_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "aws/api_calls.h"
#include "aws/protocol.h"
#include "base/lookups.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<std::chrono::sys_time<std::chrono::milliseconds>> ParseCreationDate(
    std::string_view date) {
  using namespace std::chrono;
  constexpr std::string_view kLayout = "2006-01-02T15:04:05.000Z";
  auto fail = [&] {
    return base::Error(fmt::format("parsing time {} as {}: invalid creation date",
                                   base::quote(date), base::quote(kLayout)));
  };
  if (date.size() != kLayout.size()) return fail();
  for (std::size_t i : {4, 7, 10, 13, 16, 19, 23}) {
    if (date[i] != kLayout[i]) return fail();
  }
  int y, mo, d, h, mi, s, ms;
  if (!digits(date, 0, 4, y) || !digits(date, 5, 2, mo) || !digits(date, 8, 2, d) ||
      !digits(date, 11, 2, h) || !digits(date, 14, 2, mi) || !digits(date, 17, 2, s) ||
      !digits(date, 20, 3, ms)) {
    return fail();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

base::Result<QVEXImages> DescribeSortedQVEXImages(const base::Context& ctx, const Client& client,
                                                  const ImageNamePatterns& kinds,
                                                  const ImageSort& less) {
  std::vector<std::optional<DescribeImagesOutput>> slots(kinds.size());
  auto failed = base::runLookups<DescribeImagesOutput>(
      slots, [&](std::size_t i) -> base::Result<DescribeImagesOutput> {
        auto out = EC2DescribeImages(
            ctx, client.EC2, {Filter{"name", kinds[i].second}, Filter{"state", {"available"}}});
        if (!out) return out;
        if (less) {
          std::sort(out->Images.begin(), out->Images.end(),
                    [&less](const Image& x, const Image& y) { return less(x, y) < 0; });
        }
        return out;
      });
  if (failed) return *failed;

  QVEXImages images;
  for (std::size_t i = 0; i < slots.size(); ++i) images[kinds[i].first] = std::move(*slots[i]);
  return images;
}

base::Result<QVEXSnapshots> DescribeSortedQVEXSnapshots(const base::Context& ctx,
                                                        const Client& client,
                                                        const NamedByKind& snapshotIDs) {
  std::vector<std::optional<DescribeSnapshotsOutput>> slots(snapshotIDs.size());
  auto failed = base::runLookups<DescribeSnapshotsOutput>(slots, [&](std::size_t i) {
    // A snapshot that exists but is not completed yet comes back as an empty list.
    return EC2DescribeSnapshots(ctx, client.EC2, {snapshotIDs[i].second},
                                {Filter{"status", {"completed"}}});
  });
  if (failed) return *failed;

  QVEXSnapshots snapshots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    snapshots[snapshotIDs[i].first] = std::move(*slots[i]);
  }
  return snapshots;
}

base::Result<NSurgeIAM> GetNSurgeIAM(const base::Context& ctx, const Client& client,
                                     const std::string& clusterName, const NamedByKind& names) {
  base::Logger log = client.log.with("cluster", clusterName);
  NSurgeIAM found;
  std::vector<base::Error> failures;
  for (const auto& [kind, name] : names) {
    auto role = IAMGetRole(ctx, client.IAM, name);
    if (role) {
      found.roles[kind] = *std::move(role);
    } else if (IsErrorCode(role.error(), "NoSuchEntity")) {
      log.debug().field("role", name).msg("Role not found. Skipped.");
    } else {
      failures.push_back(role.error());
    }
  }
  for (const auto& [kind, name] : names) {
    auto profile = IAMGetInstanceProfile(ctx, client.IAM, name);
    if (profile) {
      found.instanceProfiles[kind] = *std::move(profile);
    } else if (IsErrorCode(profile.error(), "NoSuchEntity")) {
      log.debug().field("instance-profile", name).msg("Instance profile not found. Skipped.");
    } else {
      failures.push_back(profile.error());
    }
  }
  if (!failures.empty()) return base::join(std::move(failures));
  return found;
}

}  // namespace qvex::aws
