// The Q-Vex images and snapshots of the region and the N-Surge IAM objects of a cluster.
#include "aws/qvex_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "aws/api_calls.h"
#include "aws/protocol.h"
#include "base/lookups.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

// Looks up images, snapshots and IAM objects by kind and gathers the answers into maps keyed by
// kind. Each lookup function hands base::runLookups a count and a callback that gets an index; the
// answer at an index belongs to the list entry at the same index, which is how results find their
// kind again. Image lookup and sorting are separate steps, joined by DescribeSortedQVEXImages.
// Failures are joined into one error, and no partial map is returned beside it.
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
  // The length comes first because every index below, and those digits reads without a bounds
  // check, relies on 24 characters being there.
  if (date.size() != kLayout.size()) return fail();
  // These are the positions of the separators in the layout: hyphens at 4 and 7, T at 10, colons
  // at 13 and 16, the dot at 19 and Z at 23. An offset such as +01:00 therefore fails.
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
  // Only upper bounds are tested, since digits accepts no sign. ok() refuses dates such as
  // 2023-02-29, and a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

std::vector<base::Result<DescribeImagesOutput>> DescribeQVEXImagesByKind(
    const base::Context& ctx, const Client& client, const ImageNamePatterns& kinds) {
  return base::runLookups<DescribeImagesOutput>(
      ctx, kinds.size(), [&](const base::Context& c, std::size_t i) {
        return ec2DescribeImages(c, client.EC2,
                                 {Filter{"name", kinds[i].second}, Filter{"state", {"available"}}});
      });
}

base::Result<QVEXImages> SortQVEXImages(const ImageNamePatterns& kinds,
                                        std::vector<base::Result<DescribeImagesOutput>> answers,
                                        const ImageSort& less) {
  // Sorting comes before the failure check, so less still runs on the kinds that were found when
  // another kind's lookup failed.
  for (auto& answer : answers) {
    if (!answer || !less) continue;
    // std::sort is not stable: images for which less gives 0 may come out in any order.
    std::sort(answer->Images.begin(), answer->Images.end(),
              [&less](const Image& x, const Image& y) { return less(x, y) < 0; });
  }
  if (auto failed = base::joinFailures(answers)) return *failed;
  QVEXImages images;
  // The failure check above makes each dereference valid. kinds must be at least as long as
  // answers, and a kind listed twice keeps only its last answer.
  for (std::size_t i = 0; i < answers.size(); ++i) images[kinds[i].first] = *std::move(answers[i]);
  return images;
}

base::Result<QVEXImages> DescribeSortedQVEXImages(const base::Context& ctx, const Client& client,
                                                  const ImageNamePatterns& kinds,
                                                  const ImageSort& less) {
  return SortQVEXImages(kinds, DescribeQVEXImagesByKind(ctx, client, kinds), less);
}

base::Result<QVEXSnapshots> DescribeSortedQVEXSnapshots(const base::Context& ctx,
                                                        const Client& client,
                                                        const NamedByKind& snapshotIDs) {
  auto answers = base::runLookups<DescribeSnapshotsOutput>(
      ctx, snapshotIDs.size(), [&](const base::Context& c, std::size_t i) {
        // A snapshot that exists but is not completed yet comes back as an empty list.
        return ec2DescribeSnapshots(c, client.EC2, {snapshotIDs[i].second},
                                    {Filter{"status", {"completed"}}});
      });
  if (auto failed = base::joinFailures(answers)) return *failed;

  QVEXSnapshots snapshots;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // A kind whose snapshot is not completed still gets an entry, with an empty list, so presence
    // in the map does not prove a usable snapshot.
    snapshots[snapshotIDs[i].first] = *std::move(answers[i]);
  }
  return snapshots;
}

base::Result<NSurgeIAM> GetNSurgeIAM(const base::Context& ctx, const Client& client,
                                     const std::string& clusterName, const NamedByKind& names) {
  base::Logger log = client.log.with("cluster", clusterName);
  const std::size_t n = names.size();
  // The roles first, then the instance profiles, all at once; read back in that order.
  using Answer = std::variant<GetRoleOutput, GetInstanceProfileOutput>;
  // One index range covers both halves: with three names, 0 to 2 ask for roles and 3 to 5 for the
  // profiles of names 0 to 2.
  auto answers = base::runLookups<Answer>(
      ctx, 2 * n, [&](const base::Context& c, std::size_t i) -> base::Result<Answer> {
        if (i < n) {
          auto role = iamGetRole(c, client.IAM, names[i].second);
          if (!role) return role.error();
          return Answer(*std::move(role));
        }
        auto profile = iamGetInstanceProfile(c, client.IAM, names[i - n].second);
        if (!profile) return profile.error();
        return Answer(*std::move(profile));
      });

  NSurgeIAM found;
  std::vector<base::Error> failures;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const bool role = i < n;
    const auto& [kind, name] = names[role ? i : i - n];
    auto& answer = answers[i];
    // The alternative held follows from the index, so std::get matches what the lookup stored in
    // this slot.
    if (answer && role) {
      found.roles[kind] = std::get<GetRoleOutput>(*std::move(answer));
    } else if (answer) {
      found.instanceProfiles[kind] = std::get<GetInstanceProfileOutput>(*std::move(answer));
    } else if (isErrorCode(answer.error(), "NoSuchEntity")) {
      if (role) {
        log.debug().field("role", name).msg("Role not found. Skipped.");
      } else {
        log.debug().field("instance-profile", name).msg("Instance profile not found. Skipped.");
      }
    } else {
      // The loop goes on after a failure so that the final error names each one; whatever was
      // found is then dropped.
      failures.push_back(answer.error());
    }
  }
  if (!failures.empty()) return base::join(std::move(failures));
  return found;
}

}  // namespace qvex::aws
