// The move of an installation into a state store: the claim of its prefix, Terraform's own state
// migration per module, the outputs compared before and after, the module files and the record.
#include "install/share.h"

#include <fmt/format.h>

#include <filesystem>

#include "aws/protocol.h"
#include "aws/s3.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/strings.h"
#include "install/state_store.h"
#include "terraform/outputs.h"

namespace qvex::install {

namespace {

// Beside a module's state while it moves: the fingerprint of its outputs as they read here before
// the move, compared once they read from the store. A digest, not the outputs, since those include
// the console's password.
constexpr const char* kOutputsFingerprintFile = ".share-outputs.sha256";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string moduleOf(const std::string& moduleDirName) {
  return moduleDirName.substr(0, moduleDirName.size() - kModuleDirSuffix.size());
}

// Claims PREFIX/<cluster>/ for this installation with its record, or finds it claimed by this
// installation (an earlier run of share, or a command that recorded it there). A prefix with
// anything else in it belongs to another installation.
base::Result<void> claimPrefix(const base::Context& ctx, const StoreSite& site,
                               const std::string& clusterName, const std::string& clusterDir,
                               const InstallationRecord& record) {
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  const std::string place = "s3://" + site.address.Bucket + "/" + prefix;
  const std::string recordKey = prefix + kInstallationRecordObject;
  const std::string localPath = clusterDir + "/" + kShareClaimFile;
  auto objects = clusterObjects(ctx, site, clusterName);
  if (!objects) return objects.error();
  auto other = [&] {
    return base::Error(fmt::format(
        "{} holds another installation's objects; nothing was changed: choose another prefix "
        "(--state-store s3://{}/OTHER) or move the installation under another cluster name",
        place, site.address.Bucket));
  };
  // The claimed prefix's record: this installation's, or of its identity and alone there.
  auto ours = [&](const std::optional<InstallationRecord>& stored, std::size_t objectCount) {
    return stored && stored->identity == record.identity &&
           (stored->id == record.id || objectCount <= 1);
  };
  bool recorded = false;
  for (const aws::S3Object& object : *objects) recorded = recorded || object.Key == recordKey;
  // A destroyed installation's tombstone alone is no installation: the claim replaces it.
  auto condition = aws::S3PutCondition::IfNoneMatch();
  if (recorded) {
    auto stored = readStoredInstallation(ctx, site, clusterName);
    if (!stored) return stored.error();
    if (stored->tombstone && objects->size() == 1) {
      condition = aws::S3PutCondition::IfMatch(stored->etag);
      recorded = false;
    } else if (!ours(stored->record, objects->size())) {
      return other();
    }
  } else if (!objects->empty()) {
    return other();
  }
  const bool firstClaim = !exists(localPath);
  if (firstClaim) {
    if (auto r = base::writeFileAtomic(localPath, encodeInstallationRecord(record)); !r) {
      return base::wrap("failed to write " + base::quote(localPath), r.error());
    }
  }
  if (recorded) return {};
  auto put = putStoreObject(ctx, site, recordKey, encodeInstallationRecord(record), condition);
  if (!put && aws::IsS3ConditionFailed(put.error())) {
    // Claimed meanwhile: by this run's own retried request, or by someone else, whose prefix it
    // is then; this run's own note of the claim goes, as if it had never begun.
    auto stored = readStoredInstallationRecord(ctx, site, clusterName);
    if (stored && *stored && (*stored)->id == record.id) return {};
    if (firstClaim) (void)base::removeAll(localPath);
    return other();
  }
  if (!put) return base::wrap("failed to claim " + base::quote(place), put.error());
  return {};
}

// A digest of the module's outputs as Terraform reads them: names, types, values, sensitivity.
base::Result<std::string> outputsFingerprint(const base::Context& ctx,
                                             const terraform::Client& terraform,
                                             const std::string& dir) {
  auto outputs = terraform::moduleOutputs(ctx, terraform, dir);
  if (!outputs) return outputs.error();
  std::string canonical;
  for (const auto& [name, output] : *outputs) {
    canonical += fmt::format("{}\t{}\t{}\t{}\n", name, output.Sensitive, output.Type.dump(),
                             output.Value.dump());
  }
  return base::HexEncode(base::SHA256(canonical));
}

// One module directory into the store; a run that stopped in it is picked up where it stopped.
base::Result<void> moveModule(const base::Context& ctx, const ShareRequest& request,
                              const StoreSite& site, const std::string& moduleDirName) {
  const std::string& configDir = request.paths.configDir;
  const std::string dir = configDir + "/" + moduleDirName;
  const std::string module = moduleOf(moduleDirName);
  const std::string fingerprintPath = dir + "/" + kOutputsFingerprintFile;
  if (holdsLocalState(dir)) {
    // An earlier run that wrote backend.tf took the fingerprint first, and Terraform reads the
    // local state no more once backend.tf names another backend.
    if (!exists(fingerprintPath) || !exists(dir + "/" + render::kBackendFileName)) {
      auto before = outputsFingerprint(ctx, request.terraform, dir);
      if (!before) return before.error();
      if (auto r = base::writeFileAtomic(fingerprintPath, *before + "\n"); !r) {
        return base::wrap("failed to write " + base::quote(fingerprintPath), r.error());
      }
    }
    auto wrote = writeBackendFile(site, request.clusterName, configDir, moduleDirName);
    if (!wrote) return wrote.error();
    if (auto r = request.out(
            fmt::format("Moving the state of module {} into the store...\n", base::quote(module)));
        !r) {
      return r;
    }
    if (auto r = terraform::MigrateState(ctx, request.terraform, dir); !r) {
      return base::wrap(
          fmt::format("failed to move the state of module {} into the store", base::quote(module)),
          r.error());
    }
    if (holdsLocalState(dir)) {
      return base::Error(fmt::format(
          "terraform kept the state of module {} in {} after moving it; nothing was deleted: run "
          "share again",
          base::quote(module), base::quote(dir + "/terraform.tfstate")));
    }
  } else {
    auto wrote = writeBackendFile(site, request.clusterName, configDir, moduleDirName);
    if (!wrote) return wrote.error();
  }

  if (exists(fingerprintPath)) {
    auto saved = base::readFile(fingerprintPath);
    if (!saved) return base::wrap("failed to read " + base::quote(fingerprintPath), saved.error());
    if (!exists(dir + "/.terraform")) {
      if (auto r = terraform::Init(ctx, request.terraform, dir); !r) return r;
    }
    auto after = outputsFingerprint(ctx, request.terraform, dir);
    if (!after) return after.error();
    if (*after + "\n" != *saved) {
      return base::Error(fmt::format(
          "the outputs of module {} read differently from the store than they did here; nothing "
          "was deleted: the state this machine held is in {}",
          base::quote(module), base::quote(dir + "/terraform.tfstate.backup")));
    }
    if (auto r = base::removeAll(fingerprintPath); !r) return r;
  }
  if (exists(dir + "/" + kStoredModuleFile)) {
    if (auto r = uploadModuleFile(ctx, site, request.clusterName, configDir, moduleDirName); !r)
      return r;
  }
  return {};
}

}  // namespace

base::Result<void> runShare(const base::Context& ctx, const ShareRequest& request) {
  const std::string& cluster = request.clusterName;
  const std::string& configDir = request.paths.configDir;
  const std::string url = aws::StateStoreURL(request.address);

  auto chosen = recordedStateStore(configDir, cluster);
  if (!chosen) return chosen.error();
  if (*chosen) {
    if (**chosen != request.address) {
      return base::Error(
          fmt::format("cluster {} keeps its state in the store {} already, not in {}",
                      base::quote(cluster), aws::StateStoreURL(**chosen), url));
    }
    return request.out(fmt::format("Cluster {} keeps its state in {} already; nothing to do.\n",
                                   base::quote(cluster), url));
  }
  const std::vector<std::string> modules = moduleDirNames(configDir);
  bool anyState = exists(configDir + "/" + kShareClaimFile);
  for (const std::string& name : modules) {
    const std::string dir = configDir + "/" + name;
    anyState = anyState || holdsLocalState(dir) || exists(dir + "/" + kOutputsFingerprintFile);
  }
  if (!anyState) {
    return base::Error(fmt::format(
        "cluster {} has no Terraform state in {}; there is nothing to move into a store",
        base::quote(cluster), base::quote(configDir)));
  }

  if (auto r = checkStoreTerraform(ctx, request.terraform); !r) return r;
  auto site = openStateStore(ctx, request.aws, request.address);
  if (!site) return site.error();
  if (auto r = checkStoreOutsideInstallations(ctx, *site); !r) return r;
  if (auto r = probeStoreRights(ctx, *site, cluster); !r) return r;
  if (auto r = claimPrefix(ctx, *site, cluster, configDir, request.record); !r) return r;
  for (const std::string& name : modules) {
    if (auto r = moveModule(ctx, request, *site, name); !r) return r;
  }
  // The record last: until it is written, every other command refuses the half-moved directory.
  auto attached = attachModuleDirs(*site, cluster, configDir);
  if (!attached) return attached.error();
  if (auto r = base::removeAll(configDir + "/" + kShareClaimFile); !r) return r;
  return request.out(fmt::format(
      "Cluster {} now keeps its Terraform state in {}. Every operator works on it with "
      "--state-store {} (or QVEX_STATE_STORE); this machine's copy remembers the store.\n",
      base::quote(cluster), url, url));
}

}  // namespace qvex::install
