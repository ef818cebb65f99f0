// The Kubernetes client built from a kubeconfig: its cluster, its credentials (a client
// certificate checked against its key before the first request) and its connection settings.
#include "k8s/client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "base/files.h"
#include "base/strings.h"

namespace qvex::k8s {

// External linkage comes from the extern declaration in the header; a const at namespace scope
// would otherwise be private to this file.
const base::Error ErrMissingConfigMapMapRoles(
    R"(missing "mapRoles" definition in "aws-auth" ConfigMap)");

namespace {

using base::Error;
using base::Result;

// unique_ptr calls its deleter only for a non-null pointer, so a failed OpenSSL call that returned
// null leaves nothing to free here or in the two deleters below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The BIO reads straight from data without copying it, so the string must outlive the returned
// pointer and stay unchanged meanwhile; a temporary must not be passed.
BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses encrypted keys instead of letting OpenSSL prompt for a passphrase on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Each read continues where the last one stopped, and the first that yields no certificate ends
// the count: two certificates followed by the end of the text give 2, text without any gives 0.
int countCertificates(const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  int n = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) ++n;
  ERR_clear_error();  // the read that ends the loop leaves an error behind
  return n;
}

// Only the first certificate of certPEM is read and compared, so in a chain the client's own
// certificate must come before the intermediates.
Result<void> checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  BioPtr certBio = memoryBio(certPEM);
  X509Ptr cert{PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)};
  BioPtr keyBio = memoryBio(keyPEM);
  PKeyPtr key{PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)};
  // The two null tests come first because X509_check_private_key needs both objects.
  bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // A failed read or a mismatch leaves entries in the thread's OpenSSL error queue, where a later
  // TLS call could take them for its own.
  ERR_clear_error();
  if (!cert) return Error("failed to load client certificate: no PEM certificate found");
  if (!key) {
    return Error("failed to load client key: no unencrypted PEM private key found");
  }
  if (!matches) return Error("failed to load client certificate: private key does not match it");
  return {};
}

// The bytes of a kubeconfig credential given as a file or inline.
Result<std::string> material(const std::string& file, const std::string& data, const char* what) {
  // A file wins over inline data when both are given.
  if (file.empty()) return data;
  auto content = base::readFile(file);
  if (!content) return base::wrap(std::string("failed to read ") + what, content.error());
  return content;
}

}  // namespace

// Contradictory settings are refused before any file is read. The pause member stays empty, which
// selects the default sleep.
Result<Client> newClient(const RestConfig& config) {
  Client c;
  c.config = config;
  const TLSConfig& tls = config.tls;
  if (tls.insecure && (!tls.caFile.empty() || !tls.caData.empty())) {
    return Error("cluster " + base::quote(config.clusterName) +
                 " sets insecure-skip-tls-verify together with a certificate authority; "
                 "remove one of them");
  }
  if (config.exec && config.exec->apiVersion != "client.authentication.k8s.io/v1" &&
      config.exec->apiVersion != "client.authentication.k8s.io/v1beta1") {
    return Error("exec plugin of user " + base::quote(config.userName) +
                 ": unsupported apiVersion " + base::quote(config.exec->apiVersion) +
                 " (client.authentication.k8s.io/v1 or v1beta1)");
  }

  auto ca = material(tls.caFile, tls.caData, "certificate-authority");
  if (!ca) return ca.error();
  // Empty text means that no authority was configured and is accepted; any other text must hold at
  // least one certificate.
  if (!ca->empty() && countCertificates(*ca) == 0) {
    return Error("failed to load root certificates: no PEM certificate found");
  }
  c.caPEM = std::move(*ca);

  // A key without a certificate has no use, and kubectl ignores it too.
  if (!tls.certFile.empty() || !tls.certData.empty()) {
    auto cert = material(tls.certFile, tls.certData, "client-certificate");
    if (!cert) return cert.error();
    // With a certificate but no key configured, this yields empty text, and checkKeyPair then
    // reports the missing private key.
    auto key = material(tls.keyFile, tls.keyData, "client-key");
    if (!key) return key.error();
    if (auto r = checkKeyPair(*cert, *key); !r) return r.error();
    c.certPEM = std::move(*cert);
    c.keyPEM = std::move(*key);
  }
  // Built last, since it takes the PEM members filled above. Copies of the Client share this one
  // RestClient.
  c.rest = std::make_shared<const RestClient>(c.config, c.caPEM, c.certPEM, c.keyPEM);
  return c;
}

Result<Client> InitClient(const std::string& kubeconfigPath) {
  auto config = resolveRestConfig(kubeconfigPath);
  if (!config) return base::wrap("failed to build config from flags", config.error());
  auto built = newClient(*config);
  if (!built) return base::wrap("failed to create new kube config", built.error());
  return built;
}

}  // namespace qvex::k8s
