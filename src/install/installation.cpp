// Whose an installation is: its record, the run's identity, the check and the adoption of an
// installation made before records existed.
#include "install/installation.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "aws/api_calls.h"
#include "aws/arn.h"
#include "aws/protocol.h"
#include "aws/s3.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "install/cluster_dirs.h"
#include "install/state_store.h"

namespace qvex::install {

namespace {

bool exists(const std::string& path) {
  // The overload with an error code does not throw. A path that cannot be examined, for example
  // for lack of permission, reads as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string storePlace(const StoreSite& site) {
  // Only for messages: it words the store so that it can follow "in" in the refusals below.
  return "the state store " + aws::StateStoreURL(site.address);
}

std::string recordKey(const StoreSite& site, const std::string& clusterName) {
  // The two parts are joined without a separator, so clusterKeyPrefix has to end with the slash
  // itself. Records and tombstones share this one key, which is why a store holds one or the other
  // for a cluster.
  return clusterKeyPrefix(site, clusterName) + kInstallationRecordObject;
}

base::Result<std::optional<InstallationRecord>> readLocalRecord(const std::string& clusterDir) {
  const std::string path = clusterDir + "/" + kInstallationRecordFile;
  // A missing file is a normal answer, an empty optional. A file that exists but cannot be read or
  // decoded is an error instead, so a damaged record is never taken for an installation without
  // one.
  if (!exists(path)) return std::nullopt;
  auto text = base::readFile(path);
  if (!text) return base::wrap("failed to read " + base::quote(path), text.error());
  auto record = decodeInstallationRecord(*text, path);
  if (!record) return record.error();
  return *std::move(record);
}

// The ARNs anywhere in a Terraform state: resource attributes and outputs alike.
void collectARNs(const nlohmann::json& value, std::vector<aws::ARN>& out) {
  if (value.is_string()) {
    // The whole string has to parse as an ARN; other strings are passed over. For objects the
    // recursion visits the values and not the keys, and numbers, booleans and nulls end it.
    if (auto arn = aws::ParseARN(value.get_ref<const std::string&>())) out.push_back(*arn);
  } else if (value.is_structured()) {
    for (const auto& item : value) collectARNs(item, out);
  }
}

// The first ARN of state that lies outside run: another account, or for the regional services
// whose resources the installation makes (EKS, EC2), another region.
std::optional<aws::ARN> foreignARN(std::string_view state, const InstallationIdentity& run) {
  auto parsed = base::parseJSON(state);
  if (!parsed) return std::nullopt;  // Terraform's own read reports a broken state
  std::vector<aws::ARN> arns;
  collectARNs(*parsed, arns);
  for (aws::ARN& arn : arns) {
    // Region is compared only for these two services. With a run in eu-west-1, an EC2 ARN in
    // us-east-1 is foreign, while an ARN of another service in us-east-1 is not held against the
    // run for its region.
    const bool regional = arn.service == "eks" || arn.service == "ec2";
    // Empty parts are not compared. An S3 bucket ARN carries neither account nor region, so it can
    // never mark a state as foreign.
    if ((!arn.account.empty() && arn.account != run.account) ||
        (regional && !arn.region.empty() && arn.region != run.region)) {
      return std::move(arn);
    }
  }
  return std::nullopt;
}

// The module's name of a state: "qvex" for "qvex.state" or "qvex.tfstate".
std::string moduleName(std::string name, std::string_view suffix) {
  // A name without the suffix comes back unchanged. With it, "qvex.tfstate" has 12 characters, the
  // suffix 8, and the first 4 are kept.
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

base::Error foreignState(const std::string& module, const std::string& where, const aws::ARN& arn,
                         const InstallationIdentity& run, const RefusalHints& hints,
                         const StoreSite* site) {
  const std::string text = fmt::format("arn:{}:{}:{}:{}:{}", arn.partition, arn.service, arn.region,
                                       arn.account, arn.resource);
  // Parts the ARN leaves empty are filled from the run, so that wrongInstallation sees a
  // difference only where there is one. For an IAM ARN of another account the region is empty,
  // becomes the run's own, and the advice speaks of credentials alone.
  InstallationIdentity recorded{.account = arn.account.empty() ? run.account : arn.account,
                                .region = arn.region.empty() ? run.region : arn.region,
                                .cluster = run.cluster};
  base::Error inner = wrongInstallation(recorded, where, run, hints, site);
  // The ARN comes out of a state file, so its control characters are made visible before it
  // reaches the operator's terminal. The refusal's own text follows after "and", which gives one
  // sentence with both the evidence and the way on.
  return base::Error(fmt::format("the Terraform state of module {} {} names {}, and {}",
                                 base::quote(module), where, base::VisibleControls(text),
                                 inner.message()));
}

// The states of an installation without a record, checked against run before it is adopted.
base::Result<void> checkUnrecordedStates(const base::Context& ctx, const InstallationIdentity& run,
                                         const std::string& clusterDir, const StoreSite* site,
                                         const std::vector<aws::S3Object>& storeObjects,
                                         const RefusalHints& hints) {
  for (const std::string& dirName : moduleDirNames(clusterDir)) {
    const std::string path = clusterDir + "/" + dirName + "/terraform.tfstate";
    // Directories without a local state are skipped before the read, so a module that was never
    // applied, or keeps its state in the store, is not reported as a read failure.
    if (!holdsLocalState(clusterDir + "/" + dirName)) continue;
    auto state = base::readFile(path);
    if (!state) return base::wrap("failed to read " + base::quote(path), state.error());
    if (auto arn = foreignARN(*state, run)) {
      // The null site is deliberate even when a store is in use: this state lies in the local
      // directory, so the advice has to be another configuration root and not another prefix in
      // the store.
      return foreignState(moduleName(dirName, kModuleDirSuffix), "in " + clusterDir, *arn, run,
                          hints, nullptr);
    }
  }
  if (site == nullptr) return {};
  const std::string prefix = clusterKeyPrefix(*site, run.cluster);
  for (const aws::S3Object& object : storeObjects) {
    // This relies on each listed key starting with the cluster's prefix, as the listing for that
    // same prefix gives them. A key shorter than the prefix would make substr throw.
    const std::string_view rest = std::string_view(object.Key).substr(prefix.size());
    // Only states directly under the cluster's prefix are read. "qvex.tfstate" passes;
    // "old/qvex.tfstate" is skipped for its slash and "qvex.tfstate.tflock" for its ending.
    if (!rest.ends_with(".tfstate") || rest.find('/') != std::string_view::npos) continue;
    auto state = aws::S3GetObject(ctx, site->s3, site->address.Bucket, object.Key);
    if (!state) return base::wrap("failed to read " + base::quote(object.Key), state.error());
    if (auto arn = foreignARN(state->Body, run)) {
      return foreignState(moduleName(std::string(rest), ".tfstate"), "in " + storePlace(*site),
                          *arn, run, hints, site);
    }
  }
  return {};
}

}  // namespace

InstallationRecord newInstallationRecord(const InstallationIdentity& identity) {
  std::random_device random;
  std::string id;
  // Each draw gives 32 bits, written as 8 hex digits, so the id has 32 characters. The zero
  // padding keeps that length fixed: a draw of 31 becomes "0000001f".
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
  return {identity, id};
}

std::string encodeInstallationRecord(const InstallationRecord& record) {
  // The ordered type keeps the keys in the order they are set here. Their names have to match the
  // table in decodeInstallationRecord, or the next command could not read the record back.
  nlohmann::ordered_json j;
  j["account"] = record.identity.account;
  j["region"] = record.identity.region;
  j["cluster"] = record.identity.cluster;
  j["installation"] = record.id;
  return j.dump(2) + "\n";
}

base::Result<InstallationRecord> decodeInstallationRecord(std::string_view text,
                                                          const std::string& where) {
  // Every failure goes through this helper, so each names the place of the record and the two ways
  // out. The parameter where serves only these messages.
  auto bad = [&](std::string_view why) {
    return base::Error(
        fmt::format("the installation record {} is unreadable: {}; restore it, or "
                    "remove it to have the next command check the installation's "
                    "Terraform states and record it anew",
                    base::quote(where), why));
  };
  auto parsed = base::parseJSON(text);
  if (!parsed) return bad(parsed.error().message());
  // Valid JSON of another kind, such as a list, gets its own message here instead of a misleading
  // one about a missing account.
  if (!parsed->is_object()) return bad("not a JSON object");
  InstallationRecord record;
  // Each key is paired with the member it fills, so the loop below treats all of them alike. A new
  // mandatory field needs a line here and one in encodeInstallationRecord.
  const std::pair<const char*, std::string*> fields[] = {{"account", &record.identity.account},
                                                         {"region", &record.identity.region},
                                                         {"cluster", &record.identity.cluster},
                                                         {"installation", &record.id}};
  for (const auto& [name, member] : fields) {
    auto it = parsed->find(name);
    // A key that is absent, not a string or empty is refused in the same words. Unknown extra keys
    // are ignored. Whether the identity fits the run is left to the callers.
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return bad(fmt::format("{} is missing", base::quote(name)));
    }
    *member = it->get<std::string>();
  }
  return record;
}

base::Result<RunIdentity> resolveRunIdentity(const base::Context& ctx, const aws::Client& aws,
                                             const std::string& clusterName,
                                             std::chrono::nanoseconds timeout) {
  if (aws.Region.empty()) {
    // An installation is known by its region: a run without one cannot tell whose it would be.
    return base::Error(
        "failed to identify the AWS region this run acts in: none is set; give --region where the "
        "command has it, or set AWS_REGION, or use a profile with a region (--aws-profile, "
        "AWS_PROFILE)");
  }
  // The account is still empty at this point; one of the two ways below fills it before the run is
  // returned.
  RunIdentity run{{.region = aws.Region, .cluster = clusterName}, {}};
  {
    // The inner block gives DescribeCluster a deadline of its own. The STS call further down gets
    // a fresh one, so a slow first call does not use up its time; the whole function can take up
    // to twice the timeout.
    base::ScopedTimeout d(ctx, timeout);
    // The answer is kept even when it is a failure, so the caller can look at it later without
    // asking again.
    run.clusterAnswer = aws::eksDescribeCluster(d.ctx(), aws.EKS, clusterName);
  }
  // The cluster's own ARN already names the account, which saves the STS call. An ARN that does
  // not parse or has no account falls through to STS.
  if (run.clusterAnswer && run.clusterAnswer->Cluster) {
    auto arn = aws::ParseARN(run.clusterAnswer->Cluster->Arn);
    if (arn && !arn->account.empty()) {
      run.identity.account = arn->account;
      return run;
    }
  }
  // No cluster of that name here, or no right to see it: the account comes from STS, and the
  // command reports the cluster's failure where it needs the cluster.
  base::ScopedTimeout d(ctx, timeout);
  auto caller = aws::stsGetCallerIdentity(d.ctx(), aws.STS);
  if (!caller) {
    return base::wrap("failed to identify the AWS account this run acts in", caller.error());
  }
  // An empty account must not get into the identity: decodeInstallationRecord refuses empty
  // fields, so a record written with one could not be read again.
  if (caller->Account.empty()) {
    return base::Error("failed to identify the AWS account this run acts in: STS named no account");
  }
  run.identity.account = caller->Account;
  return run;
}

InstallationTombstone newInstallationTombstone(const InstallationRecord& record) {
  std::string user = "unknown";
  // getpwuid_r puts the strings of the entry into this buffer. If it is too small for them the
  // call fails and the user stays "unknown".
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // Both tests are needed: for a user id without an entry the call returns 0 and leaves found
  // null. That can happen in containers that run under a bare numeric id.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    // The assignment copies the name, which otherwise lives only as long as the buffer.
    user = found->pw_name;
  }
  char host[256] = {};
  // The array starts as zeros and gethostname is given one byte less than its size, so the name
  // ends in a zero even if it was cut off. After a failure the content is unspecified, hence the
  // reset to an empty string.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::time_t now = std::time(nullptr);
  // The time is broken down in UTC, which is what the literal Z in the format below promises.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return {.record = record,
          .by = user + "@" + (host[0] != '\0' ? host : "unknown"),
          .at = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc)};
}

std::string encodeInstallationTombstone(const InstallationTombstone& tombstone) {
  nlohmann::ordered_json j;
  j["account"] = tombstone.record.identity.account;
  j["region"] = tombstone.record.identity.region;
  j["cluster"] = tombstone.record.identity.cluster;
  // This key tells a tombstone from a record when the object is read back. The three identity keys
  // above are named as in a record, so that the record decoder can read them.
  j["destroyedInstallation"] = tombstone.record.id;
  j["destroyedBy"] = tombstone.by;
  j["destroyedAt"] = tombstone.at;
  return j.dump(2) + "\n";
}

base::Result<StoredInstallation> readStoredInstallation(const base::Context& ctx,
                                                        const StoreSite& site,
                                                        const std::string& clusterName) {
  const std::string key = recordKey(site, clusterName);
  auto object = aws::S3GetObject(ctx, site.s3, site.address.Bucket, key);
  // No object means no installation, which is a success with every field empty. This test has to
  // come before the general one, which would turn it into an error.
  if (!object && aws::isErrorCode(object.error(), "NoSuchKey")) return StoredInstallation{};
  if (!object) return base::wrap("failed to read " + base::quote(key), object.error());
  // The ETag is kept for both kinds of object; checkInstallation needs a tombstone's to replace
  // exactly the version that was read.
  StoredInstallation stored{
      .record = std::nullopt, .tombstone = std::nullopt, .etag = object->ETag};
  const std::string where = "s3://" + site.address.Bucket + "/" + key;
  auto parsed = base::parseJSON(object->Body);
  // A body that does not parse is not reported here: it falls through to the record decoder below,
  // which gives the message with the place and the way out.
  if (parsed && parsed->is_object() && parsed->contains("destroyedInstallation")) {
    // The identity fields are a record's; the destroyed installation's id stands in for its id.
    nlohmann::json asRecord = *parsed;
    // The original document stays as it is; only the copy gets the extra key. If the destroyed id
    // is empty or not a string, the decoder refuses the tombstone as it would a record without an
    // id.
    asRecord["installation"] = asRecord["destroyedInstallation"];
    auto record = decodeInstallationRecord(asRecord.dump(), where);
    if (!record) return record.error();
    // Who and when are only informative, so a missing value becomes an empty string here, and
    // checkInstallation writes "someone" or "an unknown time" for it.
    auto text = [&](const char* name) {
      auto it = parsed->find(name);
      return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    stored.tombstone =
        InstallationTombstone{*std::move(record), text("destroyedBy"), text("destroyedAt")};
    return stored;
  }
  auto record = decodeInstallationRecord(object->Body, where);
  if (!record) return record.error();
  stored.record = *std::move(record);
  return stored;
}

base::Result<std::optional<InstallationRecord>> readStoredInstallationRecord(
    const base::Context& ctx, const StoreSite& site, const std::string& clusterName) {
  // A tombstone has no record, so a destroyed installation and one that never existed look the
  // same to callers of this function. Those that need the difference use readStoredInstallation.
  auto stored = readStoredInstallation(ctx, site, clusterName);
  if (!stored) return stored.error();
  return std::move(stored->record);
}

base::Result<void> buryInstallation(const base::Context& ctx, const StoreSite& site,
                                    const InstallationRecord& record) {
  const std::string key = recordKey(site, record.identity.cluster);
  // The put carries no condition and goes to the key of the record itself, so the tombstone takes
  // the record's place instead of standing beside it.
  auto put =
      putStoreObject(ctx, site, key, encodeInstallationTombstone(newInstallationTombstone(record)),
                     aws::S3PutCondition::None());
  if (!put) {
    return base::wrap("failed to leave the record of the destroy in " + base::quote(key),
                      put.error());
  }
  return {};
}

base::Result<void> checkStoreOutsideInstallations(const base::Context& ctx, const StoreSite& site) {
  const std::string& prefix = site.address.Prefix;
  // "a/b/c" lies inside cluster "b" of store a and inside cluster "c" of store a/b.
  for (std::size_t end = prefix.find('/'); end != std::string::npos;
       end = prefix.find('/', end + 1)) {
    // Each slash in the prefix is tried as the border between an outer store and a cluster in it.
    // The copy keeps the bucket and the S3 client and changes only the prefix.
    StoreSite outer = site;
    outer.address.Prefix = prefix.substr(0, end);
    const std::size_t next = prefix.find('/', end + 1);
    // For "a/b/c" the first slash is at 1 and the next at 3, so the cluster is the 3 - 1 - 1 = 1
    // character "b" of store "a". At the slash at 3 there is no next one, and npos as the length
    // takes the rest, "c".
    const std::string cluster =
        prefix.substr(end + 1, next == std::string::npos ? next : next - end - 1);
    auto record = readStoredInstallationRecord(ctx, outer, cluster);
    // An identity kept to its own prefix may not read above it; what it cannot see it cannot
    // take for its own either.
    if (!record && aws::isErrorCode(record.error(), "AccessDenied")) continue;
    if (!record) return record.error();
    // No record, or only a tombstone, does not block this prefix: a destroyed installation gives
    // up its claim.
    if (!*record) continue;
    const InstallationIdentity& other = (*record)->identity;
    return base::Error(fmt::format(
        "the state store {} lies inside the objects of cluster {} of account {}, region {} in "
        "the state store {}; nothing was changed: give this store a prefix outside s3://{}/{}",
        aws::StateStoreURL(site.address), base::quote(other.cluster), other.account, other.region,
        aws::StateStoreURL(outer.address), site.address.Bucket, clusterKeyPrefix(outer, cluster)));
  }
  return {};
}

base::Error wrongInstallation(const InstallationIdentity& recorded, const std::string& where,
                              const InstallationIdentity& run, const RefusalHints& hints,
                              const StoreSite* site) {
  std::string wayOn;
  // The advice is built from what differs. If both region and account do, the parts join into "run
  // with --region eu-west-1 and use credentials of account ...". The regionOption hint avoids
  // naming an option the current command does not have.
  if (recorded.region != run.region) {
    wayOn = hints.regionOption ? "run with --region " + recorded.region
                               : "set its region " + recorded.region +
                                     " (AWS_REGION, or the region of the profile in use)";
  }
  if (recorded.account != run.account) {
    wayOn += (wayOn.empty() ? "use " : " and use ") + std::string("credentials of account ") +
             recorded.account + " (--aws-profile, or AWS_PROFILE)";
  }
  // The second way out depends on where the clash was found: a non-null site means in the store,
  // where another prefix avoids it, and null means in the local directory, where only another root
  // does.
  const std::string room =
      site != nullptr
          ? fmt::format("its own prefix in the store (--state-store s3://{}/OTHER-PREFIX)",
                        site->address.Bucket)
          : std::string("its own configuration root (run it with another HOME)");
  return base::Error(fmt::format(
      "cluster {} {} is the installation of account {}, region {}; this run acts in account {}, "
      "region {}, so nothing was changed: to work on that installation, {}; to install cluster "
      "{} of account {}, region {} as well, give it {}",
      base::quote(recorded.cluster), where, recorded.account, recorded.region, run.account,
      run.region, wayOn, base::quote(run.cluster), run.account, run.region, room));
}

// This function only reads. It gathers in checked what recordInstallation needs later, so a
// refusal from here leaves both the local directory and the store as they were.
base::Result<CheckedInstallation> checkInstallation(const base::Context& ctx,
                                                    const InstallationIdentity& run,
                                                    const std::string& clusterDir,
                                                    const StoreSite* site,
                                                    const RefusalHints& hints) {
  CheckedInstallation checked;
  auto local = readLocalRecord(clusterDir);
  if (!local) return local.error();
  // The local record is compared first because it needs no network: a directory of another
  // installation is refused before the store is asked.
  if (*local && (*local)->identity != run) {
    return wrongInstallation((*local)->identity, "in " + clusterDir, run, hints, nullptr);
  }
  std::optional<InstallationRecord> stored;
  std::vector<aws::S3Object> storeObjects;
  if (site != nullptr) {
    auto read = readStoredInstallation(ctx, *site, run.cluster);
    if (!read) return read.error();
    // The store address file shows that this directory was already tied to a store, so together
    // with a tombstone it is a leftover of the destroyed installation. Going on would bring its
    // old files into a new one. The attached InstallationDestroyed names the directory for the
    // caller; nothing is deleted here.
    if (read->tombstone && exists(clusterDir + "/" + kStoreAddressFile)) {
      const InstallationTombstone& t = *read->tombstone;
      return base::Error(
          fmt::format("cluster {}'s installation in {} was destroyed by {} at {}; this machine's "
                      "working copy {} is removed, and nothing was installed: run the command "
                      "again to install anew",
                      base::quote(run.cluster), storePlace(*site), t.by.empty() ? "someone" : t.by,
                      t.at.empty() ? "an unknown time" : t.at, base::quote(clusterDir)),
          InstallationDestroyed{clusterDir});
    }
    // Without a leftover directory a tombstone is no obstacle. Its ETag is passed on so that the
    // new record can replace this version and no other.
    if (read->tombstone) checked.tombstoneETag = read->etag;
    stored = std::move(read->record);
    if (stored && stored->identity != run) {
      return wrongInstallation(stored->identity, "in " + storePlace(*site), run, hints, site);
    }
    // The listing is needed only when there is no record: it finds the states of an installation
    // that was never recorded, and it shows whether the store holds anything for this cluster.
    if (!stored) {
      auto objects = clusterObjects(ctx, *site, run.cluster);
      if (!objects) return objects.error();
      storeObjects = *std::move(objects);
    }
    checked.storeHasObjects = stored || !storeObjects.empty();
  }
  checked.localRecorded = local->has_value();
  checked.storeRecorded = stored.has_value();
  // The store's record wins over the local one, since all machines share it. Both have passed the
  // identity check by now, so they could differ only in the id.
  if (stored) {
    checked.record = *stored;
  } else if (*local) {
    checked.record = **local;
  } else {
    // With no record on either side, the Terraform states are the only evidence of whose the
    // installation is. They have to pass before a new id is made, or the resources of another
    // account could be adopted.
    if (auto r = checkUnrecordedStates(ctx, run, clusterDir, site, storeObjects, hints); !r) {
      return r.error();
    }
    // The new record exists only in memory until recordInstallation writes it.
    checked.record = newInstallationRecord(run);
  }
  return checked;
}

base::Result<void> recordInstallation(const base::Context& ctx, CheckedInstallation& checked,
                                      const std::string& clusterDir, const StoreSite* site,
                                      bool creating, const RefusalHints& hints) {
  const std::string body = encodeInstallationRecord(checked.record);
  // A command that creates nothing leaves no record in a store that holds nothing for the cluster.
  // If objects are there without a record, even such a command records them, which completes the
  // adoption. The store is written before the local file, so a failed put returns with no local
  // record made.
  if (site != nullptr && !checked.storeRecorded && (creating || checked.storeHasObjects)) {
    const std::string key = recordKey(*site, checked.record.identity.cluster);
    // A destroyed installation's tombstone gives way to the new record, unless it changed since
    // it was read (another new record, then, checked below).
    auto put = putStoreObject(ctx, *site, key, body,
                              checked.tombstoneETag.empty()
                                  ? aws::S3PutCondition::IfNoneMatch()
                                  : aws::S3PutCondition::IfMatch(checked.tombstoneETag));
    // The condition lets only one of two simultaneous first commands write the record. The loser
    // lands here and reads what the winner wrote; other put errors are handled in the branch
    // below.
    if (!put && aws::IsS3ConditionFailed(put.error())) {
      // Recorded meanwhile, by another operator's first command: it must be this installation.
      auto other = readStoredInstallationRecord(ctx, *site, checked.record.identity.cluster);
      if (!other) return other.error();
      // The same identity is fine, since both operators then work on one installation. A different
      // one is refused as in checkInstallation, with the advice about the store.
      if (*other && (*other)->identity != checked.record.identity) {
        return wrongInstallation((*other)->identity, "in " + storePlace(*site),
                                 checked.record.identity, hints, site);
      }
      if (*other) checked.record = **other;
    } else if (!put) {
      return base::wrap("failed to record the installation in " + base::quote(key), put.error());
    }
    checked.storeRecorded = true;
    checked.storeHasObjects = true;
  }
  // An existing local record is never rewritten. A command that creates nothing also does not make
  // the directory just to put a record in it.
  if (!checked.localRecorded && (creating || exists(clusterDir))) {
    if (auto r = base::makeDirs(clusterDir, 0750); !r) return r;
    const std::string path = clusterDir + "/" + kInstallationRecordFile;
    // A half-written record would make readLocalRecord refuse each later command on this cluster,
    // which is why the write is atomic.
    if (auto r = base::writeFileAtomic(path, body); !r) {
      return base::wrap("failed to write " + base::quote(path), r.error());
    }
    checked.localRecorded = true;
  }
  return {};
}

}  // namespace qvex::install
