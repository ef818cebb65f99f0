// Hashes and MACs (OpenSSL): SHA-1 and SHA-256 digests, HMAC-SHA1 and HMAC-SHA256, lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace qvex::base {

// Raw digest bytes.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string HMACSHA1(std::string_view key, std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);

// Lower-case hex of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace qvex::base
