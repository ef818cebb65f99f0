// The Q-Vex images and snapshots of the region and the N-Surge IAM objects of a cluster.
#include "aws/qvex_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "aws/api_calls.h"
#include "aws/error_collector.h"
#include "aws/ops_common.h"
#include "aws/protocol.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

struct ImageKind {
  const char* key;
  std::vector<std::string> namePatterns;
};

const std::array<ImageKind, 3>& imageKinds() {
  static const std::array<ImageKind, 3> kinds = {{
      {kMgmtServerImages, {"Corvane-Management-Server-*"}},
      {kControllerImages, {"nsurge-controller-*", "*-controller-nsurge-*"}},
      {kWorkerImages, {"nsurge-worker-*", "*-worker-nsurge-*"}},
  }};
  return kinds;
}

// Runs one lookup per element of slots at once, each task storing its answer in its own slot
// and handing its failure to one collector. Returns once every task has finished and the
// collector has absorbed every failure: the joined failures, or none.
template <class Out>
std::optional<base::Error> runLookups(std::vector<std::optional<Out>>& slots,
                                      const std::function<base::Result<Out>(std::size_t)>& lookup) {
  ErrorCollector collector;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      try {
        tasks.emplace_back([&slots, &lookup, &collector, i] {
          // Nothing may escape a task: an exception would end the process.
          try {
            auto out = lookup(i);
            if (!out) {
              collector.Hand(out.error());
              return;
            }
            slots[i] = std::move(*out);
          } catch (const std::exception& e) {
            collector.Hand(base::Error(fmt::format("lookup failed: {}", e.what())));
          }
        });
      } catch (const std::system_error& e) {
        collector.Hand(base::Error(fmt::format("failed to start lookup: {}", e.what())));
      }
    }
  }  // the tasks are joined here
  return collector.Finish();
}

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

base::Result<QVEXImages> DescribeSortedQVEXImages(const base::Context& ctx, const ImageSort& less) {
  auto session = SessionClient();
  if (!session) return session.error();
  const ServiceClient& ec2 = (*session)->EC2;

  std::vector<std::optional<DescribeImagesOutput>> slots(imageKinds().size());
  auto failed = runLookups<DescribeImagesOutput>(
      slots, [&](std::size_t i) -> base::Result<DescribeImagesOutput> {
        auto out = EC2DescribeImages(
            ctx, ec2,
            {Filter{"name", imageKinds()[i].namePatterns}, Filter{"state", {"available"}}});
        if (!out) return out;
        if (less) {
          std::sort(out->Images.begin(), out->Images.end(),
                    [&less](const Image& x, const Image& y) { return less(x, y) < 0; });
        }
        return out;
      });
  if (failed) return *failed;

  QVEXImages images;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    images[imageKinds()[i].key] = std::move(*slots[i]);
  }
  return images;
}

base::Result<QVEXSnapshots> DescribeSortedQVEXSnapshots(const base::Context& ctx) {
  auto session = SessionClient();
  if (!session) return session.error();
  const Client& client = **session;

  const std::array<std::pair<const char*, std::string>, 2> wanted = {{
      {kUbuntuSnapshot, client.UbuntuSnapshotID},
      {kK8sSnapshot, client.K8sSnapshotID},
  }};
  std::vector<std::optional<DescribeSnapshotsOutput>> slots(wanted.size());
  auto failed = runLookups<DescribeSnapshotsOutput>(slots, [&](std::size_t i) {
    // A snapshot that exists but is not completed yet comes back as an empty list.
    return EC2DescribeSnapshots(ctx, client.EC2, {wanted[i].second},
                                {Filter{"status", {"completed"}}});
  });
  if (failed) return *failed;

  QVEXSnapshots snapshots;
  for (std::size_t i = 0; i < slots.size(); ++i) snapshots[wanted[i].first] = std::move(*slots[i]);
  return snapshots;
}

std::string NSurgeIAMName(const std::string& clusterName, const std::string& kind) {
  return fmt::format("{}-qvex-{}", clusterName, kind);
}

base::Result<NSurgeIAM> GetNSurgeIAM(const base::Context& ctx, const std::string& clusterName) {
  auto session = SessionClient();
  if (!session) return session.error();
  const ServiceClient& iam = (*session)->IAM;
  base::Logger log = (*session)->log.with("cluster", clusterName);

  NSurgeIAM found;
  std::vector<base::Error> failures;
  for (const char* kind : {kControllerKind, kWorkerKind}) {
    std::string name = NSurgeIAMName(clusterName, kind);
    auto role = IAMGetRole(ctx, iam, name);
    if (role) {
      found.roles[kind] = *std::move(role);
    } else if (IsErrorCode(role.error(), "NoSuchEntity")) {
      log.debug().field("role", name).msg("Role not found. Skipped.");
    } else {
      failures.push_back(role.error());
    }
  }
  for (const char* kind : {kControllerKind, kWorkerKind}) {
    std::string name = NSurgeIAMName(clusterName, kind);
    auto profile = IAMGetInstanceProfile(ctx, iam, name);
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
