// Whose an installation is. EKS makes cluster names unique only per account and region, so an
// installation is known by the three together and records them where it lives: in the cluster
// directory and, with a state store, beside its states. Every command checks the record against
// the account and region it acts in before it brings anything down, writes or runs Terraform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aws/eks_inventory.h"
#include "aws/session.h"
#include "base/context.h"
#include "base/error.h"

namespace qvex::install {

struct StoreSite;

// The account and region an installation lives in, and its cluster's name.
struct InstallationIdentity {
  std::string account;
  std::string region;
  std::string cluster;
  bool operator==(const InstallationIdentity&) const = default;
};

// The record an installation keeps of itself; id is random, made with the first record, and tells
// one installation from another of the same identity.
struct InstallationRecord {
  InstallationIdentity identity;
  std::string id;
};

// The record in the cluster directory, and its object under the cluster's prefix in a store.
inline constexpr const char* kInstallationRecordFile = ".installation.json";
inline constexpr const char* kInstallationRecordObject = "installation.json";

// A new installation's record, with a fresh id.
InstallationRecord newInstallationRecord(const InstallationIdentity& identity);
// The record as stored: one small JSON object.
std::string encodeInstallationRecord(const InstallationRecord& record);
// where names the record in the error ("/home/op/.qvex/demo/.installation.json").
base::Result<InstallationRecord> decodeInstallationRecord(std::string_view text,
                                                          const std::string& where);

// What a completed destroy leaves in a store in place of the installation's record: which
// installation it was, who destroyed it and when. A working copy of that installation on another
// machine that meets it is removed there; a new installation of the name replaces it.
struct InstallationTombstone {
  InstallationRecord record;  // the installation destroyed
  std::string by;             // user@host
  std::string at;             // UTC, "2027-01-05T04:00:00Z"
};

// The tombstone of record, by this user on this host, now.
InstallationTombstone newInstallationTombstone(const InstallationRecord& record);
// As stored: the record's identity with the destroyed installation's id under a name of its own,
// so that no reader takes it for a living installation's record.
std::string encodeInstallationTombstone(const InstallationTombstone& tombstone);

// What the store keeps at the record's key: a record, a tombstone, or nothing.
struct StoredInstallation {
  std::optional<InstallationRecord> record;
  std::optional<InstallationTombstone> tombstone;
  std::string etag;  // of the object; empty when there is none
};

// The detail of the refusal of a working copy whose installation another operator destroyed: the
// start-up removes that directory.
struct InstallationDestroyed {
  std::string clusterDir;
};

// Who this run acts as, for one cluster name: the account and region, and DescribeCluster's
// answer (the account is read from the cluster's ARN when EKS knows it there; the caller hands
// the answer on instead of asking again).
struct RunIdentity {
  InstallationIdentity identity;
  aws::ClusterAnswer clusterAnswer;
};

// DescribeCluster, and STS GetCallerIdentity only when that finds no cluster; each call bounded
// by timeout.
base::Result<RunIdentity> resolveRunIdentity(const base::Context& ctx, const aws::Client& aws,
                                             const std::string& clusterName,
                                             std::chrono::nanoseconds timeout);

// How a refusal tells the operator the way on: whether the command takes --region (otherwise
// AWS_REGION or the profile sets it).
struct RefusalHints {
  bool regionOption = false;
};

// The installation a run may work on, once checked: its record, and where the record is already
// kept.
struct CheckedInstallation {
  InstallationRecord record;
  bool localRecorded = false;
  bool storeRecorded = false;
  // The store holds objects of the cluster (an installation there, with or without its record).
  bool storeHasObjects = false;
  // The ETag of a destroyed installation's tombstone at the record's key, which the new record
  // replaces; empty when there is none.
  std::string tombstoneETag;
};

// Checks the records of the cluster directory and of the store (null: none) against run. A
// record of another account or region is refused, naming both sides and the way on. A working
// copy (a directory that uses the store) that meets a tombstone is refused with
// InstallationDestroyed; elsewhere a tombstone counts as no record. Without any
// record, an installation made before records existed (module states here or in the store) is
// adopted when the ARNs in its Terraform states agree with run (EKS and EC2 ARNs name account and
// region, IAM ARNs the account only), and refused otherwise. Writes nothing.
base::Result<CheckedInstallation> checkInstallation(const base::Context& ctx,
                                                    const InstallationIdentity& run,
                                                    const std::string& clusterDir,
                                                    const StoreSite* site,
                                                    const RefusalHints& hints);

// Keeps the record where the installation exists and the record is missing: in the cluster
// directory when it exists, in the store when it holds objects of the cluster, and in both when
// creating (the command is about to create the directory). The store's copy is created only where
// none exists; one that appeared meanwhile must name the same installation.
base::Result<void> recordInstallation(const base::Context& ctx, CheckedInstallation& checked,
                                      const std::string& clusterDir, const StoreSite* site,
                                      bool creating, const RefusalHints& hints);

// What the store keeps at the cluster's record key.
base::Result<StoredInstallation> readStoredInstallation(const base::Context& ctx,
                                                        const StoreSite& site,
                                                        const std::string& clusterName);
// The store's record of the cluster; none when the store has none (or only a tombstone).
base::Result<std::optional<InstallationRecord>> readStoredInstallationRecord(
    const base::Context& ctx, const StoreSite& site, const std::string& clusterName);

// Replaces the store's record of the installation with its tombstone, after its destroy.
base::Result<void> buryInstallation(const base::Context& ctx, const StoreSite& site,
                                    const InstallationRecord& record);

// Refuses a store whose prefix lies inside the objects of an installation kept under a shorter
// prefix of the same bucket (store s3://B/team/demo inside cluster "demo" of store s3://B/team):
// each would take the other's objects for its own. One read of a record per level of the prefix
// below the first.
base::Result<void> checkStoreOutsideInstallations(const base::Context& ctx, const StoreSite& site);

// The refusal of run where the installation recorded at where (a directory, a store) has
// recorded: names both sides and the way on.
base::Error wrongInstallation(const InstallationIdentity& recorded, const std::string& where,
                              const InstallationIdentity& run, const RefusalHints& hints,
                              const StoreSite* site);

}  // namespace qvex::install
