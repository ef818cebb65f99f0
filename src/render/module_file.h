// When and how a module's main.tf is (re)written: the write policy the four module files share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "render/modules.h"

namespace qvex::render {

// The name of the generated root configuration inside a module's state directory.
inline constexpr std::string_view kModuleFileName = "main.tf";

// What differs between the modules' writers. The messages are fmt formats whose one placeholder
// takes the quoted file path; the failure underneath is appended as ": <inner>".
struct ModuleFilePolicy {
  // The product file is rewritten whenever it cannot be examined; for the others only a missing
  // file is, and any other examination failure is returned as
  // "failed to examine file %q: stat <path>: <reason>".
  bool examineFailureMeansMissing;
  std::string_view removeMessage;  // a directory (or other non-file) in the way cannot be removed
  std::string_view createMessage;  // the new file cannot be created
  std::string_view renderMessage;  // the content cannot be written and put in place
};

const ModuleFilePolicy& ModuleFilePolicyFor(Module module);

struct ModuleFileRequest {
  std::string path;               // main.tf in the module's state directory
  bool overrideExisting = false;  // rewrite even when the file exists
  // Validates what the file needs. Runs only when the file is to be written, before anything on
  // disk is touched; its error is returned unchanged, for the caller to wrap. May be empty.
  std::function<base::Result<void>()> check;
  // The file's content, produced after the check has passed.
  std::function<std::string()> render;
};

// Writes the module file when it is missing or overrideExisting is set, and otherwise leaves it
// as it is (values in an existing file, hand edits included, win over the current options).
// The file is replaced atomically: a temporary file beside it (mode 0640, less the umask) is
// written, flushed and renamed over the path, so a failure never leaves a half-written main.tf.
// Returns whether the file was written.
base::Result<bool> WriteModuleFile(Module module, const ModuleFileRequest& request);

}  // namespace qvex::render
