// Credentials of assumed roles: STS AssumeRole and AssumeRoleWithWebIdentity.
#include <fmt/format.h>

#include <pugixml.hpp>

#include "aws/credential_sources.h"
#include "aws/protocol.h"
#include "base/files.h"

namespace qvex::aws {

namespace {

// Turns STS answers into temporary credentials for two ways of assuming a role. Each factory
// returns a fetcher that owns its client and settings; a fetch builds the query, sends it through
// callQuery and hands the XML to ParseSTSCredentials. Nothing is cached between fetches, so each
// one asks STS again. When no session name is configured, one is made from the clock at fetch
// time.
std::string generatedSessionName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("qvex-setup-{}", ns.count());
}

}  // namespace

base::Result<Credentials> ParseSTSCredentials(const std::string& xml, std::string_view resultName,
                                              std::string source) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return base::Error("failed to decode the STS answer: not XML");
  }
  // Lookups on a missing pugixml node give another null node, whose text is "". An absent result
  // or Credentials element therefore needs no test here; it shows up as the empty keys rejected
  // below.
  pugi::xml_node creds =
      doc.first_child().child(std::string(resultName).c_str()).child("Credentials");
  Credentials c;
  c.AccessKeyID = creds.child("AccessKeyId").text().as_string();
  c.SecretAccessKey = creds.child("SecretAccessKey").text().as_string();
  c.SessionToken = creds.child("SessionToken").text().as_string();
  c.Source = std::move(source);
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return base::Error("failed to decode the STS answer: no credentials in it");
  }
  // An answer without an Expiration is accepted and leaves Expires as constructed; one that is
  // present but unreadable fails the parse.
  if (std::string exp = creds.child("Expiration").text().as_string(); !exp.empty()) {
    c.Expires = ParseAWSTime(exp);
    if (!c.Expires) return base::Error("failed to decode the STS answer: invalid Expiration");
  }
  return c;
}

CredentialsFetcher AssumeRoleCredentials(ServiceClient sts, AssumeRoleParams params) {
  return [sts = std::move(sts),
          params = std::move(params)](const base::Context& ctx) -> base::Result<Credentials> {
    // Built inside the fetcher, so a generated session name is new at each fetch while a
    // configured one stays the same.
    QueryParams q = {{"RoleArn", params.RoleARN},
                     {"RoleSessionName", params.RoleSessionName.empty() ? generatedSessionName()
                                                                        : params.RoleSessionName}};
    // The SDKs ask for 15 minutes unless the profile says otherwise.
    q.emplace_back("DurationSeconds", std::to_string(params.DurationSeconds.value_or(900)));
    // Optional settings are left out when empty rather than sent as empty parameters.
    if (!params.ExternalID.empty()) q.emplace_back("ExternalId", params.ExternalID);
    if (!params.SourceIdentity.empty()) q.emplace_back("SourceIdentity", params.SourceIdentity);
    auto xml = callQuery(ctx, sts, "AssumeRole", q);
    if (!xml)
      return base::wrapAs("failed to retrieve credentials, " + xml.error().message(), xml.error());
    auto c = ParseSTSCredentials(*xml, "AssumeRoleResult", "AssumeRoleProvider");
    if (!c)
      return base::wrapAs("failed to retrieve credentials, " + c.error().message(), c.error());
    return c;
  };
}

// The client comes by value, so dropping its credentials here leaves the caller's client as it
// was.
CredentialsFetcher WebIdentityCredentials(ServiceClient sts, std::string tokenFile,
                                          std::string roleARN, std::string roleSessionName) {
  // The call is authenticated by the token alone.
  sts.Credentials = nullptr;
  return [sts = std::move(sts), tokenFile = std::move(tokenFile), roleARN = std::move(roleARN),
          roleSessionName =
              std::move(roleSessionName)](const base::Context& ctx) -> base::Result<Credentials> {
    // Checked at fetch time because building the fetcher has no way to report an error; it also
    // comes before the token file is touched.
    if (roleARN.empty()) {
      return base::Error(
          "failed to retrieve credentials, role ARN is not set for the web identity "
          "token file");
    }
    // Read at every fetch: the platform rotates the token in place.
    auto token = base::readFile(tokenFile);
    if (!token) {
      return base::wrapAs(
          "failed to retrieve credentials, failed to read web identity token file, " +
              token.error().message(),
          token.error());
    }
    // No DurationSeconds is sent, so STS applies its own default lifetime.
    QueryParams q = {
        {"RoleArn", roleARN},
        {"RoleSessionName", roleSessionName.empty() ? generatedSessionName() : roleSessionName},
        {"WebIdentityToken", *token}};
    auto xml = callQuery(ctx, sts, "AssumeRoleWithWebIdentity", q);
    if (!xml)
      return base::wrapAs("failed to retrieve credentials, " + xml.error().message(), xml.error());
    auto c = ParseSTSCredentials(*xml, "AssumeRoleWithWebIdentityResult", "WebIdentityCredentials");
    if (!c)
      return base::wrapAs("failed to retrieve credentials, " + c.error().message(), c.error());
    return c;
  };
}

}  // namespace qvex::aws
