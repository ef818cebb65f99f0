// The EKS access entries of the N-Surge roles.
#include "install/access_entries.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "aws/api_calls.h"
#include "aws/eks_inventory.h"
#include "aws/protocol.h"
#include "base/strings.h"
#include "base/time.h"
#include "product/resources.h"

namespace qvex::install {

namespace {

using base::quote;

std::string entryName(const std::string& arn) { return "the access entry of " + quote(arn); }

base::Result<void> createEntry(const base::Context& ctx, const aws::Client& session,
                               const std::string& clusterName, const std::string& arn) {
  aws::CreateAccessEntryInput input{.PrincipalArn = arn,
                                    .Tags = {{product::kAccessEntryTag, clusterName}},
                                    .Username = product::kAccessEntryUsername,
                                    .Type = product::kAccessEntryType};
  auto created = aws::eksCreateAccessEntry(ctx, session.EKS, clusterName, input);
  if (!created) return created.error();
  return {};
}

base::Result<void> associate(const base::Context& ctx, const aws::Client& session,
                             const std::string& clusterName, const std::string& arn) {
  auto done = aws::eksAssociateAccessPolicy(ctx, session.EKS, clusterName, arn,
                                            product::kClusterAdminPolicyArn, {.Type = "cluster"});
  if (!done) {
    return base::wrap(fmt::format("failed to associate {} with {}",
                                  quote(product::kClusterAdminPolicyArn), entryName(arn)),
                      done.error());
  }
  return {};
}

// Whether the entry of arn already has the administrator policy over the whole cluster.
base::Result<bool> hasAdminPolicy(const base::Context& ctx, const aws::Client& session,
                                  const std::string& clusterName, const std::string& arn) {
  auto policies = aws::ListAssociatedAccessPolicies(ctx, session, clusterName, arn);
  if (!policies) {
    return base::wrap("failed to list the access policies of " + entryName(arn), policies.error());
  }
  return std::any_of(policies->begin(), policies->end(), [](const aws::AssociatedAccessPolicy& p) {
    return p.PolicyArn == product::kClusterAdminPolicyArn && p.AccessScope.Type == "cluster";
  });
}

// An entry made before its role was: the role has been deleted and created again since.
bool olderThanRole(const aws::AccessEntry& entry, const aws::Role& role) {
  std::optional<std::chrono::system_clock::time_point> roleCreated =
      base::parseRFC3339(role.CreateDate);
  return entry.CreatedAt && roleCreated && *entry.CreatedAt < *roleCreated;
}

base::Result<void> ensureEntry(const base::Context& ctx, const aws::Client& session,
                               const std::string& clusterName, const aws::Role& role) {
  const std::string& arn = role.Arn;
  auto created = createEntry(ctx, session, clusterName, arn);
  if (created) return associate(ctx, session, clusterName, arn);
  if (!aws::isErrorCode(created.error(), "ResourceInUseException")) {
    return base::wrap("failed to create " + entryName(arn), created.error());
  }

  // The entry exists: it is judged as it is.
  auto described = aws::eksDescribeAccessEntry(ctx, session.EKS, clusterName, arn);
  if (!described) return base::wrap("failed to describe " + entryName(arn), described.error());
  if (!described->AccessEntry) {
    return base::Error(
        fmt::format("failed to describe {}: the answer holds no access entry", entryName(arn)));
  }
  const aws::AccessEntry& entry = *described->AccessEntry;
  if (entry.Type != product::kAccessEntryType) {
    return base::Error(fmt::format(
        "{} in cluster {} has the type {}, not {}: qvex-setup does not change it; delete it and "
        "run eksconfig again",
        entryName(arn), quote(clusterName), quote(entry.Type), quote(product::kAccessEntryType)));
  }
  if (olderThanRole(entry, role)) {
    if (auto r = aws::eksDeleteAccessEntry(ctx, session.EKS, clusterName, arn); !r) {
      return base::wrap("failed to delete the outdated access entry of " + quote(arn), r.error());
    }
    if (auto r = createEntry(ctx, session, clusterName, arn); !r) {
      return base::wrap("failed to create " + entryName(arn), r.error());
    }
    return associate(ctx, session, clusterName, arn);
  }
  auto has = hasAdminPolicy(ctx, session, clusterName, arn);
  if (!has) return has.error();
  if (*has) return {};
  return associate(ctx, session, clusterName, arn);
}

}  // namespace

base::Result<std::vector<std::string>> ensureAccessEntries(const base::Context& ctx,
                                                           const aws::Client& session,
                                                           const std::string& clusterName,
                                                           const std::vector<aws::Role>& roles) {
  std::vector<std::string> arns;
  std::vector<base::Error> failures;
  for (const aws::Role& role : roles) {
    arns.push_back(role.Arn);
    if (auto r = ensureEntry(ctx, session, clusterName, role); !r) failures.push_back(r.error());
  }
  if (!failures.empty()) return base::join(std::move(failures));
  return arns;
}

base::Result<void> deleteQVEXAccessEntries(const base::Context& ctx, const aws::Client& session,
                                           const std::string& clusterName) {
  auto arns = aws::ListAccessEntries(ctx, session, clusterName);
  if (!arns) {
    if (aws::isErrorCode(arns.error(), "ResourceNotFoundException")) return {};
    return base::wrap(
        fmt::format("failed to list the access entries of cluster {}", quote(clusterName)),
        arns.error());
  }
  std::vector<base::Error> failures;
  for (const std::string& arn : *arns) {
    auto described = aws::eksDescribeAccessEntry(ctx, session.EKS, clusterName, arn);
    if (!described) {
      if (aws::isErrorCode(described.error(), "ResourceNotFoundException")) continue;
      failures.push_back(base::wrap("failed to describe " + entryName(arn), described.error()));
      continue;
    }
    if (!described->AccessEntry) continue;
    const auto& tags = described->AccessEntry->Tags;
    auto tag = tags.find(product::kAccessEntryTag);
    if (tag == tags.end() || tag->second != clusterName) continue;
    auto deleted = aws::eksDeleteAccessEntry(ctx, session.EKS, clusterName, arn);
    if (!deleted && !aws::isErrorCode(deleted.error(), "ResourceNotFoundException")) {
      failures.push_back(base::wrap("failed to delete " + entryName(arn), deleted.error()));
    }
  }
  if (!failures.empty()) return base::join(std::move(failures));
  return {};
}

}  // namespace qvex::install
