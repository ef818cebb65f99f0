/*
 * Exercises InitClient against kubeconfig files on disk: a stored token fixture, and files written
 * to a temporary directory where TLS material is needed. Certificates and keys are generated in
 * memory by selfSigned, then put into the kubeconfig either as file names or as base64 text, and
 * the loaded PEM is compared with the generated text. Failures are checked by their exact message,
 * whose prefix differs between a file that cannot be found and settings that cannot be used.
 */
#include "k8s/client.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/files.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace qvex::k8s {
namespace {

const std::string kFixtures = ::qvex::testing::SourceDir() + "/tests/data/k8s/kubeconfig";

using ::qvex::testing::TempDir;

// Both members hold PEM text; key is encrypted PKCS#8 when selfSigned was given a passphrase,
// which is how the refusal test gets a locked key.
struct Pem {
  std::string cert;
  std::string key;
};

// A fresh self-signed certificate and its key; encrypted with passphrase when one is given.
Pem selfSigned(const char* commonName, const char* passphrase = nullptr) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Validity runs from now for 3600 seconds; the certificate is made during the run, so none can
  // expire in the source tree.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  // name points into the certificate, so the entry lands there directly. The length -1 means a
  // NUL-terminated string, and the position -1 appends.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it.
  X509_sign(x.get(), key.get(), EVP_sha256());

  // Runs one PEM writer on a memory BIO and copies the bytes out by length, since the buffer
  // belongs to the BIO and goes away with it.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  Pem out;
  out.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); });
  out.key = pem([&](BIO* b) {
    if (passphrase == nullptr) {
      PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      // With no callback and no explicit key bytes, OpenSSL takes the last argument as a
      // NUL-terminated passphrase.
      PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                    const_cast<char*>(passphrase));
    }
  });
  return out;
}

std::string b64(const std::string& s) { return base::encodeBase64(s); }

// A kubeconfig of one context "x" with the given cluster and user bodies (flow mappings).
std::string kubeconfig(const std::string& cluster, const std::string& user) {
  // Both bodies are spliced in as written: cluster follows the server entry, so a non-empty one
  // must start with a comma, while user opens its mapping and must not. For example, ",
  // certificate-authority: ca.crt" gives {server: ..., certificate-authority: ca.crt}.
  return "clusters: [{name: c, cluster: {server: \"https://127.0.0.1:6443\"" + cluster +
         "}}]\nusers: [{name: u, user: {" + user +
         "}}]\ncontexts: [{name: x, context: {cluster: c, user: u}}]\ncurrent-context: x\n";
}

TEST(InitClient, EachCallBuildsAClientOfItsOwnKubeconfig) {
  auto first = InitClient(kFixtures + "/token.yaml");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->config.host, "https://10.20.0.1:6443");
  EXPECT_EQ(first->config.bearerToken, "token-s3cret");

  // A second cluster with its TLS material in files beside the kubeconfig.
  TempDir dir;
  Pem ca = selfSigned("cluster CA");
  Pem client = selfSigned("operator");
  dir.write("ca.crt", ca.cert);
  dir.write("client.crt", client.cert);
  dir.write("client.key", client.key);
  // The kubeconfig names bare files, so they load only if resolved against its own directory and
  // not the working directory.
  std::string second =
      dir.write("config", kubeconfig(", certificate-authority: ca.crt",
                                     "client-certificate: client.crt, client-key: client.key"));
  auto current = InitClient(second);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->config.host, "https://127.0.0.1:6443");
  EXPECT_EQ(current->config.kubeconfigPath, second);
  EXPECT_EQ(current->caPEM, ca.cert);
  EXPECT_EQ(current->certPEM, client.cert);
  EXPECT_EQ(current->keyPEM, client.key);
  // The first client is untouched by the second.
  EXPECT_EQ(first->config.host, "https://10.20.0.1:6443");
  EXPECT_NE(first->rest, current->rest);

  auto failed = InitClient(kFixtures + "/absent.yaml");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to build config from flags: stat " + kFixtures +
                                          "/absent.yaml: no such file or directory");
}

TEST(InitClient, TakesInlineTLSMaterialAsIs) {
  TempDir dir;
  Pem ca = selfSigned("cluster CA");
  Pem client = selfSigned("operator");
  auto r = InitClient(
      dir.write("config", kubeconfig(", certificate-authority-data: " + b64(ca.cert),
                                     "client-certificate-data: " + b64(client.cert) +
                                         ", client-key-data: " + b64(client.key) + ", token: t")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->caPEM, ca.cert);
  EXPECT_EQ(r->certPEM, client.cert);
  EXPECT_EQ(r->keyPEM, client.key);
  EXPECT_EQ(r->config.bearerToken, "t");
}

TEST(InitClient, RefusesSettingsAClientCannotUse) {
  Pem ca = selfSigned("cluster CA");
  Pem client = selfSigned("operator");
  // An unrelated pair: its key is well-formed PEM but does not belong to client's certificate, so
  // the match check has to catch it, not the parser.
  Pem other = selfSigned("someone else");
  Pem locked = selfSigned("operator", "passphrase");
  struct Case {
    // message leaves out the prefix common to these cases, which the loop puts in front.
    const char* name;
    std::string cluster, user, message;
  };
  const Case cases[] = {
      {"insecure with a CA",
       ", insecure-skip-tls-verify: true, certificate-authority-data: " + b64(ca.cert), "token: t",
       "cluster \"c\" sets insecure-skip-tls-verify together with a certificate authority; "
       "remove one of them"},
      {"CA that is not PEM", ", certificate-authority-data: " + b64("not a certificate"),
       "token: t", "failed to load root certificates: no PEM certificate found"},
      {"retired exec protocol", "",
       "exec: {apiVersion: client.authentication.k8s.io/v1alpha1, command: aws}",
       "exec plugin of user \"u\": unsupported apiVersion "
       "\"client.authentication.k8s.io/v1alpha1\" (client.authentication.k8s.io/v1 or v1beta1)"},
      {"certificate that is not PEM", "",
       "client-certificate-data: " + b64("garbage") + ", client-key-data: " + b64(client.key),
       "failed to load client certificate: no PEM certificate found"},
      {"key of another certificate", "",
       "client-certificate-data: " + b64(client.cert) + ", client-key-data: " + b64(other.key),
       "failed to load client certificate: private key does not match it"},
      // An encrypted key must fail, not stop the program at a passphrase prompt.
      {"encrypted key", "",
       "client-certificate-data: " + b64(locked.cert) + ", client-key-data: " + b64(locked.key),
       "failed to load client key: no unencrypted PEM private key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = InitClient(dir.write("config", kubeconfig(c.cluster, c.user)));
    // A case that is accepted ends the test here, because r would hold no error to read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to create new kube config: " + c.message);
  }
}

TEST(K8sConstants, MissingMapRolesErrorText) {
  EXPECT_EQ(ErrMissingConfigMapMapRoles.message(),
            "missing \"mapRoles\" definition in \"aws-auth\" ConfigMap");
}

}  // namespace
}  // namespace qvex::k8s
