// Hashes and MACs on OpenSSL.
#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace qvex::base {

namespace {

// Wraps OpenSSL's one-shot digest and HMAC calls so that they take string views and return the raw
// bytes in a std::string. The two HMAC functions differ only in the EVP_MD they pass to hmac();
// HexEncode turns such raw bytes into text.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string SHA1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  ::SHA1(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

namespace {

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL produces; len then trims it to the real
  // size, 20 bytes for SHA-1 and 32 for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
         reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

}  // namespace

std::string HMACSHA1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that a byte of 0x80 or more cannot give a negative index: 0xAF yields index 10,
  // then 15, hence "af".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace qvex::base
