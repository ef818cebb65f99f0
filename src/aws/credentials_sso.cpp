// IAM Identity Center (SSO) credentials: the token cached by "aws sso login", exchanged for role
// credentials on the SSO portal.
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "aws/credential_sources.h"
#include "aws/protocol.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

template <class JSON>
std::string stringMember(const JSON& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

std::string loginHint(const SSOParams& p) {
  return fmt::format("run \"aws sso login --profile {}\" to sign in",
                     base::bareOrQuoted(p.Profile));
}

// Renew a session token this long before it expires.
constexpr std::chrono::minutes kTokenRefreshWindow{5};

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Renews the access token of a cached session with its refresh token (OIDC CreateToken) and
// writes the renewed token back into the cache, keeping the file's other members and its mode.
base::Result<std::string> refreshSessionToken(const base::Context& ctx, const ServiceClient& oidc,
                                              const std::string& file, nlohmann::ordered_json doc) {
  std::string clientID = stringMember(doc, "clientId");
  std::string clientSecret = stringMember(doc, "clientSecret");
  std::string refreshToken = stringMember(doc, "refreshToken");
  if (clientID.empty() || clientSecret.empty() || refreshToken.empty()) {
    return base::Error("cached SSO token is expired, or not present, and cannot be refreshed");
  }
  if (auto regExp = ParseAWSTime(stringMember(doc, "registrationExpiresAt"));
      regExp && *regExp <= std::chrono::system_clock::now()) {
    return base::Error("the SSO client registration of the cached token has expired");
  }
  auto answer = callRESTJSONAs(ctx, oidc, "SSO OIDC", "CreateToken", "POST", "/token", {}, {},
                               nlohmann::json{{"clientId", clientID},
                                              {"clientSecret", clientSecret},
                                              {"grantType", "refresh_token"},
                                              {"refreshToken", refreshToken}});
  if (!answer) return answer.error();
  std::string accessToken =
      answer->is_object() ? stringMember(*answer, "accessToken") : std::string();
  auto expiresIn = answer->is_object() ? answer->find("expiresIn") : answer->end();
  if (accessToken.empty() || expiresIn == answer->end() || !expiresIn->is_number_integer()) {
    return base::Error("operation error SSO OIDC: CreateToken, no token in the answer");
  }
  doc["accessToken"] = accessToken;
  doc["expiresAt"] =
      rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(expiresIn->get<long long>()));
  if (std::string renewed = stringMember(*answer, "refreshToken"); !renewed.empty()) {
    doc["refreshToken"] = renewed;
  }
  // The renewed token is used even if the cache cannot be written: the next run renews again.
  (void)base::writeFileAtomic(file, doc.dump(), {.mode = 0600, .keepExistingMode = true});
  return accessToken;
}

}  // namespace

CredentialsFetcher SSOCredentials(ServiceClient portal, ServiceClient oidc, SSOParams params) {
  // The bearer token authenticates the call; it is never signed. Nor is the token renewal.
  portal.Credentials = nullptr;
  oidc.Credentials = nullptr;
  return [portal = std::move(portal), oidc = std::move(oidc),
          params = std::move(params)](const base::Context& ctx) -> base::Result<Credentials> {
    // The cache file is named after the session, or after the start URL for the legacy settings.
    std::string key = params.SessionName.empty() ? params.StartURL : params.SessionName;
    std::string file = fmt::format("{}/{}.json", params.CacheDir, base::HexEncode(base::SHA1(key)));
    auto text = base::readFile(file);
    if (!text) {
      return base::wrapAs(
          fmt::format("failed to read cached SSO token for profile {}: {}; {}",
                      base::quote(params.Profile), text.error().message(), loginHint(params)),
          text.error());
    }
    nlohmann::ordered_json doc =
        nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    std::string token, expiresAt;
    if (doc.is_object()) {
      token = stringMember(doc, "accessToken");
      expiresAt = stringMember(doc, "expiresAt");
    }
    if (token.empty()) {
      return base::Error(
          fmt::format("cached SSO token {} for profile {} is invalid: no access "
                      "token in it; {}",
                      base::bareOrQuoted(file), base::quote(params.Profile), loginHint(params)));
    }
    auto expires = ParseAWSTime(expiresAt);
    auto now = std::chrono::system_clock::now();
    bool expired = !expires || *expires <= now;
    // Only the session form keeps what a renewal needs (the client registration and a refresh
    // token); a legacy token lives until it expires.
    bool renewable = !params.SessionName.empty() && !stringMember(doc, "refreshToken").empty() &&
                     !stringMember(doc, "clientId").empty() &&
                     !stringMember(doc, "clientSecret").empty();
    if (renewable && (expired || *expires - now < kTokenRefreshWindow)) {
      auto renewed = refreshSessionToken(ctx, oidc, file, doc);
      if (renewed) {
        token = *renewed;
        expired = false;
      } else if (expired) {
        return base::wrapAs(
            fmt::format("the SSO session for profile {} has expired and could "
                        "not be renewed: {}; {}",
                        base::quote(params.Profile), renewed.error().message(), loginHint(params)),
            renewed.error());
      }
    }
    if (expired) {
      return base::Error(fmt::format("the SSO session for profile {} has expired or is invalid; {}",
                                     base::quote(params.Profile), loginHint(params)));
    }

    auto answer =
        callRESTJSONAs(ctx, portal, "SSO", "GetRoleCredentials", "GET", "/federation/credentials",
                       {{"account_id", params.AccountID}, {"role_name", params.RoleName}},
                       {{"x-amz-sso_bearer_token", token}});
    if (!answer) {
      if (isErrorCode(answer.error(), "UnauthorizedException")) {
        return base::wrapAs(fmt::format("{}; {}", answer.error().message(), loginHint(params)),
                            answer.error());
      }
      return answer.error();
    }
    Credentials c;
    c.Source = "SSOProvider";
    auto found = answer->is_object() ? answer->find("roleCredentials") : answer->end();
    if (found != answer->end() && found->is_object()) {
      const nlohmann::json& rc = *found;
      c.AccessKeyID = stringMember(rc, "accessKeyId");
      c.SecretAccessKey = stringMember(rc, "secretAccessKey");
      c.SessionToken = stringMember(rc, "sessionToken");
      if (auto it = rc.find("expiration"); it != rc.end() && it->is_number()) {
        c.Expires =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(it->get<long long>()));
      }
    }
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
      return base::Error(
          "operation error SSO: GetRoleCredentials, no role credentials in the "
          "answer");
    }
    return c;
  };
}

}  // namespace qvex::aws
