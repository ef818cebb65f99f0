// The kubeconfig merge: lock, read, put the entries in, replace the file atomically.
#include "k8s/kubeconfig_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "k8s/yaml_reader.h"
#include "k8s/yaml_writer.h"

namespace qvex::k8s {
namespace {

using base::Error;
using base::Result;

// kubectl takes its own lock on the same "<file>.lock" name by creating the file exclusively with
// no permission bits and removing it when done. Such a file is waited for this long before the
// refresh gives up: kubectl holds it for milliseconds, so a longer wait means a lock left behind.
constexpr auto kForeignLockPatience = std::chrono::seconds(10);
constexpr auto kForeignLockPoll = std::chrono::milliseconds(20);

bool isForeignLock(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0;
}

// An exclusive flock on the lock file, held from acquire() until destruction. The file is removed
// while still locked when the lock is released: a lock file left in place would make kubectl's
// own config commands fail with "file exists". A waiter that wakes up holding a removed file sees
// that the name now points elsewhere (or nowhere) and starts over.
class LockFile {
 public:
  static Result<LockFile> acquire(const std::string& path) {
    const auto giveUp = std::chrono::steady_clock::now() + kForeignLockPatience;
    auto waitForForeign = [&]() -> Result<void> {
      if (std::chrono::steady_clock::now() >= giveUp) {
        return Error("lock file " + base::quote(path) +
                     " is held by another program (kubectl creates it while it edits the "
                     "kubeconfig); remove it if no such program is running");
      }
      std::this_thread::sleep_for(kForeignLockPoll);
      return {};
    };
    for (;;) {
      bool created = true;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) continue;  // removed by its holder in between
      }
      if (fd < 0) {
        int e = errno;
        struct stat st {};
        if (e == EACCES && ::lstat(path.c_str(), &st) == 0 && isForeignLock(st)) {
          if (auto r = waitForForeign(); !r) return r.error();
          continue;
        }
        return base::pathError("open", path, e);
      }
      base::UniqueFd file(fd);
      // Whatever the file-creation mask, a lock of ours must never look like kubectl's.
      if (created && ::fchmod(fd, 0600) != 0) return base::pathError("chmod", path, errno);
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return base::pathError("flock", path, errno);
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) != 0) return base::pathError("stat", path, errno);
      if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
          named.st_dev != held.st_dev) {
        continue;  // the holder we waited for removed this file: lock the current one
      }
      if (isForeignLock(held)) {
        // Only reached with the privilege to open a mode-0 file: kubectl's lock, which it does
        // not flock, so the flock above did not wait for it.
        file.reset();
        if (auto r = waitForForeign(); !r) return r.error();
        continue;
      }
      return LockFile(path, std::move(file));
    }
  }

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile() {
    if (fd_) ::unlink(path_.c_str());
  }

 private:
  LockFile(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// The file a write of path lands in: a symlinked kubeconfig is updated where it points, as
// kubectl does, rather than replaced by a regular file.
std::string resolveSymlinks(const std::string& path) {
  std::filesystem::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p.string();
}

// The document at path; a missing or empty file is an empty (null) document.
Result<YAML::Node> loadDocument(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return YAML::Node();
    return base::pathError("stat", path, errno);
  }
  auto content = base::readFile(path);
  if (!content) return content.error();
  auto loaded =
      catchYAML([&content]() -> Result<std::vector<YAML::Node>> { return loadAllYAML(*content); },
                [&path](const YAMLProblem& p) {
                  return Error("failed to parse kubeconfig " + base::quote(path) + ": line " +
                               std::to_string(p.line) + ", column " + std::to_string(p.column) +
                               ": " + p.message);
                });
  if (!loaded) return loaded.error();
  const std::vector<YAML::Node>& docs = *loaded;
  if (docs.size() > 1) {
    return Error("kubeconfig " + base::quote(path) + " holds more than one YAML document");
  }
  if (docs.empty() || docs[0].IsNull()) return YAML::Node();
  if (!docs[0].IsMap()) {
    return Error("kubeconfig " + base::quote(path) + ": expected a mapping at the top level");
  }
  return docs[0];
}

YAML::Node mapOf(std::initializer_list<std::pair<const char*, YAML::Node>> members) {
  YAML::Node m(YAML::NodeType::Map);
  for (const auto& [key, value] : members) m.force_insert(std::string(key), value);
  return m;
}

YAML::Node scalar(const std::string& s) { return YAML::Node(s); }

bool isNamed(const YAML::Node& entry, const std::string& name) {
  if (!entry.IsMap()) return false;
  const YAML::Node n = entry["name"];
  return n.IsDefined() && n.IsScalar() && n.Scalar() == name;
}

// The named list with entry in place of the first entry of the same name (later ones dropped:
// kubectl refuses a file that names an entry twice), or at its end.
Result<YAML::Node> mergeList(const YAML::Node& list, const std::string& listName,
                             const std::string& name, const YAML::Node& entry,
                             const std::string& path) {
  YAML::Node out(YAML::NodeType::Sequence);
  if (list.IsDefined() && !list.IsNull() && !list.IsSequence()) {
    return Error("kubeconfig " + base::quote(path) + ": " + listName + ": expected a list");
  }
  bool placed = false;
  if (list.IsSequence()) {
    for (const YAML::Node& item : list) {
      if (!isNamed(item, name)) {
        out.push_back(item);
      } else if (!placed) {
        out.push_back(entry);
        placed = true;
      }
    }
  }
  if (!placed) out.push_back(entry);
  return out;
}

// The top-level members that the merge sets, in kubectl's order for a new file.
struct Member {
  const char* key;
  YAML::Node value;  // what the merge puts there
  bool namedList;    // merged by name instead of replaced
  bool onlyInNewFile;
};

Result<YAML::Node> merge(const YAML::Node& root, const std::string& arn,
                         const std::string& endpoint, const std::string& token,
                         const std::string& caData, const std::string& path) {
  YAML::Node cluster = mapOf({
      {"cluster", mapOf({{"certificate-authority-data", scalar(base::encodeBase64(caData))},
                         {"server", scalar(endpoint)}})},
      {"name", scalar(arn)},
  });
  YAML::Node context = mapOf({
      {"context", mapOf({{"cluster", scalar(arn)}, {"user", scalar(arn)}})},
      {"name", scalar(arn)},
  });
  YAML::Node user = mapOf({{"name", scalar(arn)}, {"user", mapOf({{"token", scalar(token)}})}});

  Member members[] = {
      {"apiVersion", scalar("v1"), false, false},
      {"clusters", cluster, true, false},
      {"contexts", context, true, false},
      {"current-context", scalar(arn), false, false},
      {"kind", scalar("Config"), false, false},
      {"preferences", YAML::Node(YAML::NodeType::Map), false, true},
      {"users", user, true, false},
  };
  const bool newFile = root.IsNull() || root.size() == 0;
  // Which members the file already has; the rest are added after what it holds.
  bool present[std::size(members)] = {};

  YAML::Node out(YAML::NodeType::Map);
  if (!newFile) {
    for (const auto& kv : root) {
      const YAML::Node& key = kv.first;
      std::size_t i = 0;
      if (key.IsScalar()) {
        while (i < std::size(members) && key.Scalar() != members[i].key) ++i;
      } else {
        i = std::size(members);
      }
      if (i == std::size(members) || present[i]) {
        out.force_insert(key, kv.second);
        continue;
      }
      present[i] = true;
      const Member& m = members[i];
      if (m.namedList) {
        auto merged = mergeList(kv.second, m.key, arn, m.value, path);
        if (!merged) return merged.error();
        out.force_insert(key, *merged);
      } else if (std::string_view(m.key) == "current-context") {
        out.force_insert(key, m.value);
      } else {
        // apiVersion, kind and preferences stay as the file has them.
        out.force_insert(key, kv.second);
      }
    }
  }
  for (std::size_t i = 0; i < std::size(members); ++i) {
    const Member& m = members[i];
    if (present[i] || (m.onlyInNewFile && !newFile)) continue;
    if (m.namedList) {
      YAML::Node list(YAML::NodeType::Sequence);
      list.push_back(m.value);
      out.force_insert(std::string(m.key), list);
    } else {
      out.force_insert(std::string(m.key), m.value);
    }
  }
  return out;
}

Result<std::string> writeKubeconfig(const std::string& kubeconfigPath, const std::string& arn,
                                    const std::string& endpoint, const std::string& token,
                                    const std::string& caData) {
  if (kubeconfigPath.empty()) return Error("no kubeconfig file given: the path is empty");
  const std::string target = resolveSymlinks(kubeconfigPath);
  // The directory holds credentials: a missing one is made private to the operator.
  for (const std::string& file : {kubeconfigPath, target}) {
    std::string dir = std::filesystem::path(file).parent_path().string();
    if (dir.empty()) continue;
    if (auto r = base::makeDirs(dir, 0700); !r) {
      return base::wrap("failed to create the kubeconfig's directory", r.error());
    }
  }

  auto lock = LockFile::acquire(kubeconfigPath + ".lock");
  if (!lock) return base::wrap("failed to lock the kubeconfig", lock.error());

  auto root = loadDocument(target);
  if (!root) return root.error();
  auto merged = merge(*root, arn, endpoint, token, caData, target);
  if (!merged) return merged.error();
  auto text = emitYAML(*merged);
  if (!text) return base::wrap("failed to encode the kubeconfig", text.error());

  auto file = base::AtomicFile::create(target, {.mode = 0600, .keepExistingMode = true});
  if (!file) return base::wrap("failed to replace the kubeconfig", file.error());
  if (auto r = file->write(*text); !r)
    return base::wrap("failed to replace the kubeconfig", r.error());
  if (auto r = file->commit(); !r) return base::wrap("failed to replace the kubeconfig", r.error());
  return kubeconfigPath;
}

}  // namespace

Result<std::string> WriteKubeconfig(const std::string& kubeconfigPath,
                                    const std::string& clusterARN,
                                    const std::string& clusterEndpoint, const std::string& eksToken,
                                    const std::string& certificateAuthorityData) {
  auto r = writeKubeconfig(kubeconfigPath, clusterARN, clusterEndpoint, eksToken,
                           certificateAuthorityData);
  // Kept text, see docs/kept-texts.md.
  if (!r) return base::wrap("failed to write kube config to file", r.error());
  return r;
}

}  // namespace qvex::k8s
