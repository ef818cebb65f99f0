// The standard credential chain: which source answers for a configuration, resolved at the first
// use.
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "aws/credential_sources.h"
#include "aws/credentials.h"
#include "aws/endpoints.h"
#include "aws/session.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

bool isTrue(const std::string& v) { return strcasecmp(v.c_str(), "true") == 0; }

// An empty value counts as unset, so b is consulted whenever a yields nothing; if both have a
// value, a wins.
std::string firstSet(const Environment& env, std::string_view a, std::string_view b) {
  std::string v = EnvValue(env, a);
  return v.empty() ? EnvValue(env, b) : v;
}

// The keys a profile may use to name where its credentials come from; only one may be set.
bool hasKeys(const Properties& p) {
  // Both halves are needed: a profile with just an access key id counts as having no keys, and the
  // search goes on to its other settings.
  return !PropertyValue(p, "aws_access_key_id").empty() &&
         !PropertyValue(p, "aws_secret_access_key").empty();
}

bool hasSSO(const Properties& p) {
  // A single one of these settings is enough to make it an SSO profile. An incomplete set is then
  // reported by ssoCredentials instead of falling through to the container or the instance
  // metadata.
  for (const char* key :
       {"sso_session", "sso_account_id", "sso_region", "sso_role_name", "sso_start_url"}) {
    if (!PropertyValue(p, key).empty()) return true;
  }
  return false;
}

// No expiry is set, so a CredentialsProvider over these keys keeps them for its whole life and
// does not fetch again.
Credentials keysOf(const Properties& p) {
  return Credentials{
      PropertyValue(p, "aws_access_key_id"), PropertyValue(p, "aws_secret_access_key"),
      PropertyValue(p, "aws_session_token"), std::nullopt, "SharedConfigCredentials"};
}

// Moves an error from resolution to the fetch. The chain then counts as resolved, and each later
// Retrieve gets this same error without resolving again; an error returned by resolve() itself
// leaves the chain unresolved, to be tried anew.
CredentialsFetcher failing(base::Error err) {
  return [err = std::move(err)](const base::Context&) -> base::Result<Credentials> { return err; };
}

// Turns a configuration into one fetcher. resolve() starts at the environment or the selected
// profile, fromProfile recurses along source_profile, and each role on the way wraps the fetcher
// below it through assumeRole. visited_ and local_ change without a lock of their own, so calls
// must be serialized by the caller, as the provider's mutex does.
class ChainResolver {
 public:
  ChainResolver(Config cfg, std::shared_ptr<const base::http::Client> http, bool profileFromOption)
      : cfg_(std::move(cfg)), http_(std::move(http)), profileFromOption_(profileFromOption) {}

  base::Result<CredentialsFetcher> resolve() {
    // A failed resolution is tried again at the next Retrieve. Names left from the failed try
    // would make the selected profile look like a loop at once.
    visited_.clear();
    // This skips the environment's keys and web identity, but not the environment as a whole: a
    // credential_source or the container fallback of the profile still reads it.
    if (profileFromOption_) return fromProfile(cfg_.Profile, true);
    Credentials env{firstSet(cfg_.Env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"),
                    firstSet(cfg_.Env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"),
                    EnvValue(cfg_.Env, "AWS_SESSION_TOKEN"), std::nullopt, "EnvConfigCredentials"};
    // With just one of the two set, the pair is passed over without an error and the next source
    // decides.
    if (!env.AccessKeyID.empty() && !env.SecretAccessKey.empty()) {
      return StaticCredentials(std::move(env));
    }
    if (std::string file = EnvValue(cfg_.Env, "AWS_WEB_IDENTITY_TOKEN_FILE"); !file.empty()) {
      // The STS client gets no credentials because this call is unsigned: the token itself proves
      // the identity.
      return WebIdentityCredentials(stsClient(nullptr), file, EnvValue(cfg_.Env, "AWS_ROLE_ARN"),
                                    EnvValue(cfg_.Env, "AWS_ROLE_SESSION_NAME"));
    }
    return fromProfile(cfg_.Profile, true);
  }

 private:
  // The credentials of profile name and whatever it builds on. visited_ holds the profiles of
  // the chain so far: a profile met again may only give its own static keys.
  base::Result<CredentialsFetcher> fromProfile(const std::string& name, bool top) {
    Properties props;
    // A selected profile that was not found leaves props empty, which leads down to the container
    // and instance metadata branches. A source profile was named explicitly, so its absence is an
    // error.
    if (top) {
      if (cfg_.ProfileFound) props = cfg_.ProfileProperties;
    } else if (const Properties* p = cfg_.Files.profile(name)) {
      props = *p;
    } else {
      return base::Error(
          fmt::format("failed to get shared config profile, {}", base::bareOrQuoted(name)));
    }
    std::string roleARN = PropertyValue(props, "role_arn");
    std::string sourceProfile = PropertyValue(props, "source_profile");
    std::string credentialSource = PropertyValue(props, "credential_source");
    std::string webIdentityFile = PropertyValue(props, "web_identity_token_file");
    std::string process = PropertyValue(props, "credential_process");

    // This must be read before name is inserted below. Example: profile dev has keys, a role_arn
    // and source_profile dev. The first visit inserts dev and recurses, the second finds it here
    // and returns the keys, and the first then assumes the role with them. Without keys, the
    // second visit is the loop error.
    bool again = visited_.contains(name);
    if (again) {
      // The second visit of a profile (a source_profile pointing back to it) only reads its keys.
      if (hasKeys(props)) return StaticCredentials(keysOf(props));
      return base::Error(
          fmt::format("source_profile loop: profile {} is already in the chain "
                      "and has no static credentials",
                      base::quote(name)));
    }
    // These three settings make sense just as the way to a role. credential_process is absent from
    // the list because it yields usable credentials without one.
    for (const auto& [key, value] : {std::pair{"source_profile", sourceProfile},
                                     std::pair{"credential_source", credentialSource},
                                     std::pair{"web_identity_token_file", webIdentityFile}}) {
      if (!value.empty() && roleARN.empty()) {
        return base::Error(fmt::format("credential type {} requires role_arn, profile {}", key,
                                       base::bareOrQuoted(name)));
      }
    }
    // A source profile with keys gives them, assuming its own role_arn over them if it has one,
    // without following its own source_profile further.
    if (!top && hasKeys(props)) {
      // This returns before name enters visited_ and before the check on kinds, so a source
      // profile with keys may also name several sources without being refused.
      CredentialsFetcher keys = StaticCredentials(keysOf(props));
      if (roleARN.empty()) return keys;
      return assumeRole(std::move(keys), props);
    }
    visited_.insert(name);
    // Each term is a bool that adds 0 or 1: source_profile with credential_process gives 2 and is
    // refused. Static keys and SSO settings are not counted; where they meet another source, the
    // order of the branches below decides.
    int kinds = !sourceProfile.empty() + !credentialSource.empty() + !process.empty() +
                !webIdentityFile.empty();
    if (kinds > 1) {
      return base::Error(fmt::format(
          "only one credential type may be specified per profile: source profile, credential "
          "source, credential process, web identity token (profile {})",
          base::bareOrQuoted(name)));
    }

    // The variable does not get in the way of base::Error and the like below: a name followed by
    // :: is looked up among namespaces and types, not variables. The order of these branches is
    // also the precedence, and ProfileEnvironmentSources must be changed along with it.
    CredentialsFetcher base;
    if (!sourceProfile.empty()) {
      // Passing false for top makes a missing profile an error, lets the keys of the source end
      // the chain, and shuts off the container and instance metadata fallback.
      auto src = fromProfile(sourceProfile, false);
      if (!src) {
        return base::wrapAs(fmt::format("failed to load assume role for {}, source profile {}: {}",
                                        base::bareOrQuoted(roleARN),
                                        base::bareOrQuoted(sourceProfile), src.error().message()),
                            src.error());
      }
      base = std::move(*src);
    } else if (hasKeys(props)) {
      // Reached without a source_profile, so keys yield to source_profile but win over a
      // credential_source in the same profile.
      base = StaticCredentials(keysOf(props));
    } else if (!credentialSource.empty()) {
      auto src = fromCredentialSource(credentialSource, props);
      if (!src) return src.error();
      base = std::move(*src);
    } else if (!webIdentityFile.empty()) {
      // The role of the profile is the one assumed with the token: no AssumeRole on top.
      return WebIdentityCredentials(stsClient(nullptr), webIdentityFile, roleARN,
                                    PropertyValue(props, "role_session_name"));
    } else if (hasSSO(props)) {
      // Tested before credential_process, so a profile with both uses SSO.
      auto sso = ssoCredentials(name, props);
      if (!sso) return sso.error();
      base = std::move(*sso);
    } else if (!process.empty()) {
      base = ProcessCredentials(process);
    } else if (!top) {
      return base::Error(fmt::format("profile {} has no credentials", base::quote(name)));
    } else if (auto url = ContainerCredentialsURL(cfg_.Env)) {
      // The outer optional says whether the environment names an endpoint, the inner result
      // whether it is acceptable. A refused URL ends the chain here rather than moving on to the
      // instance metadata.
      if (!*url) return url->error();
      base = ContainerCredentials(localHTTP(), **url, cfg_.Env);
    } else {
      base = imds(props);
    }
    // A role_arn applies to whatever the branches gave, so a profile with role_arn and SSO
    // settings assumes the role with the SSO credentials. Web identity has already returned above.
    if (roleARN.empty()) return base;
    return assumeRole(std::move(base), props);
  }

  base::Result<CredentialsFetcher> fromCredentialSource(const std::string& source,
                                                        const Properties& props) {
    if (source == "Environment") {
      Credentials env{firstSet(cfg_.Env, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"),
                      firstSet(cfg_.Env, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"),
                      EnvValue(cfg_.Env, "AWS_SESSION_TOKEN"), std::nullopt,
                      "EnvConfigCredentials"};
      if (env.AccessKeyID.empty() || env.SecretAccessKey.empty()) {
        // As a fetcher, this error still passes through the role wrapping in fromProfile and
        // appears when the source credentials are fetched.
        return failing(base::Error(
            "credential_source Environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not "
            "set"));
      }
      return StaticCredentials(std::move(env));
    }
    if (source == "Ec2InstanceMetadata") return imds(props);
    if (source == "EcsContainer") {
      auto url = ContainerCredentialsURL(cfg_.Env);
      if (!url) {
        return base::Error(
            "credential_source EcsContainer: neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
            "AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
      }
      if (!*url) return url->error();
      return ContainerCredentials(localHTTP(), **url, cfg_.Env);
    }
    return base::Error(fmt::format(
        "credential_source {} is not supported: use Environment, Ec2InstanceMetadata or "
        "EcsContainer",
        base::quote(source)));
  }

  base::Result<CredentialsFetcher> assumeRole(CredentialsFetcher source, const Properties& props) {
    // Refused while resolving, before any call to STS is made for this role.
    if (!PropertyValue(props, "mfa_serial").empty()) {
      return base::Error(fmt::format(
          "assume role with MFA enabled is not supported (mfa_serial of the profile with role {})",
          PropertyValue(props, "role_arn")));
    }
    AssumeRoleParams params;
    params.RoleARN = PropertyValue(props, "role_arn");
    params.RoleSessionName = PropertyValue(props, "role_session_name");
    params.ExternalID = PropertyValue(props, "external_id");
    params.SourceIdentity = PropertyValue(props, "source_identity");
    if (std::string d = PropertyValue(props, "duration_seconds"); !d.empty()) {
      int seconds = 0;
      // The whole text must be a positive number that fits an int: "3600" gives 3600, while
      // "3600s" stops before the s, "0" fails the sign check and a huge value sets ec. Without the
      // setting, DurationSeconds stays unset.
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), seconds);
      if (ec != std::errc() || end != d.data() + d.size() || seconds <= 0) {
        return base::Error(
            fmt::format("invalid duration_seconds {} for role {}", base::quote(d), params.RoleARN));
      }
      params.DurationSeconds = seconds;
    }
    // The source gets a cache of its own, separate from the one that holds the role's credentials.
    // Renewing the role then reuses source credentials that are still fresh. In a chain of roles
    // each level has its own provider and mutex, so the nested Retrieve does not lock the mutex
    // its caller holds.
    auto cached = std::make_shared<CredentialsProvider>(std::move(source));
    return AssumeRoleCredentials(stsClient(cached), std::move(params));
  }

  base::Result<CredentialsFetcher> ssoCredentials(const std::string& name, const Properties& p) {
    SSOParams params;
    params.Profile = name;
    params.SessionName = PropertyValue(p, "sso_session");
    params.AccountID = PropertyValue(p, "sso_account_id");
    params.RoleName = PropertyValue(p, "sso_role_name");
    params.StartURL = PropertyValue(p, "sso_start_url");
    params.Region = PropertyValue(p, "sso_region");
    if (!params.SessionName.empty()) {
      const Properties* session = cfg_.Files.ssoSession(params.SessionName);
      if (session == nullptr) {
        return base::Error(
            fmt::format("failed to find SSO session section, {}", params.SessionName));
      }
      // The pairs hold pointers into params, so the assignment at the end of the loop changes
      // params itself. A value given on one side is enough. If both are given they must be equal:
      // us-east-1 in the profile and eu-west-1 in the session is an error, not an override.
      for (auto [key, field] : {std::pair{"sso_region", &params.Region},
                                std::pair{"sso_start_url", &params.StartURL}}) {
        std::string inSession = PropertyValue(*session, key);
        if (!field->empty() && !inSession.empty() && *field != inSession) {
          return base::Error(fmt::format(
              "{} in profile {} ({}) does not match {} in sso-session {} ({})", key,
              base::quote(name), *field, key, base::quote(params.SessionName), inSession));
        }
        if (!inSession.empty()) *field = inSession;
      }
    }
    // Checked after the session section is merged in, since region and start URL may come from
    // there. All gaps are collected so that one error names them together.
    std::vector<std::string> missing;
    if (params.AccountID.empty()) missing.push_back("sso_account_id");
    if (params.RoleName.empty()) missing.push_back("sso_role_name");
    if (params.Region.empty()) missing.push_back("sso_region");
    if (params.StartURL.empty()) missing.push_back("sso_start_url");
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      return base::Error(fmt::format(
          "profile {} is configured to use SSO but is missing required configuration: {}",
          base::quote(name), list));
    }
    params.CacheDir = EnvValue(cfg_.Env, "HOME") + "/.aws/sso/cache";

    ServiceClient portal;
    portal.HTTP = http_;
    portal.Retry = cfg_.Retry;
    portal.Quota = std::make_shared<RetryQuota>();
    // The copy shares the HTTP client and retry settings. It then gets a quota of its own, because
    // the copied pointer would let token renewals and portal calls draw on the same one.
    ServiceClient oidc = portal;
    oidc.Quota = std::make_shared<RetryQuota>();
    portal.Endpoint = ssoEndpoint(params.Region, "SSO", "sso", "portal.sso", "awsssoportal");
    oidc.Endpoint = ssoEndpoint(params.Region, "SSO_OIDC", "sso_oidc", "oidc", "sso-oauth");
    return SSOCredentials(std::move(portal), std::move(oidc), std::move(params));
  }

  // The regional endpoint of an IAM Identity Center service (the portal, the OIDC service), or
  // the endpoint the operator configured for it (envSuffix: AWS_ENDPOINT_URL_<envSuffix>;
  // serviceKey: its block in a services section).
  base::Result<Endpoint> ssoEndpoint(const std::string& region, std::string_view envSuffix,
                                     const std::string& serviceKey, std::string_view hostPrefix,
                                     std::string signingName) {
    Endpoint e{"", region, std::move(signingName), false};
    if (!cfg_.IgnoreConfiguredEndpointURLs) {
      // The first URL found wins: the service's own variable, the services section,
      // AWS_ENDPOINT_URL, then the profile's endpoint_url. If just AWS_ENDPOINT_URL_SSO and
      // AWS_ENDPOINT_URL are set, the portal takes the former and the OIDC service the latter.
      std::string url = EnvValue(cfg_.Env, fmt::format("AWS_ENDPOINT_URL_{}", envSuffix));
      if (url.empty()) {
        // Read from the selected profile, even when the SSO settings belong to a source profile
        // further down the chain.
        if (std::string section = PropertyValue(cfg_.ProfileProperties, "services");
            !section.empty()) {
          if (const Properties* services = cfg_.Files.services(section)) {
            if (auto block = services->find(serviceKey); block != services->end()) {
              if (auto it = block->second.SubProperties.find("endpoint_url");
                  it != block->second.SubProperties.end()) {
                url = it->second;
              }
            }
          }
        }
      }
      if (url.empty()) url = EnvValue(cfg_.Env, "AWS_ENDPOINT_URL");
      if (url.empty()) url = PropertyValue(cfg_.ProfileProperties, "endpoint_url");
      if (!url.empty()) {
        // A configured URL is taken as it stands; the region check and the built host name below
        // do not apply to it.
        e.URL = url;
        e.Configured = true;
        return e;
      }
    }
    // The same host-name check as for every other endpoint.
    if (auto sts = DefaultEndpoint(Service::STS, region); !sts) return sts.error();
    // The China partition has a domain of its own: cn-north-1 gets the .cn suffix, eu-west-1 the
    // common one.
    std::string_view suffix =
        PartitionForRegion(region) == "aws-cn" ? "amazonaws.com.cn" : "amazonaws.com";
    e.URL = fmt::format("https://{}.{}.{}", hostPrefix, region, suffix);
    return e;
  }

  CredentialsFetcher imds(const Properties& props) {
    // Just the word true counts, in any letter case; a value of 1 leaves the metadata service in
    // use.
    if (isTrue(EnvValue(cfg_.Env, "AWS_EC2_METADATA_DISABLED"))) {
      return failing(base::Error(
          "access disabled to EC2 IMDS via client option, or \"AWS_EC2_METADATA_DISABLED\" "
          "environment variable"));
    }
    // An explicit endpoint beats the mode, and for both the environment beats the profile. The
    // mode is read just when no endpoint is given, and any value but IPv6 means the IPv4 address.
    // props is the profile being resolved, which may be a source profile.
    std::string endpoint = EnvValue(cfg_.Env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = PropertyValue(props, "ec2_metadata_service_endpoint");
    if (endpoint.empty()) {
      std::string mode = EnvValue(cfg_.Env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
      if (mode.empty()) mode = PropertyValue(props, "ec2_metadata_service_endpoint_mode");
      endpoint = strcasecmp(mode.c_str(), "IPv6") == 0 ? "http://[fd00:ec2::254]"
                                                       : "http://169.254.169.254";
    }
    return IMDSCredentials(localHTTP(), endpoint);
  }

  // creds may be null, for the unsigned web identity call; assumeRole passes the provider whose
  // credentials sign the request.
  ServiceClient stsClient(std::shared_ptr<CredentialsProvider> creds) {
    ServiceClient sts;
    sts.Service = Service::STS;
    sts.Endpoint = ResolveEndpoint(cfg_, Service::STS);
    sts.HTTP = http_;
    sts.Credentials = std::move(creds);
    sts.Retry = cfg_.Retry;
    sts.Quota = std::make_shared<RetryQuota>();
    return sts;
  }

  // The instance metadata and container endpoints are on this host or its link: never through a
  // proxy, and quick to give up on when they are not there.
  std::shared_ptr<const base::http::Client> localHTTP() {
    // Created at first need and then shared by the container and metadata fetchers, which keep it
    // alive through their own pointers.
    if (!local_) {
      base::http::ClientOptions opts;
      opts.proxy = "";
      opts.connectTimeout = std::chrono::seconds(1);
      local_ = std::make_shared<const base::http::Client>(opts);
    }
    return local_;
  }

  // A copy, because resolution waits for the first Retrieve, when the caller's Config may be gone.
  Config cfg_;
  std::shared_ptr<const base::http::Client> http_;
  std::shared_ptr<const base::http::Client> local_;
  bool profileFromOption_;
  std::set<std::string> visited_;
};

}  // namespace

// Follows the branches of ChainResolver::fromProfile in their order, reading only which of them
// end in the environment; a chain the resolver refuses (a loop, a missing source profile, two
// kinds of source) makes no Terraform run, so what it yields here does not matter.
EnvironmentSources ProfileEnvironmentSources(const SharedConfig& files,
                                             const std::string& profile) {
  EnvironmentSources used;
  std::set<std::string> visited;
  std::string name = profile;
  // The continue below still runs top = false, so top holds for the selected profile alone.
  for (bool top = true;; top = false) {
    const Properties* props = files.profile(name);
    if (props == nullptr || visited.contains(name)) return used;
    // Stands before the source_profile step, as in fromProfile: keys in a source profile end the
    // chain, while in the selected profile its source_profile goes first.
    if (!top && hasKeys(*props)) return used;
    visited.insert(name);
    if (std::string source = PropertyValue(*props, "source_profile"); !source.empty()) {
      name = source;
      continue;
    }
    if (hasKeys(*props)) return used;
    if (std::string source = PropertyValue(*props, "credential_source"); !source.empty()) {
      used.keys = source == "Environment";
      used.container = source == "EcsContainer";
      return used;
    }
    bool ownSource = !PropertyValue(*props, "web_identity_token_file").empty() || hasSSO(*props) ||
                     !PropertyValue(*props, "credential_process").empty();
    // A selected profile with nothing but a role_arn gives true, since the chain then asks the
    // container for the credentials to assume it with. The same profile reached through
    // source_profile gives false, because the chain ends in an error there.
    used.container = top && !ownSource;
    return used;
  }
}

std::shared_ptr<CredentialsProvider> NewCredentialsProvider(
    const Config& cfg, std::shared_ptr<const base::http::Client> httpClient,
    bool profileFromOption) {
  // The lambda goes into a std::function, which may be copied; the shared pointers let all copies
  // use one resolver and one resolved chain.
  auto resolver = std::make_shared<ChainResolver>(cfg, std::move(httpClient), profileFromOption);
  auto resolved = std::make_shared<std::optional<CredentialsFetcher>>();
  // The provider calls this under its lock, so the chain is resolved once, by one caller.
  return std::make_shared<CredentialsProvider>(
      [resolver, resolved](const base::Context& ctx) -> base::Result<Credentials> {
        if (!*resolved) {
          auto f = resolver->resolve();
          // resolved stays empty here, so the next Retrieve resolves again.
          if (!f) return f.error();
          *resolved = std::move(*f);
        }
        // The first dereference reaches the optional, the second the fetcher, which runs at each
        // call while the resolution above is kept.
        return (**resolved)(ctx);
      });
}

}  // namespace qvex::aws
