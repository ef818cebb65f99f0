// The product's resources in the account: the Q-Vex machine images and EBS snapshots of the
// region, and the N-Surge IAM roles and instance profiles of a cluster. What they are called is
// the caller's knowledge, passed in.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/ec2_types.h"
#include "aws/iam_types.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::aws {

// Three-way comparison of two images: negative when x sorts before y, positive otherwise. Used
// as the ordering of an in-place sort, so it must be a strict weak ordering. Called on the
// caller's thread only, one kind after the other.
using ImageSort = std::function<int(const Image& x, const Image& y)>;

// An image's CreationDate as a time: UTC written 2024-03-05T17:42:09.123Z, with exactly three
// digits of milliseconds. Anything else, or a date that does not exist, fails.
base::Result<std::chrono::sys_time<std::chrono::milliseconds>> ParseCreationDate(
    std::string_view date);

// Image kind -> the EC2 name patterns (with * wildcards) that find its images, in lookup order.
using ImageNamePatterns = std::vector<std::pair<std::string, std::vector<std::string>>>;
// A kind -> an ID or a name, in lookup order.
using NamedByKind = std::vector<std::pair<std::string, std::string>>;

// Image kind -> the available images of that kind visible to the account (any owner), each list
// sorted with less.
using QVEXImages = std::map<std::string, DescribeImagesOutput>;

// Snapshot kind -> the snapshot of that kind, listed only when completed.
using QVEXSnapshots = std::map<std::string, DescribeSnapshotsOutput>;

// Kind -> the role and the instance profile of that kind, present only when the object exists.
struct NSurgeIAM {
  std::map<std::string, GetRoleOutput> roles;
  std::map<std::string, GetInstanceProfileOutput> instanceProfiles;
};

// Looks every image kind up at once: SortQVEXImages of DescribeQVEXImagesByKind.
base::Result<QVEXImages> DescribeSortedQVEXImages(const base::Context& ctx, const Client& client,
                                                  const ImageNamePatterns& kinds,
                                                  const ImageSort& less);

// The available images of every kind, unsorted, looked up at once: one answer per kind, in the
// order of kinds.
std::vector<base::Result<DescribeImagesOutput>> DescribeQVEXImagesByKind(
    const base::Context& ctx, const Client& client, const ImageNamePatterns& kinds);

// Sorts each kind's images with less, in the order of kinds (less may have side effects that
// must come out in a fixed order), then gives the images by kind, or the failed lookups' errors
// joined in the order of kinds. An empty less leaves the order AWS gave.
base::Result<QVEXImages> SortQVEXImages(const ImageNamePatterns& kinds,
                                        std::vector<base::Result<DescribeImagesOutput>> answers,
                                        const ImageSort& less);

// Looks every snapshot ID up at once; failures joined in the order of snapshotIDs.
base::Result<QVEXSnapshots> DescribeSortedQVEXSnapshots(const base::Context& ctx,
                                                        const Client& client,
                                                        const NamedByKind& snapshotIDs);

// Looks up the roles of every kind and their instance profiles, each named by names, all at once.
// A missing object is no failure (its kind stays absent); other failures are joined in the order
// roles, then instance profiles, each in the order of names. clusterName only labels the debug
// records.
base::Result<NSurgeIAM> GetNSurgeIAM(const base::Context& ctx, const Client& client,
                                     const std::string& clusterName, const NamedByKind& names);

}  // namespace qvex::aws
