// SigV4 canonicalisation of arbitrary requests: line 1 the method, line 2 the path, then
// "name=value" query parameters up to an empty line, then "Name: value" headers, then the body.
#include "aws/sigv4.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&]() {
    auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return std::string(l);
  };
  qvex::aws::SigningRequest req;
  req.method = line();
  req.path = line();
  for (std::string l = line(); !l.empty(); l = line()) {
    auto eq = l.find('=');
    req.query.emplace_back(l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1));
  }
  for (std::string l = line(); !l.empty(); l = line()) {
    auto colon = l.find(':');
    req.headers.emplace_back(l.substr(0, colon),
                             colon == std::string::npos ? "" : l.substr(colon + 1));
  }
  req.body = std::string(in);
  qvex::aws::Credentials creds;
  creds.AccessKeyID = "AKIDEXAMPLE";
  creds.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  creds.SessionToken = "token";
  qvex::aws::SigningOptions opts{
      .region = "us-east-1",
      .service = "ec2",
      .time = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160))};
  qvex::aws::SigningRequest copy = req;
  (void)qvex::aws::signRequest(req, creds, opts);
  opts.normalizePath = false;
  (void)qvex::aws::presignRequest(copy, creds, opts);
  return 0;
}
