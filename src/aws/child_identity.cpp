// How a child process with an AWS SDK of its own comes to act as this program's identity.
#include "aws/child_identity.h"

#include <filesystem>

#include "aws/credentials.h"
#include "aws/shared_config.h"
#include "base/files.h"
#include "base/strings.h"

namespace qvex::aws {

EnvironmentChanges ChildEnvironment(const std::string& profile, const SharedConfig& files,
                                    const std::string& configFile,
                                    const std::string& credentialsFile) {
  EnvironmentChanges c;
  if (!profile.empty()) {
    c.set.emplace_back("AWS_PROFILE", profile);
    EnvironmentSources used = ProfileEnvironmentSources(files, profile);
    auto withhold = [&c](const auto& names) {
      for (std::string_view name : names) c.unset.emplace_back(name);
    };
    if (!used.keys) withhold(kEnvironmentKeyVariables);
    withhold(kWebIdentityVariables);
    if (!used.container) withhold(kContainerVariables);
  }
  if (!configFile.empty()) c.set.emplace_back("AWS_CONFIG_FILE", configFile);
  if (!credentialsFile.empty()) c.set.emplace_back("AWS_SHARED_CREDENTIALS_FILE", credentialsFile);
  return c;
}

bool ChildNeedsCopy(const std::vector<std::string>& files) {
  return files.size() > 1 || (files.size() == 1 && !NormalisedInFile(files.front()).empty());
}

base::Result<std::string> FileForChild(const std::vector<std::string>& files,
                                       const std::string& dir, const std::string& fileName) {
  if (files.empty()) return std::string();
  if (!ChildNeedsCopy(files)) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(files.front(), ec);
    if (ec) return base::Error("failed to make " + base::quote(files.front()) + " absolute");
    return absolute.string();
  }
  // The run's private directory is made only when a copy is needed: a file that changed since
  // then into one that needs it is refused rather than copied elsewhere.
  if (dir.empty()) {
    return base::Error("the file " + base::quote(files.front()) +
                       " changed while the run started; run again");
  }
  auto merged = MergeIniFiles(files);
  if (!merged) return merged.error();
  std::string path = dir + "/" + fileName;
  if (auto r = base::writeNewFile(path, *merged, 0600); !r) return r.error();
  return path;
}

}  // namespace qvex::aws
