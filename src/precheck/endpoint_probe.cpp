// The API endpoint probe of the precheck: one authenticated GET, the cluster's CA as only root.
#include "precheck/endpoint_probe.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "aws/token.h"
#include "base/base64.h"
#include "base/http.h"
#include "base/strings.h"

namespace qvex::precheck {

namespace {

// Every failure reports the endpoint as not reachable (connStatus true): a Partial<bool> built
// without its value would say false, so failures are built only here.
base::Partial<bool> failed(std::string message) {
  return {.value = true, .error = base::Error(std::move(message))};
}

// The probe's errors are only shown, never recognised: the inner error is embedded as text.
base::Partial<bool> failed(std::string_view context, const base::Error& inner) {
  return {.value = true, .error = base::embed(context, inner)};
}

// One block as PEM_read_bio hands it over; OpenSSL allocated every part.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The certificates found in pem, written back as PEM text. Every block is looked at on its own:
// junk around them, other block types (keys must never become trust anchors) and certificate
// blocks that do not parse are skipped, so one broken block does not hide the good ones after it.
// Empty when there is no usable certificate.
std::string certificatesOnly(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                               &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return "";
  for (;;) {
    PemBlock block;
    if (PEM_read_bio(in.get(), &block.name, &block.header, &block.data, &block.len) != 1) break;
    if (std::string_view(block.name) != "CERTIFICATE" || block.header[0] != '\0') continue;
    const unsigned char* p = block.data;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, block.len), &X509_free);
    if (!cert || p != block.data + block.len) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return "";
  }
  ERR_clear_error();  // the end of the input (and any skipped block) reads as an error on the queue
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, std::size_t(n)) : std::string();
}

}  // namespace

base::Partial<bool> clusterEndpointReachabilityCheck(const base::Context& ctx,
                                                     const aws::Cluster& cluster,
                                                     const std::string& clusterName,
                                                     const install::EKSTokenSource& getToken,
                                                     std::chrono::nanoseconds requestTimeout) {
  if (!cluster.CertificateAuthority || cluster.CertificateAuthority->Data.empty() ||
      cluster.Endpoint.empty()) {
    return failed("unexpected EKS cluster config (or required fields) is nil");
  }
  auto pem = base::decodeBase64(cluster.CertificateAuthority->Data);
  if (!pem) return failed("failed to base64 decode the certificate", pem.error());
  std::string roots = certificatesOnly(*pem);
  if (roots.empty()) return failed("failed to append cluster certificate to cert pool");

  auto token = getToken(ctx, clusterName);
  if (!token) {
    return failed("failed to get token for accessing EKS cluster " + base::quote(clusterName),
                  token.error());
  }

  const std::string& endpoint = cluster.Endpoint;
  if (endpoint.find("://") == std::string::npos ||
      endpoint.find_first_of(" \t\r\n") != std::string::npos) {
    return failed(fmt::format("failed to create HTTP request object for endpoint {}: invalid URL",
                              base::quote(endpoint)));
  }

  base::http::ClientOptions options;
  options.tls.caPEM = roots;
  options.proxy = "";  // straight to the endpoint, whatever the environment says
  base::http::Client client(options);
  base::http::Request request;
  request.url = endpoint;
  request.headers.emplace_back("Authorization", "Bearer " + *token);

  auto bounded = requestTimeout > std::chrono::nanoseconds::zero()
                     ? ctx.withTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(
                           requestTimeout))
                     : ctx.withCancel();
  auto response = client.Do(bounded, request);
  bounded.cancel();
  if (!response) {
    return failed("failed to do HTTP GET request to " + base::quote(endpoint), response.error());
  }
  return {.value = response->status >= 400, .error = std::nullopt};
}

}  // namespace qvex::precheck
