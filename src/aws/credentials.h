// AWS credentials and the standard credential chain: environment, shared files, credential
// process, assumed roles, web identity, IAM Identity Center, container and instance metadata.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace qvex::aws {

// One set of credentials. SecretAccessKey and SessionToken are secrets: never log them or put
// them into an error text.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When the credentials stop working; none for keys that do not expire.
  std::optional<std::chrono::system_clock::time_point> Expires;
  std::string Source;  // which provider produced them, e.g. "EnvConfigCredentials"
};

// Fetches fresh credentials from one source.
using CredentialsFetcher = std::function<base::Result<Credentials>(const base::Context&)>;

// Credentials from a fetcher, fetched at the first Retrieve, cached, and fetched again shortly
// before they expire. Safe for concurrent use: concurrent callers share one fetch. A failed fetch
// is not cached: the next call tries again.
class CredentialsProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit CredentialsProvider(CredentialsFetcher fetch, Clock now = {});

  base::Result<Credentials> Retrieve(const base::Context& ctx);

 private:
  CredentialsFetcher fetch_;
  Clock now_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::chrono::system_clock::time_point refreshAt_;
};

// How long before their expiry cached credentials are replaced (less for short-lived ones).
inline constexpr std::chrono::minutes kCredentialsRefreshWindow{5};

// The provider of the standard chain for a loaded configuration, in the order of the AWS SDKs: a
// profile given by option (profileFromOption) decides alone; otherwise the environment's keys, then
// the environment's web identity settings, then the selected profile. A profile gives static keys,
// an assumed role (source_profile or credential_source), web identity, IAM Identity Center or a
// credential_process, and when it gives nothing, container credentials and then the EC2 instance
// metadata service are asked. Nothing is read or fetched until the first Retrieve; errors in the
// profile chain (a missing source_profile, a loop) surface there too. httpClient carries the
// calls to STS and the SSO portal.
std::shared_ptr<CredentialsProvider> NewCredentialsProvider(
    const Config& cfg, std::shared_ptr<const base::http::Client> httpClient,
    bool profileFromOption);

// What the credentials of a profile given by option are made from in the environment, as the
// chain above resolves them, following the profile's source_profile links: the access keys for a
// credential_source Environment; the container credentials variables for a credential_source
// EcsContainer, and for a selected profile that names no source of its own (the chain asks the
// container before the instance metadata then). A profile that files do not define names none.
struct EnvironmentSources {
  bool keys = false;
  bool container = false;

  bool operator==(const EnvironmentSources&) const = default;
};
EnvironmentSources ProfileEnvironmentSources(const SharedConfig& files, const std::string& profile);

}  // namespace qvex::aws
