// IAM Identity Center (SSO) credentials: the token cached by "aws sso login", exchanged for role
// credentials on the SSO portal.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "aws/credential_sources.h"
#include "aws/protocol.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/strings.h"

namespace qvex::aws {

namespace {

std::string stringMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string loginHint(const SSOParams& p) {
  return fmt::format("run \"aws sso login --profile {}\" to sign in", p.Profile);
}

}  // namespace

CredentialsFetcher SSOCredentials(ServiceClient portal, SSOParams params) {
  // The bearer token authenticates the call; it is never signed.
  portal.Credentials = nullptr;
  return [portal = std::move(portal),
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
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    std::string token, expiresAt;
    if (doc.is_object()) {
      token = stringMember(doc, "accessToken");
      expiresAt = stringMember(doc, "expiresAt");
    }
    if (token.empty()) {
      return base::Error(
          fmt::format("cached SSO token {} for profile {} is invalid: no access "
                      "token in it; {}",
                      file, base::quote(params.Profile), loginHint(params)));
    }
    auto expires = ParseAWSTime(expiresAt);
    if (!expires || *expires <= std::chrono::system_clock::now()) {
      return base::Error(fmt::format("the SSO session for profile {} has expired or is invalid; {}",
                                     base::quote(params.Profile), loginHint(params)));
    }

    auto answer =
        CallRESTJSONAs(ctx, portal, "SSO", "GetRoleCredentials", "GET", "/federation/credentials",
                       {{"account_id", params.AccountID}, {"role_name", params.RoleName}},
                       {{"x-amz-sso_bearer_token", token}});
    if (!answer) {
      if (IsErrorCode(answer.error(), "UnauthorizedException")) {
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
