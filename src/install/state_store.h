// An installation kept in a state store: Terraform's state in S3 through its own backend, and the
// module files the program writes beside it, so that every operator of the installation works on
// the same files. The cluster directory under ~/.qvex is a working copy: it holds a record of each
// module file as last synced (its ETag in the store and the SHA-256 of its bytes), which tells a
// file changed in the store by another operator from one changed here by hand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/s3.h"
#include "aws/session.h"
#include "aws/state_store_url.h"
#include "base/context.h"
#include "base/error.h"
#include "render/modules.h"
#include "terraform/terraform.h"

namespace qvex::install {

struct InstallationRecord;

// The module file that a module directory holds and the store keeps.
inline constexpr const char* kStoredModuleFile = "main.tf";
// The record of the module files as last synced, in the cluster directory.
inline constexpr const char* kSyncRecordFile = ".store-sync.json";
// The store a cluster directory's backend.tf files point at, as its address (s3://BUCKET/PREFIX),
// in the cluster directory: later runs use it without --state-store.
inline constexpr const char* kStoreAddressFile = ".state-store";
// The oldest Terraform whose S3 backend locks with a lock file in the bucket.
inline constexpr const char* kMinimumStoreTerraform = "1.11.0";

// Refuses a terraform older than kMinimumStoreTerraform, naming both versions (`terraform version
// -json`).
base::Result<void> checkStoreTerraform(const base::Context& ctx,
                                       const terraform::Client& terraform);

// The names of clusterDir's module directories ("qvex.state", ...), sorted: only those the
// program makes.
std::vector<std::string> moduleDirNames(const std::string& clusterDir);

// Whether the module directory holds local Terraform state: a terraform.tfstate with content (a
// move into a store leaves it empty).
bool holdsLocalState(const std::string& moduleDir);

// The store that clusterDir's kStoreAddressFile names; none without that file.
base::Result<std::optional<aws::StateStore>> recordedStateStore(const std::string& clusterDir,
                                                                const std::string& clusterName);

// The store a command uses for clusterDir: the one the directory already uses (its
// kStoreAddressFile), or the one given (--state-store or QVEX_STATE_STORE), or none. Refused
// before anything changes: a store given that differs from the directory's, and a store given for
// a directory whose modules hold local state (the installation must be moved into the store by
// `share` first).
base::Result<std::optional<aws::StateStore>> chooseStateStore(
    const std::optional<aws::StateStore>& given, const std::string& clusterDir,
    const std::string& clusterName);

// A store, reached: its address, the bucket's region and the session's S3 client pointed at that
// region (S3 answers a bucket only in its own region).
struct StoreSite {
  aws::StateStore address;
  std::string region;
  aws::ServiceClient s3;
  bool usePathStyle = false;  // the bucket goes into the path, not the host name
};

// Asks S3 for the bucket's region (HeadBucket) and points a copy of the session's S3 client at it.
// A bucket that does not exist or cannot be reached is an error naming the bucket.
base::Result<StoreSite> openStateStore(const base::Context& ctx, const aws::Client& session,
                                       const aws::StateStore& address);

// The keys of one installation: everything under PREFIX/<cluster>/, the state of a module
// directory "<module>.state" at PREFIX/<cluster>/<module>.tfstate and its module file at
// PREFIX/<cluster>/<module>/main.tf.
std::string clusterKeyPrefix(const StoreSite& site, const std::string& clusterName);
std::string stateKey(const StoreSite& site, const std::string& clusterName,
                     const std::string& moduleDirName);
std::string moduleFileKey(const StoreSite& site, const std::string& clusterName,
                          const std::string& moduleDirName);

// The backend.tf of a module directory: its state at stateKey, locked with S3's lock file.
render::BackendParams backendFor(const StoreSite& site, const std::string& clusterName,
                                 const std::string& moduleDirName);

// One module file as last synced.
struct SyncedFile {
  std::string etag;    // the store's, quotes included
  std::string sha256;  // hex of the bytes
  bool operator==(const SyncedFile&) const = default;
};
// Keyed "<module>.state/main.tf" for the module files; "<module>.state/terraform.tfstate" keeps
// a state the store was seen to hold (its ETag then, no digest), so that a sync that no longer
// finds it there stops instead of letting the next apply install everything anew.
using SyncRecord = std::map<std::string, SyncedFile>;

// The record of clusterDir; empty when there is none yet.
base::Result<SyncRecord> readSyncRecord(const std::string& clusterDir);

// What a sync changed: the module directories (full paths, sorted) whose main.tf or backend.tf it
// created or replaced, where Terraform must be initialised again.
struct SyncResult {
  std::vector<std::string> changedDirs;
  // The module files under the cluster's prefix that are none the program writes for this run
  // (another environment's infra-eks, or a name the program never gives), left alone; sorted.
  std::vector<std::string> ignoredKeys;
};

// Brings the cluster's module files down from the store into clusterDir and writes backend.tf in
// each module directory the store has. Only the modules the program writes are synced: the
// product, IAM and autoscaler modules and the infra-eks one of environment; any other key is left
// alone and makes no directory. A local file equal to its record is replaced when the store's copy
// changed; a local file that differs from its record (changed by hand, or never synced) is
// refused, unless keepLocal (--override-existing-params) says the command rewrites it. A module
// file or state that the record has seen in the store and the store no longer holds stops the
// sync before anything is written, naming what is missing and how to restore it.
base::Result<SyncResult> syncFromStore(const base::Context& ctx, const StoreSite& site,
                                       const std::string& clusterName,
                                       const std::string& clusterDir,
                                       const std::string& environment, bool keepLocal);

// Makes every module directory of clusterDir use the store: backend.tf where it is missing or
// differs, and the directory's kStoreAddressFile. Returns the directories whose backend.tf it
// wrote (sorted), where Terraform must be initialised again.
base::Result<std::vector<std::string>> attachModuleDirs(const StoreSite& site,
                                                        const std::string& clusterName,
                                                        const std::string& clusterDir);

// Refuses module directories of clusterDir whose backend.tf keeps the state in another bucket or
// at another key than the store's (its kStoreAddressFile edited, say), or that the program did
// not write (edited by hand), naming both sides. Reads only: run before anything is brought down.
base::Result<void> checkBackendFiles(const StoreSite& site, const std::string& clusterName,
                                     const std::string& clusterDir);

// Writes backend.tf in clusterDir/<moduleDirName> when it is missing or is the program's own for
// another region or addressing of the same store (refused as checkBackendFiles says otherwise);
// returns whether it did.
base::Result<bool> writeBackendFile(const StoreSite& site, const std::string& clusterName,
                                    const std::string& clusterDir,
                                    const std::string& moduleDirName);

// The module directories of clusterDir that hold a module file and a backend.tf but were never
// initialised here (no .terraform): another run created them and stopped before Terraform ran.
std::vector<std::string> uninitialisedModuleDirs(const std::string& clusterDir);

// The encryption Terraform's backend asks S3 for with `encrypt = true` (S3-managed keys). The
// program's own objects ask for the same, so that a bucket policy requiring encryption takes them
// as it takes the states.
inline constexpr const char* kStoreEncryption = "AES256";

// Writes one of the program's own objects into the store under condition, encrypted as the
// states are (kStoreEncryption); returns its ETag.
base::Result<std::string> putStoreObject(const base::Context& ctx, const StoreSite& site,
                                         const std::string& key, const std::string& body,
                                         const aws::S3PutCondition& condition);

// Puts the module file of clusterDir/<moduleDirName> into the store, after the program wrote it:
// created only where the store has none, replaced only while the store has the version last
// synced here. A store that changed since fails with "changed in the store by someone else; run
// again". Nothing is sent when the file is as last synced.
base::Result<void> uploadModuleFile(const base::Context& ctx, const StoreSite& site,
                                    const std::string& clusterName, const std::string& clusterDir,
                                    const std::string& moduleDirName);

// Checks once, before a machine first works with the store for a cluster, that this identity may
// do what every run does there: write an object and delete it again (Terraform releases a
// state's lock by deleting it). A refusal names the missing permission.
base::Result<void> probeStoreRights(const base::Context& ctx, const StoreSite& site,
                                    const std::string& clusterName);

// Every object of the cluster in the store (under PREFIX/<cluster>/); the error names the place.
base::Result<std::vector<aws::S3Object>> clusterObjects(const base::Context& ctx,
                                                        const StoreSite& site,
                                                        const std::string& clusterName);

// The module directories ("qvex.state", ...) whose state the store holds for the cluster
// (PREFIX/<cluster>/<module>.tfstate), sorted.
base::Result<std::vector<std::string>> storedStates(const base::Context& ctx, const StoreSite& site,
                                                    const std::string& clusterName);

// Whether the state of clusterDir/<moduleDirName> in the store lists a resource: read with
// `terraform state pull` where Terraform is initialised for it here, otherwise the object itself.
// A state the store does not hold lists nothing.
base::Result<bool> storedStateListsResources(const base::Context& ctx, const StoreSite& site,
                                             const terraform::Client& terraform,
                                             const std::string& clusterName,
                                             const std::string& clusterDir,
                                             const std::string& moduleDirName);

// Whether rest, a key under the cluster's prefix with the prefix taken off, names an object the
// program writes for the cluster: the installation's record, and the state, its lock file and
// the module file of a module directory the program makes in clusterDir.
bool isOwnClusterKey(std::string_view rest, const std::string& clusterDir);

// Removes the program's own objects of the cluster from the store (isOwnClusterKey: the record,
// module files, states, lock files), the states last: a removal that stops half-way leaves what
// tells a later destroy that nothing is left to destroy. With record, the installation's record
// is not deleted but replaced last by its tombstone. Any other key under the prefix stays.
base::Result<void> removeClusterObjects(const base::Context& ctx, const StoreSite& site,
                                        const std::string& clusterName,
                                        const std::string& clusterDir,
                                        const InstallationRecord* record);

}  // namespace qvex::install
