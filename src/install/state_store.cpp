// Module files kept in a state store: the sync down, the conditional upload, the record.
#include "install/state_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <utility>

#include "aws/protocol.h"
#include "aws/s3.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/strings.h"
#include "install/cluster_dirs.h"
#include "install/installation.h"
#include "terraform/state.h"

namespace qvex::install {

namespace {

std::string sha256Hex(std::string_view data) { return base::HexEncode(base::SHA256(data)); }

// The module directories the program makes: only these take files from the store, so that no key
// can name a path of its choosing on this machine.
bool knownModuleName(const std::string& module, const std::string& clusterDir) {
  if (module == kQVEXModule || module == kIAMModule || module == kQKarpenterModule) return true;
  if (!module.starts_with(kInfraModulePrefix)) return false;
  return static_cast<bool>(
      validateEnvironment(module.substr(kInfraModulePrefix.size()), clusterDir));
}

// "qvex-iam" for "qvex-iam.state".
std::string moduleName(const std::string& moduleDirName) {
  std::string_view name = moduleDirName;
  if (name.ends_with(kModuleDirSuffix)) name.remove_suffix(kModuleDirSuffix.size());
  return std::string(name);
}

std::string recordKey(const std::string& moduleDirName) {
  return moduleDirName + "/" + kStoredModuleFile;
}

// The sync record's entry of a state the store was seen to hold: "qvex.state/terraform.tfstate".
constexpr std::string_view kSeenStateFile = "terraform.tfstate";
std::string stateRecordKey(const std::string& moduleDirName) {
  return moduleDirName + "/" + std::string(kSeenStateFile);
}

base::Result<void> writeSyncRecord(const std::string& clusterDir, const SyncRecord& record) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [file, synced] : record) {
    doc[file] = {{"etag", synced.etag}, {"sha256", synced.sha256}};
  }
  const std::string path = clusterDir + "/" + kSyncRecordFile;
  if (auto r = base::writeFileAtomic(path, doc.dump(2) + "\n"); !r) {
    return base::wrap("failed to write the record of the state store's files " + base::quote(path),
                      r.error());
  }
  return {};
}

// The string value of `name = "..."` in a backend file, as the HCL writer writes it (no escapes:
// the names the program puts there need none).
std::optional<std::string> backendAttribute(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    line = base::TrimSpace(line);
    if (!line.starts_with('=')) continue;
    line = base::TrimSpace(line.substr(1));
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
    line = line.substr(1, line.size() - 2);
    if (line.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

// What a backend file the program wrote says, read back; none for a file the program would not
// have written (edited by hand), whatever the region or addressing it was written for.
std::optional<render::BackendParams> readOwnBackend(std::string_view text) {
  auto bucket = backendAttribute(text, "bucket");
  auto key = backendAttribute(text, "key");
  auto region = backendAttribute(text, "region");
  if (!bucket || !key || !region) return std::nullopt;
  for (bool pathStyle : {false, true}) {
    render::BackendParams p{
        .Bucket = *bucket, .Key = *key, .Region = *region, .UsePathStyle = pathStyle};
    if (render::renderBackendFile(p) == text) return p;
  }
  return std::nullopt;
}

// Whether dir's backend.tf must be written: missing, or the program's own for this store in
// another region or addressing. A file that keeps the state elsewhere, or that the program did not
// write, is refused: rewriting it would point Terraform at another state, and `init` would then
// offer to copy this one there.
base::Result<bool> backendFileDue(const StoreSite& site, const std::string& clusterName,
                                  const std::string& dir, const std::string& moduleDirName) {
  const std::string path = dir + "/" + render::kBackendFileName;
  const render::BackendParams wantParams = backendFor(site, clusterName, moduleDirName);
  auto have = base::readFile(path);
  if (!have) {
    auto exists = base::pathExists(path);
    if (!exists) return exists.error();
    if (*exists) return base::wrap("failed to read " + base::quote(path), have.error());
    return true;
  }
  if (*have == render::renderBackendFile(wantParams)) return false;
  auto own = readOwnBackend(*have);
  if (!own) {
    return base::Error(fmt::format(
        "the backend file {} is not what the program writes for the state store {} (changed by "
        "hand?); nothing was changed: undo the change, or remove the file to have it written anew",
        base::quote(path), aws::StateStoreURL(site.address)));
  }
  if (own->Bucket != wantParams.Bucket || own->Key != wantParams.Key) {
    return base::Error(fmt::format(
        "cluster {}'s record of its state store ({}) names {}, but {} keeps the state in bucket "
        "{} at key {}; nothing was changed: restore the record to the store the backend files "
        "name, or, if the installation now lives in {}, remove the cluster's directory {} and run "
        "again to take its files from the store",
        base::quote(clusterName),
        base::quote(dir.substr(0, dir.rfind('/')) + "/" + kStoreAddressFile),
        aws::StateStoreURL(site.address), base::quote(path), base::quote(own->Bucket),
        base::quote(own->Key), aws::StateStoreURL(site.address),
        base::quote(dir.substr(0, dir.rfind('/')))));
  }
  return true;
}

// Writes backend.tf when it is due (backendFileDue); returns whether it did.
base::Result<bool> ensureBackendFile(const StoreSite& site, const std::string& clusterName,
                                     const std::string& dir, const std::string& moduleDirName) {
  auto due = backendFileDue(site, clusterName, dir, moduleDirName);
  if (!due || !*due) return due;
  const std::string path = dir + "/" + render::kBackendFileName;
  const std::string want = render::renderBackendFile(backendFor(site, clusterName, moduleDirName));
  if (auto r = base::writeFileAtomic(path, want); !r) {
    return base::wrap("failed to write " + base::quote(path), r.error());
  }
  return true;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

constexpr std::string_view kStateSuffix = ".tfstate";
// Terraform's S3 backend locks a state with an object beside it: the state's key and this.
constexpr std::string_view kLockSuffix = ".tflock";
// The check of a store's rights writes PREFIX/<cluster>/.probe-<random>.tflock and deletes it:
// shaped like no object of an installation, so that no listing takes it for one.
constexpr std::string_view kProbePrefix = ".probe-";

}  // namespace

base::Result<std::vector<aws::S3Object>> clusterObjects(const base::Context& ctx,
                                                        const StoreSite& site,
                                                        const std::string& clusterName) {
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  auto objects = aws::S3ListObjectsV2(ctx, site.s3, site.address.Bucket, prefix);
  if (!objects) {
    return base::wrap(fmt::format("failed to list the state store's objects under {}",
                                  base::quote("s3://" + site.address.Bucket + "/" + prefix)),
                      objects.error());
  }
  // Another operator's probe of the store's rights is nobody's object.
  std::erase_if(*objects, [&](const aws::S3Object& o) {
    std::string_view rest = std::string_view(o.Key).substr(prefix.size());
    return rest.starts_with(kProbePrefix) && rest.ends_with(kLockSuffix) &&
           rest.find('/') == std::string_view::npos;
  });
  return objects;
}

base::Result<void> probeStoreRights(const base::Context& ctx, const StoreSite& site,
                                    const std::string& clusterName) {
  std::random_device random;
  const std::string key = fmt::format("{}{}{:08x}{:08x}{}", clusterKeyPrefix(site, clusterName),
                                      kProbePrefix, random(), random(), kLockSuffix);
  const std::string url = aws::StateStoreURL(site.address);
  const std::string objects = "s3://" + site.address.Bucket + "/" + site.address.Prefix + "/*";
  auto denied = [](const base::Error& err) {
    return aws::isErrorCode(err, "AccessDenied") || aws::isErrorCode(err, "Forbidden");
  };
  auto put = putStoreObject(ctx, site, key, "qvex-setup: a check of the store's rights\n",
                            aws::S3PutCondition::IfNoneMatch());
  if (!put && denied(put.error())) {
    return base::wrap(fmt::format("this AWS identity may not write to the state store {}: it "
                                  "needs s3:PutObject on {}; nothing was changed",
                                  url, objects),
                      put.error());
  }
  if (!put) {
    return base::wrap(fmt::format("failed to write to the state store {}", url), put.error());
  }
  if (auto r = aws::S3DeleteObject(ctx, site.s3, site.address.Bucket, key); !r) {
    if (denied(r.error())) {
      return base::wrap(
          fmt::format("this AWS identity may write to the state store {} but not delete from "
                      "it: it needs s3:DeleteObject on {}, without which Terraform cannot release "
                      "a state's lock; nothing was changed (the check's object {} stays: remove "
                      "it once the right is granted)",
                      url, objects, base::quote("s3://" + site.address.Bucket + "/" + key)),
          r.error());
    }
    return base::wrap(fmt::format("failed to delete from the state store {}", url), r.error());
  }
  return {};
}

std::vector<std::string> moduleDirNames(const std::string& clusterDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(clusterDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (name.ends_with(kModuleDirSuffix) && it->is_directory(dirEc) &&
        knownModuleName(moduleName(name), clusterDir)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holdsLocalState(const std::string& moduleDir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(moduleDir + "/terraform.tfstate", ec);
  return !ec && size > 0;
}

base::Result<void> checkStoreTerraform(const base::Context& ctx,
                                       const terraform::Client& terraform) {
  auto version = terraform::Version(ctx, terraform);
  if (!version) return base::wrap("failed to read terraform's version", version.error());
  if (terraform::VersionOlder(*version, kMinimumStoreTerraform)) {
    return base::Error(fmt::format(
        "terraform {} is older than {}, the first whose S3 backend locks the state in the "
        "bucket; a state store needs terraform {} or newer",
        *version, kMinimumStoreTerraform, kMinimumStoreTerraform));
  }
  return {};
}

base::Result<bool> writeBackendFile(const StoreSite& site, const std::string& clusterName,
                                    const std::string& clusterDir,
                                    const std::string& moduleDirName) {
  return ensureBackendFile(site, clusterName, clusterDir + "/" + moduleDirName, moduleDirName);
}

base::Result<std::optional<aws::StateStore>> recordedStateStore(const std::string& clusterDir,
                                                                const std::string& clusterName) {
  const std::string path = clusterDir + "/" + kStoreAddressFile;
  auto exists = base::pathExists(path);
  if (!exists) return exists.error();
  if (!*exists) return std::optional<aws::StateStore>();
  auto text = base::readFile(path);
  if (!text) return base::wrap("failed to read " + base::quote(path), text.error());
  auto recorded = aws::ParseStateStore(base::TrimSpace(*text));
  if (!recorded) {
    return base::wrap(fmt::format("the record of cluster {}'s state store {} is damaged",
                                  base::quote(clusterName), base::quote(path)),
                      recorded.error());
  }
  return std::optional<aws::StateStore>(std::move(*recorded));
}

base::Result<std::optional<aws::StateStore>> chooseStateStore(
    const std::optional<aws::StateStore>& given, const std::string& clusterDir,
    const std::string& clusterName) {
  const std::string path = clusterDir + "/" + kStoreAddressFile;
  auto recorded = recordedStateStore(clusterDir, clusterName);
  if (!recorded) return recorded.error();
  if (*recorded) {
    if (given && *given != **recorded) {
      return base::Error(fmt::format(
          "cluster {} keeps its state in the store {}, not in {}; one installation lives in one "
          "store: leave --state-store and QVEX_STATE_STORE out, or give {}",
          base::quote(clusterName), aws::StateStoreURL(**recorded), aws::StateStoreURL(*given),
          aws::StateStoreURL(**recorded)));
    }
    return recorded;
  }
  const std::vector<std::string> dirs = moduleDirNames(clusterDir);
  if (!given) {
    for (const std::string& dir : dirs) {
      if (fileExists(clusterDir + "/" + dir + "/" + render::kBackendFileName)) {
        return base::Error(fmt::format(
            "the module directories of cluster {} use a state store, but {} that names it is "
            "missing (a move into a store that did not finish?); give the store with "
            "--state-store, or finish the move with: qvex-setup share --cluster {} --state-store "
            "s3://BUCKET[/PREFIX]",
            base::quote(clusterName), base::quote(path), base::ShellQuote(clusterName)));
      }
    }
    return std::optional<aws::StateStore>();
  }
  for (const std::string& dir : dirs) {
    if (holdsLocalState(clusterDir + "/" + dir)) {
      return base::Error(fmt::format(
          "cluster {} keeps its Terraform state on this machine ({}); move it into the state "
          "store with: qvex-setup share --cluster {} --state-store {}",
          base::quote(clusterName), clusterDir + "/" + dir, base::ShellQuote(clusterName),
          aws::StateStoreURL(*given)));
    }
  }
  return given;
}

base::Result<StoreSite> openStateStore(const base::Context& ctx, const aws::Client& session,
                                       const aws::StateStore& address) {
  StoreSite site{.address = address, .region = "", .s3 = session.S3, .usePathStyle = false};
  if (!site.s3.Endpoint) return site.s3.Endpoint.error();
  auto region = aws::S3HeadBucket(ctx, site.s3, address.Bucket);
  if (!region) {
    if (aws::isErrorCode(region.error(), "NotFound") ||
        aws::isErrorCode(region.error(), "NoSuchBucket")) {
      return base::Error(fmt::format(
          "the state store's bucket {} does not exist; create it, or name the bucket with "
          "--state-store",
          base::quote(address.Bucket)));
    }
    if (aws::isErrorCode(region.error(), "Forbidden") ||
        aws::isErrorCode(region.error(), "AccessDenied")) {
      return base::wrap(
          fmt::format("this AWS identity may not use the state store's bucket {}; it needs "
                      "s3:ListBucket on the bucket and s3:GetObject, s3:PutObject and "
                      "s3:DeleteObject on its objects",
                      base::quote(address.Bucket)),
          region.error());
    }
    return base::wrap(fmt::format("failed to reach the state store's bucket {} (check the network "
                                  "and the S3 endpoint, then run again; nothing was changed)",
                                  base::quote(address.Bucket)),
                      region.error());
  }
  site.region = *region;
  aws::Endpoint& endpoint = *site.s3.Endpoint;
  if (endpoint.Configured) {
    endpoint.SigningRegion = site.region;
  } else if (endpoint.SigningRegion != site.region) {
    auto moved = aws::DefaultEndpoint(aws::Service::S3, site.region);
    if (!moved) return moved.error();
    endpoint = std::move(*moved);
  }
  site.usePathStyle = aws::AddressS3(endpoint, address.Bucket).hostPrefix.empty();
  return site;
}

std::string clusterKeyPrefix(const StoreSite& site, const std::string& clusterName) {
  return site.address.Prefix + "/" + clusterName + "/";
}

std::string stateKey(const StoreSite& site, const std::string& clusterName,
                     const std::string& moduleDirName) {
  return clusterKeyPrefix(site, clusterName) + moduleName(moduleDirName) + ".tfstate";
}

std::string moduleFileKey(const StoreSite& site, const std::string& clusterName,
                          const std::string& moduleDirName) {
  return clusterKeyPrefix(site, clusterName) + moduleName(moduleDirName) + "/" + kStoredModuleFile;
}

render::BackendParams backendFor(const StoreSite& site, const std::string& clusterName,
                                 const std::string& moduleDirName) {
  return {.Bucket = site.address.Bucket,
          .Key = stateKey(site, clusterName, moduleDirName),
          .Region = site.region,
          .UsePathStyle = site.usePathStyle};
}

base::Result<SyncRecord> readSyncRecord(const std::string& clusterDir) {
  const std::string path = clusterDir + "/" + kSyncRecordFile;
  auto exists = base::pathExists(path);
  if (!exists) return exists.error();
  if (!*exists) return SyncRecord{};
  auto text = base::readFile(path);
  if (!text) return text.error();
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  SyncRecord record;
  bool ok = doc.is_object();
  for (auto it = ok ? doc.begin() : doc.end(); ok && it != doc.end(); ++it) {
    const auto& v = it.value();
    ok = v.is_object() && v.contains("etag") && v["etag"].is_string() && v.contains("sha256") &&
         v["sha256"].is_string();
    if (ok) record[it.key()] = {v["etag"].get<std::string>(), v["sha256"].get<std::string>()};
  }
  if (!ok) {
    return base::Error(fmt::format(
        "the record of the state store's files {} is damaged; remove it to take every module file "
        "from the store again",
        base::quote(path)));
  }
  return record;
}

namespace {

// Refuses a sync that misses objects this working copy has seen in the store: a bucket emptied,
// or deleted and made again, or objects deleted by hand. Installing anew over their absence
// would make every resource a second time.
base::Result<void> checkSeenObjects(const StoreSite& site, const std::string& clusterName,
                                    const std::string& clusterDir, const SyncRecord& record,
                                    const std::vector<aws::S3Object>& objects) {
  std::set<std::string, std::less<>> present;
  for (const aws::S3Object& object : objects) present.insert(object.Key);
  std::vector<std::string> gone;
  for (const auto& [entry, synced] : record) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string::npos) continue;
    const std::string dirName = entry.substr(0, slash);
    const std::string file = entry.substr(slash + 1);
    std::string key;
    if (file == kStoredModuleFile) {
      key = moduleFileKey(site, clusterName, dirName);
    } else if (file == kSeenStateFile) {
      key = stateKey(site, clusterName, dirName);
    } else {
      continue;
    }
    if (!present.contains(key)) gone.push_back(key);
  }
  if (gone.empty()) return {};
  std::sort(gone.begin(), gone.end());
  std::string list;
  for (const std::string& key : gone) list += (list.empty() ? "" : ", ") + key;
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  return base::Error(fmt::format(
      "the state store {} no longer holds objects of cluster {} that this machine's working copy "
      "{} has seen there: {}; nothing was changed, and nothing is installed anew over them: "
      "restore them (if the bucket keeps versions: aws s3api list-object-versions --bucket {} "
      "--prefix {}), or push a state from a backup with terraform -chdir=DIR state push FILE; if "
      "the installation is gone for good, remove {}",
      aws::StateStoreURL(site.address), base::quote(clusterName), base::quote(clusterDir),
      base::VisibleControls(list), base::ShellQuote(site.address.Bucket), base::ShellQuote(prefix),
      base::quote(clusterDir)));
}

}  // namespace

base::Result<SyncResult> syncFromStore(const base::Context& ctx, const StoreSite& site,
                                       const std::string& clusterName,
                                       const std::string& clusterDir,
                                       const std::string& environment, bool keepLocal) {
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  const std::set<std::string, std::less<>> written = {
      kQVEXModule, kIAMModule, kQKarpenterModule, std::string(kInfraModulePrefix) + environment};
  auto objects = clusterObjects(ctx, site, clusterName);
  if (!objects) return objects.error();
  auto record = readSyncRecord(clusterDir);
  if (!record) return record.error();
  if (auto r = checkSeenObjects(site, clusterName, clusterDir, *record, *objects); !r) {
    return r.error();
  }
  // The states the store holds now, so that a later sync misses any that disappear.
  for (const aws::S3Object& object : *objects) {
    std::string_view rest = std::string_view(object.Key).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(kStateSuffix)) continue;
    rest.remove_suffix(kStateSuffix.size());
    const std::string module(rest);
    if (knownModuleName(module, clusterDir)) {
      (*record)[stateRecordKey(module + std::string(kModuleDirSuffix))] = {object.ETag, ""};
    }
  }

  std::set<std::string> changed;
  SyncResult result;
  for (const aws::S3Object& object : *objects) {
    // PREFIX/<cluster>/<module>/main.tf; states and lock files sit one level up.
    std::string_view rest = std::string_view(object.Key).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    if (rest.substr(slash + 1) != kStoredModuleFile || !written.contains(rest.substr(0, slash))) {
      result.ignoredKeys.push_back(object.Key);
      continue;
    }
    const std::string module(rest.substr(0, slash));
    const std::string moduleDirName = module + std::string(kModuleDirSuffix);
    const std::string dir = clusterDir + "/" + moduleDirName;
    const std::string path = dir + "/" + kStoredModuleFile;
    const std::string key = recordKey(moduleDirName);

    auto local = base::readFile(path);
    const bool haveLocal = static_cast<bool>(local);
    if (!haveLocal) {
      auto missing = base::pathExists(path);
      if (!missing) return missing.error();
      if (*missing) return base::wrap("failed to read " + base::quote(path), local.error());
    }
    auto recorded = record->find(key);
    const bool asRecorded =
        haveLocal && recorded != record->end() && recorded->second.sha256 == sha256Hex(*local);
    if (asRecorded && recorded->second.etag == object.ETag) continue;  // nothing new either side

    if (haveLocal && !asRecorded) {
      // Changed here since the last sync, or never synced: the store's copy may be the same.
      auto stored = aws::S3GetObject(ctx, site.s3, site.address.Bucket, object.Key);
      if (!stored) return base::wrap("failed to read " + base::quote(object.Key), stored.error());
      if (stored->Body == *local) {
        (*record)[key] = {stored->ETag, sha256Hex(*local)};
        continue;
      }
      if (!keepLocal) {
        return base::Error(fmt::format(
            "the module file {} differs from its copy in the state store and was changed here "
            "since the last sync; run with --override-existing-params to write it anew, or "
            "remove it to take the store's copy",
            base::quote(path)));
      }
      // The command writes it anew: its upload replaces the store's current copy.
      (*record)[key] = {stored->ETag,
                        recorded != record->end() ? recorded->second.sha256 : std::string()};
      continue;
    }

    auto stored = aws::S3GetObject(ctx, site.s3, site.address.Bucket, object.Key);
    if (!stored) return base::wrap("failed to read " + base::quote(object.Key), stored.error());
    if (auto r = base::makeDirs(dir, 0750); !r) {
      return base::embed("failed to create directory " + base::quote(dir), r.error());
    }
    if (auto r = base::writeFileAtomic(path, stored->Body); !r) {
      return base::wrap("failed to write " + base::quote(path), r.error());
    }
    (*record)[key] = {stored->ETag, sha256Hex(stored->Body)};
    changed.insert(dir);
  }

  // A cluster that neither the store nor this machine knows yet gets no directory here.
  if (!record->empty() || fileExists(clusterDir)) {
    if (auto r = writeSyncRecord(clusterDir, *record); !r) return r.error();
  }
  auto attached = attachModuleDirs(site, clusterName, clusterDir);
  if (!attached) return attached.error();
  changed.insert(attached->begin(), attached->end());
  result.changedDirs.assign(changed.begin(), changed.end());
  std::sort(result.ignoredKeys.begin(), result.ignoredKeys.end());
  return result;
}

base::Result<void> checkBackendFiles(const StoreSite& site, const std::string& clusterName,
                                     const std::string& clusterDir) {
  for (const std::string& name : moduleDirNames(clusterDir)) {
    if (auto due = backendFileDue(site, clusterName, clusterDir + "/" + name, name); !due) {
      return due.error();
    }
  }
  return {};
}

base::Result<std::vector<std::string>> attachModuleDirs(const StoreSite& site,
                                                        const std::string& clusterName,
                                                        const std::string& clusterDir) {
  std::vector<std::string> wrote;
  const std::vector<std::string> names = moduleDirNames(clusterDir);
  if (names.empty()) return wrote;
  // Every file checked before any is written: a refusal leaves them all as they were.
  if (auto r = checkBackendFiles(site, clusterName, clusterDir); !r) return r.error();
  const std::string address = clusterDir + "/" + kStoreAddressFile;
  const std::string url = aws::StateStoreURL(site.address) + "\n";
  if (auto have = base::readFile(address); !have || *have != url) {
    if (auto r = base::writeFileAtomic(address, url); !r) {
      return base::wrap("failed to write " + base::quote(address), r.error());
    }
  }
  for (const std::string& name : names) {
    const std::string dir = clusterDir + "/" + name;
    auto written = ensureBackendFile(site, clusterName, dir, name);
    if (!written) return written.error();
    if (*written) wrote.push_back(dir);
  }
  return wrote;
}

std::vector<std::string> uninitialisedModuleDirs(const std::string& clusterDir) {
  std::vector<std::string> dirs;
  for (const std::string& name : moduleDirNames(clusterDir)) {
    const std::string dir = clusterDir + "/" + name;
    if (fileExists(dir + "/" + kStoredModuleFile) &&
        fileExists(dir + "/" + render::kBackendFileName) && !fileExists(dir + "/.terraform")) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

base::Result<std::string> putStoreObject(const base::Context& ctx, const StoreSite& site,
                                         const std::string& key, const std::string& body,
                                         const aws::S3PutCondition& condition) {
  return aws::S3PutObject(ctx, site.s3, site.address.Bucket, key, body, condition,
                          kStoreEncryption);
}

base::Result<void> uploadModuleFile(const base::Context& ctx, const StoreSite& site,
                                    const std::string& clusterName, const std::string& clusterDir,
                                    const std::string& moduleDirName) {
  const std::string path = clusterDir + "/" + moduleDirName + "/" + kStoredModuleFile;
  auto body = base::readFile(path);
  if (!body) return base::wrap("failed to read " + base::quote(path), body.error());
  auto record = readSyncRecord(clusterDir);
  if (!record) return record.error();
  const std::string sha = sha256Hex(*body);
  const std::string key = moduleFileKey(site, clusterName, moduleDirName);
  auto recorded = record->find(recordKey(moduleDirName));
  if (recorded != record->end() && recorded->second.sha256 == sha) return {};

  const auto condition = recorded != record->end()
                             ? aws::S3PutCondition::IfMatch(recorded->second.etag)
                             : aws::S3PutCondition::IfNoneMatch();
  auto etag = putStoreObject(ctx, site, key, *body, condition);
  if (!etag && aws::IsS3ConditionFailed(etag.error()) &&
      condition.kind == aws::S3PutCondition::Kind::IfNoneMatch) {
    // A create whose answer was lost and retried finds its own object: the same bytes are no
    // conflict.
    auto stored = aws::S3GetObject(ctx, site.s3, site.address.Bucket, key);
    if (stored && stored->Body == *body) etag = stored->ETag;
  }
  if (!etag) {
    if (aws::IsS3ConditionFailed(etag.error())) {
      return base::Error(fmt::format(
          "the module file {} was changed in the state store by someone else since this run "
          "read it; run again",
          base::quote(path)));
    }
    return base::wrap(fmt::format("failed to put {} into the state store", base::quote(path)),
                      etag.error());
  }
  (*record)[recordKey(moduleDirName)] = {*etag, sha};
  if (auto r =
          ensureBackendFile(site, clusterName, clusterDir + "/" + moduleDirName, moduleDirName);
      !r) {
    return r.error();
  }
  return writeSyncRecord(clusterDir, *record);
}

base::Result<std::vector<std::string>> storedStates(const base::Context& ctx, const StoreSite& site,
                                                    const std::string& clusterName) {
  auto objects = clusterObjects(ctx, site, clusterName);
  if (!objects) return objects.error();
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  std::vector<std::string> dirs;
  for (const aws::S3Object& object : *objects) {
    std::string_view rest = std::string_view(object.Key).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(kStateSuffix)) continue;
    rest.remove_suffix(kStateSuffix.size());
    dirs.push_back(std::string(rest) + std::string(kModuleDirSuffix));
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

base::Result<bool> storedStateListsResources(const base::Context& ctx, const StoreSite& site,
                                             const terraform::Client& terraform,
                                             const std::string& clusterName,
                                             const std::string& clusterDir,
                                             const std::string& moduleDirName) {
  const std::string dir = clusterDir + "/" + moduleDirName;
  if (fileExists(dir + "/.terraform") && fileExists(dir + "/" + render::kBackendFileName)) {
    auto state = terraform::StatePull(ctx, terraform, dir);
    if (!state) return state.error();
    return terraform::StateJSONListsResources(*state);
  }
  const std::string key = stateKey(site, clusterName, moduleDirName);
  auto state = aws::S3GetObject(ctx, site.s3, site.address.Bucket, key);
  if (!state) {
    if (aws::isErrorCode(state.error(), "NoSuchKey")) return false;
    return base::wrap("failed to read " + base::quote(key) + " from the state store",
                      state.error());
  }
  return terraform::StateJSONListsResources(state->Body);
}

bool isOwnClusterKey(std::string_view rest, const std::string& clusterDir) {
  if (rest == kInstallationRecordObject) return true;
  const std::string moduleFile = std::string("/") + kStoredModuleFile;
  std::string_view module = rest;
  if (module.ends_with(moduleFile)) {
    module.remove_suffix(moduleFile.size());
  } else if (module.ends_with(kLockSuffix)) {
    module.remove_suffix(kLockSuffix.size());
    if (!module.ends_with(kStateSuffix)) return false;
    module.remove_suffix(kStateSuffix.size());
  } else if (module.ends_with(kStateSuffix)) {
    module.remove_suffix(kStateSuffix.size());
  } else {
    return false;
  }
  return module.find('/') == std::string_view::npos &&
         knownModuleName(std::string(module), clusterDir);
}

base::Result<void> removeClusterObjects(const base::Context& ctx, const StoreSite& site,
                                        const std::string& clusterName,
                                        const std::string& clusterDir,
                                        const InstallationRecord* record) {
  auto listed = clusterObjects(ctx, site, clusterName);
  if (!listed) return listed.error();
  // Only what the program writes: anything else under the prefix (another store whose prefix
  // lies inside this one, or files someone keeps there) is not this installation's to delete.
  const std::string prefix = clusterKeyPrefix(site, clusterName);
  const std::string recordKey = prefix + kInstallationRecordObject;
  std::vector<aws::S3Object> objects;
  bool recorded = false;
  for (aws::S3Object& object : *listed) {
    if (record != nullptr && object.Key == recordKey) {
      recorded = true;
    } else if (isOwnClusterKey(std::string_view(object.Key).substr(prefix.size()), clusterDir)) {
      objects.push_back(std::move(object));
    }
  }
  std::stable_partition(objects.begin(), objects.end(), [](const aws::S3Object& o) {
    return !std::string_view(o.Key).ends_with(kStateSuffix);
  });
  for (const aws::S3Object& object : objects) {
    if (auto r = aws::S3DeleteObject(ctx, site.s3, site.address.Bucket, object.Key); !r) {
      return base::wrap(fmt::format("failed to remove {} from the state store",
                                    base::quote("s3://" + site.address.Bucket + "/" + object.Key)),
                        r.error());
    }
  }
  // The record last, replaced by the tombstone that tells the other operators' working copies
  // that the installation is gone (and not lost).
  if (recorded || (record != nullptr && !objects.empty())) {
    return buryInstallation(ctx, site, *record);
  }
  return {};
}

}  // namespace qvex::install
