// The product's resources in the account: the Q-Vex machine images and EBS snapshots of the
// region, and the N-Surge IAM roles and instance profiles of a cluster.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "aws/ec2_types.h"
#include "aws/iam_types.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

// Three-way comparison of two images: negative when x sorts before y, positive otherwise. Used
// as the ordering of an in-place sort, so it must be a strict weak ordering. Called from several
// threads at once.
using ImageSort = std::function<int(const Image& x, const Image& y)>;

// An image's CreationDate as a time: UTC written 2024-03-05T17:42:09.123Z, with exactly three
// digits of milliseconds. Anything else, or a date that does not exist, fails.
base::Result<std::chrono::sys_time<std::chrono::milliseconds>> ParseCreationDate(
    std::string_view date);

// The keys of the image map.
inline constexpr const char* kMgmtServerImages = "mgmtServer";
inline constexpr const char* kControllerImages = "controller";
inline constexpr const char* kWorkerImages = "worker";

// The keys of the snapshot map.
inline constexpr const char* kUbuntuSnapshot = "ubuntu";
inline constexpr const char* kK8sSnapshot = "k8s";

// The keys of the IAM maps and the kinds in the IAM object names.
inline constexpr const char* kControllerKind = "controller";
inline constexpr const char* kWorkerKind = "worker";

// "mgmtServer", "controller", "worker" -> the available images of that kind visible to the
// account (any owner), each list sorted with less.
using QVEXImages = std::map<std::string, DescribeImagesOutput>;

// "ubuntu", "k8s" -> the session's snapshot of that kind, listed only when completed.
using QVEXSnapshots = std::map<std::string, DescribeSnapshotsOutput>;

// Each map holds "controller" and/or "worker", present only when the IAM object exists.
struct NSurgeIAM {
  std::map<std::string, GetRoleOutput> roles;
  std::map<std::string, GetInstanceProfileOutput> instanceProfiles;
};

// Looks the three image kinds up at once. Failures of the lookups are joined in the order they
// were collected and fail the whole call.
base::Result<QVEXImages> DescribeSortedQVEXImages(const base::Context& ctx, const ImageSort& less);

// Looks the session's Ubuntu and Kubernetes snapshots up at once; failures as for the images.
base::Result<QVEXSnapshots> DescribeSortedQVEXSnapshots(const base::Context& ctx);

// The name of the cluster's N-Surge role and instance profile of kind: "<cluster>-qvex-<kind>".
std::string NSurgeIAMName(const std::string& clusterName, const std::string& kind);

// Looks up the controller and worker roles, then their instance profiles, one after another. A
// missing object is no failure (its key stays absent); other failures are joined in order.
base::Result<NSurgeIAM> GetNSurgeIAM(const base::Context& ctx, const std::string& clusterName);

}  // namespace qvex::aws
