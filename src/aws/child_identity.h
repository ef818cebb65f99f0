// How a child process with an AWS SDK of its own (Terraform and its providers) comes to act as the
// identity this program acts as: the operator's selection is passed on, never resolved keys, so
// that the child renews role credentials itself during a long run.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/shared_config.h"
#include "base/error.h"

namespace qvex::aws {

// The access keys an SDK takes from the environment. An explicitly selected profile comes before
// them for this program, so a child given the profile must not see them: it would use them first
// (unless the profile's credentials are made from them).
inline constexpr std::array<std::string_view, 5> kEnvironmentKeyVariables = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY",
    "AWS_SECRET_KEY"};

// The environment's other credential sources that some SDKs try before a profile named by
// AWS_PROFILE: a web identity, and the credentials endpoint of a container. Withheld with the keys,
// unless the profile itself takes its credentials from them.
inline constexpr std::array<std::string_view, 3> kWebIdentityVariables = {
    "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_SESSION_NAME"};
inline constexpr std::array<std::string_view, 4> kContainerVariables = {
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"};

// Changes to the environment a child inherits.
struct EnvironmentChanges {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

// The changes that make a child's SDK resolve what this program resolves. profile: the selected
// profile ("" when none was); with one, every credential source of the environment is withheld
// but those the profile's credentials are made from (files: the shared files this program read,
// which define it). configFile, credentialsFile: the single file of each kind the child must read
// instead of its defaults ("" when the operator named none). Nothing selected: no change.
EnvironmentChanges ChildEnvironment(const std::string& profile, const SharedConfig& files,
                                    const std::string& configFile,
                                    const std::string& credentialsFile);

// Whether a child must read a copy of the files the operator named rather than the file itself:
// for several files, and for one that holds what this program's reader takes but an SDK may read
// otherwise (a byte-order mark, a comment after a value, ...: see ParseIni), so that the child's
// SDK finds the profiles and keys this program found.
bool ChildNeedsCopy(const std::vector<std::string>& files);

// The one file of a kind that a child reads for the files the operator named. None: "". One that
// every reader takes alike: that file, as an absolute path (the child runs in another directory),
// not copied. Otherwise (ChildNeedsCopy): what this program read from them, merged and written
// plainly as fileName into dir (which must be private to this run), 0600 and created exclusively.
// The copy holds the files' secrets; dir's owner removes it.
base::Result<std::string> FileForChild(const std::vector<std::string>& files,
                                       const std::string& dir, const std::string& fileName);

}  // namespace qvex::aws
