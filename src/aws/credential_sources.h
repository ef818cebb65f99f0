// The sources of the credential chain, each a fetcher for CredentialsProvider. The chain
// (NewCredentialsProvider) picks and combines them; they are offered here for the chain and for
// tests that exercise one source alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/config.h"
#include "aws/credentials.h"
#include "aws/session.h"
#include "base/http.h"

namespace qvex::aws {

// Timestamps of AWS answers and files: RFC 3339 / ISO 8601 in UTC or with an offset, with or
// without fractional seconds ("2024-03-05T17:42:09Z", "2024-03-05T17:42:09.123+00:00").
std::optional<std::chrono::system_clock::time_point> ParseAWSTime(std::string_view s);

// Fixed keys (environment, shared files).
CredentialsFetcher StaticCredentials(Credentials creds);

// The credential_process of a profile: the command runs through /bin/sh, its standard output is
// the JSON document of version 1. Neither the command's output nor its arguments appear in
// errors.
CredentialsFetcher ProcessCredentials(std::string command);

// The document a credential_process prints; errors describe it, never quote it (it holds
// secrets).
base::Result<Credentials> ParseProcessCredentials(std::string_view output);

// The <Credentials> element of an STS AssumeRole* answer; resultName is the answer's result
// element ("AssumeRoleResult"), source becomes the credentials' Source.
base::Result<Credentials> ParseSTSCredentials(const std::string& xml, std::string_view resultName,
                                              std::string source);

struct AssumeRoleParams {
  std::string RoleARN;
  std::string RoleSessionName;  // empty: a generated one
  std::string ExternalID;
  std::optional<int> DurationSeconds;
  std::string SourceIdentity;
};

// STS AssumeRole, signed with the source credentials sts carries.
CredentialsFetcher AssumeRoleCredentials(ServiceClient sts, AssumeRoleParams params);

// STS AssumeRoleWithWebIdentity (unsigned) with the token read from tokenFile at every fetch.
CredentialsFetcher WebIdentityCredentials(ServiceClient sts, std::string tokenFile,
                                          std::string roleARN, std::string roleSessionName);

struct SSOParams {
  std::string Profile;      // the profile the settings come from, for the hints in errors
  std::string SessionName;  // sso_session; empty for the legacy settings
  std::string StartURL;
  std::string Region;
  std::string AccountID;
  std::string RoleName;
  std::string CacheDir;  // ~/.aws/sso/cache
};

// IAM Identity Center: the token cached by "aws sso login", then GetRoleCredentials on the SSO
// portal that portal (whose Endpoint is the portal's) points to. A session token (sso_session
// settings) close to its expiry is renewed first through the OIDC service of oidc, with the
// refresh token of the cache, and the cache file is updated, as the AWS CLI does.
CredentialsFetcher SSOCredentials(ServiceClient portal, ServiceClient oidc, SSOParams params);

// Container credentials from an endpoint URL (already validated) with the authorization token of
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN.
CredentialsFetcher ContainerCredentials(std::shared_ptr<const base::http::Client> http,
                                        std::string url, Environment env);

// The container endpoint the environment names: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on
// 169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI when it is https or points to a loopback
// address or the ECS/EKS container credential addresses. None when neither is set.
std::optional<base::Result<std::string>> ContainerCredentialsURL(const Environment& env);

// The EC2 instance metadata service (IMDSv2, IMDSv1 only where the token API is refused) at
// endpoint ("http://169.254.169.254" by default). Each request is bounded by a short timeout.
CredentialsFetcher IMDSCredentials(std::shared_ptr<const base::http::Client> http,
                                   std::string endpoint);

}  // namespace qvex::aws
