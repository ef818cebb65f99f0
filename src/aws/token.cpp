// The EKS bearer token.
#include "aws/token.h"

#include <fmt/format.h>

#include "aws/protocol.h"
#include "aws/sigv4.h"
#include "base/base64.h"

namespace qvex::aws {

namespace {

constexpr std::string_view kClusterIDHeader = "x-k8s-aws-id";
// The API server accepts tokens up to 15 minutes old; the URL itself says 60 seconds, as the
// published clients do.
constexpr std::chrono::seconds kPresignExpiry{60};

base::Error requestError(const base::Error& inner) {
  return base::wrap("failed to generate HTTP request", inner);
}

}  // namespace

base::Result<std::string> presignEKSToken(const ServiceClient& sts, const Credentials& credentials,
                                          const std::string& clusterName,
                                          std::chrono::system_clock::time_point now) {
  if (!sts.Endpoint) return requestError(sts.Endpoint.error());
  auto url = parseEndpointURL(sts.Endpoint->URL);
  if (!url) return requestError(url.error());

  SigningRequest req;
  req.method = "GET";
  req.path = url->basePath + "/";
  req.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
  // Signed, so that a token for one cluster cannot be replayed against another.
  req.headers = {{"Host", url->host}, {std::string(kClusterIDHeader), clusterName}};

  SigningOptions opts;
  opts.region = sts.Endpoint->SigningRegion;
  opts.service = sts.Endpoint->SigningName;
  opts.time = now;
  opts.expires = kPresignExpiry;
  presignRequest(req, credentials, opts);

  std::string presigned =
      fmt::format("{}://{}{}?{}", url->scheme, url->host, req.path, encodeQuery(req.query));
  return std::string(kEKSTokenPrefix) +
         base::encodeBase64(presigned, {base::Base64Alphabet::URL, /*padding=*/false});
}

base::Result<std::string> GetEKSToken(const base::Context& ctx, const Client& client,
                                      const std::string& clusterName) {
  const ServiceClient& sts = client.STS;
  if (!sts.Credentials) return requestError(base::Error("no credentials configured"));
  auto creds = sts.Credentials->Retrieve(ctx);
  if (!creds) {
    return requestError(base::wrapAs(
        "operation error STS: GetCallerIdentity, get identity: get credentials: failed to "
        "refresh cached credentials, " +
            creds.error().message(),
        creds.error()));
  }
  return presignEKSToken(sts, *creds, clusterName, std::chrono::system_clock::now());
}

}  // namespace qvex::aws
