// Loading of the AWS configuration from the options, the environment and the shared files.
#include "aws/config.h"

#include <fmt/format.h>
#include <strings.h>

#include <optional>

#include "base/strings.h"

// POSIX leaves this declaration to the program. It must stand at global scope: inside the
// namespace it would name a different variable.
extern char** environ;

namespace qvex::aws {

namespace {

// Kept text, see docs/kept-texts.md.
constexpr std::string_view kLoadFailed = "failed to load default AWS config";
constexpr std::string_view kDefaultProfile = "default";

// The explicit list if one was given, else the file the variable names, else ~/.aws/<name>.
// Without a home directory there is no default file (rather than one relative to the working
// directory).
std::vector<std::string> filesToRead(const std::vector<std::string>& given, const Environment& env,
                                     std::string_view variable, std::string_view name) {
  // The first source that yields anything wins outright; nothing is merged across them. A
  // variable's value is taken as one path and not split.
  if (!given.empty()) return given;
  if (std::string file = EnvValue(env, variable); !file.empty()) return {file};
  if (std::string home = EnvValue(env, "HOME"); !home.empty()) {
    return {fmt::format("{}/.aws/{}", home, name)};
  }
  return {};
}

bool isTrue(const std::string& v) { return strcasecmp(v.c_str(), "true") == 0; }
bool isFalse(const std::string& v) { return strcasecmp(v.c_str(), "false") == 0; }

}  // namespace

Environment SnapshotEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value that holds more of them, as a base64 token can, stays
    // whole.
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    // HOME is kept because filesToRead builds the default paths from it. On a duplicate name
    // emplace keeps the first entry.
    if (name.starts_with("AWS_") || name == "HOME") env.emplace(name, entry.substr(eq + 1));
  }
  return env;
}

std::string EnvValue(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? std::string() : it->second;
}

base::Result<Config> loadConfigFrom(const Environment& env, const std::string& region,
                                    const std::string& awsProfile,
                                    const std::vector<std::string>& sharedConfigFiles,
                                    const std::vector<std::string>& sharedCredentialFiles) {
  Config cfg;
  cfg.Env = env;

  // A profile the operator asked for by option or AWS_PROFILE must exist. AWS_DEFAULT_PROFILE
  // and the implicit default may be missing: the rest of the chain then decides alone.
  bool profileRequired = true;
  // Naming the profile explicitly is what makes it required, even when the name is "default":
  // AWS_PROFILE=default fails below if no file defines it, while the implicit default does not.
  if (!awsProfile.empty()) {
    cfg.Profile = awsProfile;
  } else if (std::string p = EnvValue(env, "AWS_PROFILE"); !p.empty()) {
    cfg.Profile = p;
  } else if (std::string p = EnvValue(env, "AWS_DEFAULT_PROFILE"); !p.empty()) {
    cfg.Profile = p;
    profileRequired = false;
  } else {
    cfg.Profile = kDefaultProfile;
    profileRequired = false;
  }

  // Stays unset until some source decides, so that AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=false still
  // overrides a profile that says true.
  std::optional<bool> ignoreEndpoints;
  if (std::string v = EnvValue(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"); !v.empty()) {
    if (!isTrue(v) && !isFalse(v)) {
      return base::wrap(
          kLoadFailed,
          base::Error(fmt::format("invalid value for environment variable, "
                                  "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS={}, need true or false",
                                  base::bareOrQuoted(v))));
    }
    ignoreEndpoints = isTrue(v);
  }

  cfg.ConfigFiles = filesToRead(sharedConfigFiles, env, "AWS_CONFIG_FILE", "config");
  cfg.CredentialFiles =
      filesToRead(sharedCredentialFiles, env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  auto configDoc = LoadIniFiles(cfg.ConfigFiles);
  if (!configDoc) return base::wrap(kLoadFailed, configDoc.error());
  auto credentialsDoc = LoadIniFiles(cfg.CredentialFiles);
  if (!credentialsDoc) return base::wrap(kLoadFailed, credentialsDoc.error());
  // Config first, credentials second: within a profile, keys from the credentials files override
  // those from the config files.
  cfg.Files = BuildSharedConfig(*configDoc, *credentialsDoc);

  // ProfileFound tells a profile that exists but is empty from one that no file defines; both
  // leave ProfileProperties empty.
  if (const Properties* props = cfg.Files.profile(cfg.Profile)) {
    cfg.ProfileFound = true;
    cfg.ProfileProperties = *props;
  } else if (profileRequired) {
    // The typed detail lets a caller recognise a missing profile without matching the message.
    return base::wrap(kLoadFailed, base::Error("failed to get shared config profile, " +
                                                   base::bareOrQuoted(cfg.Profile),
                                               SharedConfigProfileNotExist{cfg.Profile}));
  }

  if (!ignoreEndpoints && cfg.ProfileProperties.contains("ignore_configured_endpoint_urls")) {
    // Looser than the variable: anything but "true" in any letter case, such as "yes", counts as
    // false here, where the variable would have been refused.
    ignoreEndpoints =
        isTrue(PropertyValue(cfg.ProfileProperties, "ignore_configured_endpoint_urls"));
  }
  cfg.IgnoreConfiguredEndpointURLs = ignoreEndpoints.value_or(false);

  // Decided last because the profile's region is the fallback. With no option,
  // AWS_REGION=eu-west-1 and a profile region of us-east-1, the result is eu-west-1. Having no
  // region at all is not an error here.
  if (!region.empty()) {
    cfg.Region = region;
  } else if (std::string r = EnvValue(env, "AWS_REGION"); !r.empty()) {
    cfg.Region = r;
  } else if (std::string r = EnvValue(env, "AWS_DEFAULT_REGION"); !r.empty()) {
    cfg.Region = r;
  } else {
    cfg.Region = PropertyValue(cfg.ProfileProperties, "region");
  }
  return cfg;
}

std::vector<std::string> ListProfiles(const Environment& env,
                                      const std::vector<std::string>& sharedConfigFiles,
                                      const std::vector<std::string>& sharedCredentialFiles) {
  // File by file, so that one malformed file does not hide the profiles of the others.
  auto loadEach = [](const std::vector<std::string>& files) {
    IniDocument merged;
    for (const std::string& file : files) {
      // A failed load is dropped here, whereas loadConfigFrom gives up at the first one.
      if (auto doc = LoadIniFiles({file})) MergeIni(merged, *doc);
    }
    return merged;
  };
  // Going through filesToRead and BuildSharedConfig, as loadConfigFrom does, keeps the offered
  // names in step with the names it looks up.
  SharedConfig shared =
      BuildSharedConfig(loadEach(filesToRead(sharedConfigFiles, env, "AWS_CONFIG_FILE", "config")),
                        loadEach(filesToRead(sharedCredentialFiles, env,
                                             "AWS_SHARED_CREDENTIALS_FILE", "credentials")));
  std::vector<std::string> names;
  for (const auto& [name, props] : shared.Profiles) names.push_back(name);
  return names;  // a std::map's keys: sorted already
}

base::Result<Config> loadConfig(const std::string& region, const std::string& awsProfile,
                                const std::vector<std::string>& sharedConfigFiles,
                                const std::vector<std::string>& sharedCredentialFiles) {
  // The environment is read once, here; the returned Config holds that copy, so later changes to
  // the process environment do not reach it.
  return loadConfigFrom(SnapshotEnvironment(), region, awsProfile, sharedConfigFiles,
                        sharedCredentialFiles);
}

}  // namespace qvex::aws
