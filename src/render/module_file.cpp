// When and how a module's main.tf is (re)written: the write policy the four module files share.
#include "render/module_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"

namespace qvex::render {

namespace {

// Decides whether a module's file has to be written and, if so, puts it in place. WriteModuleFile
// picks the module's policy, looks for an existing file unless told to override it, runs the
// check, renders the content in memory, clears a non-regular file out of the way, then writes and
// commits. The policies differ in their messages and in how a failed stat is taken.
constexpr mode_t kModuleFileMode = 0640;
constexpr std::string_view kExamineMessage = "failed to examine file {}";

constexpr ModuleFilePolicy kQVEXPolicy{
    .examineFailureMeansMissing = true,
    .removeMessage = "failed to delete file {}",
    .createMessage = "failed to open file {}",
    .renderMessage = "failed to apply template to {} file",
};
constexpr ModuleFilePolicy kIAMPolicy{
    .examineFailureMeansMissing = false,
    .removeMessage = "failed to delete {} file",
    .createMessage = "failed to open file {}",
    .renderMessage = "failed to apply template to {} file",
};
constexpr ModuleFilePolicy kInfraEKSPolicy{
    .examineFailureMeansMissing = false,
    .removeMessage = "failed to delete {} file",
    .createMessage = "failed to open {} file",
    .renderMessage = "failed to apply template to {} file",
};
constexpr ModuleFilePolicy kQKarpenterPolicy{
    .examineFailureMeansMissing = false,
    .removeMessage = "failed to remove file {}",
    .createMessage = "failed to open file {}",
    .renderMessage = "failed to apply template to {} file",
};

// The format is chosen at run time from the policy, so it needs fmt::runtime to get past fmt's
// compile-time format check.
base::Error failure(std::string_view format, const std::string& path, const base::Error& inner) {
  return base::wrap(fmt::format(fmt::runtime(format), base::quote(path)), inner);
}

}  // namespace

const ModuleFilePolicy& ModuleFilePolicyFor(Module module) {
  switch (module) {
    case Module::QVEX:
      return kQVEXPolicy;
    case Module::IAM:
      return kIAMPolicy;
    case Module::InfraEKS:
      return kInfraEKSPolicy;
    case Module::QKarpenter:
      break;
  }
  return kQKarpenterPolicy;
}

base::Result<bool> WriteModuleFile(Module module, const ModuleFileRequest& request) {
  const ModuleFilePolicy& policy = ModuleFilePolicyFor(module);
  const std::string& path = request.path;

  if (!request.overrideExisting) {
    struct stat st {};
    // stat follows links: a link to an existing file counts as present, while a dangling one gives
    // ENOENT and is replaced further down.
    if (::stat(path.c_str(), &st) == 0) return false;
    int e = errno;
    // On EACCES, for example, the QVEX policy goes on to write, while the other three return the
    // error.
    if (e != ENOENT && !policy.examineFailureMeansMissing) {
      return failure(kExamineMessage, path, base::pathError("stat", path, e));
    }
  }

  if (request.check) {
    if (auto r = request.check(); !r) return r.error();
  }
  // Rendering comes before the removal below; an unset render yields an empty file.
  std::string content = request.render ? request.render() : std::string();

  // A regular file is simply renamed over; anything else in the way (a directory tree, a link)
  // is removed first, since a rename cannot replace a directory.
  struct stat st {};
  // lstat looks at the link itself, where stat would report on its target.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (auto r = base::removeAll(path); !r) return failure(policy.removeMessage, path, r.error());
  }

  auto file = base::AtomicFile::create(path, {.mode = kModuleFileMode});
  if (!file) return failure(policy.createMessage, path, file.error());
  if (auto r = file->write(content); !r) return failure(policy.renderMessage, path, r.error());
  if (auto r = file->commit(); !r) return failure(policy.renderMessage, path, r.error());
  return true;
}

}  // namespace qvex::render
