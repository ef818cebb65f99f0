// The HTTP layer (libcurl). Being written: requests fail until the implementation lands.
#include "base/http.h"

namespace qvex::base::http {

struct Client::Impl {};

Client::Client(ClientOptions) : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Result<Response> Client::Do(const Context&, const Request&) const {
  return Error("http: not implemented yet");
}

long Client::connectionsOpened() const { return 0; }

std::string Response::header(std::string_view) const { return {}; }

std::string URIEncode(std::string_view s, bool keepSlash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qvex::base::http
