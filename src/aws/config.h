// Loading of the AWS configuration: profile, shared files, region and retry policy, resolved the
// way the AWS SDKs do from the options, the environment and the shared files.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "aws/shared_config.h"
#include "base/error.h"

namespace qvex::aws {

// The environment variables the configuration was resolved from: every AWS_* variable and HOME.
// Kept with the configuration so that the credential chain reads the same values later. It holds
// secrets (AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN): never log it.
using Environment = std::map<std::string, std::string>;

// The process environment, reduced to what AWS configuration reads.
Environment SnapshotEnvironment();

// The value of name, or "" when it is unset. The SDKs treat an empty variable as an unset one.
std::string EnvValue(const Environment& env, std::string_view name);

// Retries of every AWS call: the standard retry mode (throttling and transient errors, jittered
// exponential back-off). Fixed by the program; AWS_MAX_ATTEMPTS, AWS_RETRY_MODE and the profile's
// max_attempts and retry_mode do not change it.
struct RetryPolicy {
  std::string Mode = "standard";
  int MaxAttempts = 8;  // the first attempt included
  std::chrono::milliseconds MaxBackoff{5000};
};

// Typed detail of the error for a selected profile that no shared file defines.
struct SharedConfigProfileNotExist {
  std::string Profile;
};

// The loaded AWS configuration. Credentials are not resolved here: the credential chain reads
// ProfileProperties, Files (for source_profile chains and sso-session sections) and Env when the
// first call needs them.
struct Config {
  std::string Region;   // may be empty: no option, variable or profile named one
  std::string Profile;  // the selected profile's name
  bool ProfileFound = false;
  // The selected profile's properties: config files first, the credentials files' keys over them.
  Properties ProfileProperties;
  SharedConfig Files;  // every profile, sso-session and services section of the files read
  std::vector<std::string> ConfigFiles;      // the shared config files consulted, in order
  std::vector<std::string> CredentialFiles;  // the shared credentials files consulted, in order
  Environment Env;
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS, else the profile's ignore_configured_endpoint_urls.
  bool IgnoreConfiguredEndpointURLs = false;
  RetryPolicy Retry;
};

// Loads the configuration from the given environment. An empty region, awsProfile or file list
// means "not given": the environment and the defaults decide. Errors begin with
// "failed to load default AWS config: ".
base::Result<Config> loadConfigFrom(const Environment& env, const std::string& region,
                                    const std::string& awsProfile,
                                    const std::vector<std::string>& sharedConfigFiles,
                                    const std::vector<std::string>& sharedCredentialFiles);

// The names of the profiles the shared files define, sorted: the files loadConfigFrom reads for
// the same lists and environment, under the same naming rules. Never fails: a file that is
// missing, unreadable or malformed adds no name. For offering names, as shell completion does.
std::vector<std::string> ListProfiles(const Environment& env,
                                      const std::vector<std::string>& sharedConfigFiles,
                                      const std::vector<std::string>& sharedCredentialFiles);

// loadConfigFrom with the process environment.
base::Result<Config> loadConfig(const std::string& region, const std::string& awsProfile,
                                const std::vector<std::string>& sharedConfigFiles,
                                const std::vector<std::string>& sharedCredentialFiles);

}  // namespace qvex::aws
