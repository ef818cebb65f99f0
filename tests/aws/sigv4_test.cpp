// SigV4 against the published signing test suite: every case folder of tests/data/sigv4, or of
// the directory QVEX_SIGV4_CASES names, signed both with a header and as a presigned URL.
#include "aws/sigv4.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/source_dir.h"

namespace qvex::aws {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    std::size_t eq = part.find('=');
    out.emplace_back(percentDecode(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// An HTTP request in the suite's text form: "METHOD PATH HTTP/1.1", "Name:value" lines (a line
// starting with whitespace continues the previous value), an empty line, the body.
SigningRequest parseRequest(const std::string& text) {
  SigningRequest r;
  std::size_t lineEnd = text.find('\n');
  std::string first = text.substr(0, lineEnd);
  std::size_t sp = first.find(' ');
  std::size_t proto = first.rfind(" HTTP/");
  r.method = first.substr(0, sp);
  std::string target = first.substr(sp + 1, proto - sp - 1);
  std::size_t qm = target.find('?');
  r.path = target.substr(0, qm);
  if (qm != std::string::npos) r.query = parseQuery(std::string_view(target).substr(qm + 1));

  std::size_t pos = lineEnd + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (pos < text.size()) r.body = text.substr(pos);
      break;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
      r.headers.back().second += "\n" + line;
      continue;
    }
    std::size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

std::chrono::system_clock::time_point parseTimestamp(const std::string& s) {
  std::tm tm{};
  strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<std::pair<std::string, std::string>> normalizedHeaders(const base::http::Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, value] : h) {
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    out.emplace_back(name, value);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Same method and path, same headers (names in any case), same query parameters as a set.
void expectSameRequest(const SigningRequest& got, const SigningRequest& want) {
  EXPECT_EQ(got.method, want.method);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(normalizedHeaders(got.headers), normalizedHeaders(want.headers));
  auto gq = got.query, wq = want.query;
  std::sort(gq.begin(), gq.end());
  std::sort(wq.begin(), wq.end());
  EXPECT_EQ(gq, wq);
  EXPECT_EQ(got.body, want.body);
}

fs::path casesDir() {
  if (const char* dir = std::getenv("QVEX_SIGV4_CASES"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(::qvex::testing::SourceDir()) / "tests/data/sigv4";
}

TEST(SigV4Test, SuiteCases) {
  fs::path dir = casesDir();
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (fs::exists(entry.path() / "request.txt")) cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty()) << "no case folders in " << dir;

  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    auto ctx = nlohmann::json::parse(readText(c / "context.json"));
    Credentials creds;
    creds.AccessKeyID = ctx["credentials"]["access_key_id"];
    creds.SecretAccessKey = ctx["credentials"]["secret_access_key"];
    creds.SessionToken = ctx["credentials"].value("token", "");
    SigningOptions opts;
    opts.region = ctx["region"];
    opts.service = ctx["service"];
    opts.time = parseTimestamp(ctx["timestamp"]);
    opts.normalizePath = ctx.value("normalize", true);
    opts.contentSHA256Header = ctx.value("sign_body", false);
    opts.omitSessionToken = ctx.value("omit_session_token", false);
    opts.expires = std::chrono::seconds(ctx.value("expiration_in_seconds", 900));

    const SigningRequest original = parseRequest(readText(c / "request.txt"));

    SigningRequest headerSigned = original;
    Signature hs = signRequest(headerSigned, creds, opts);
    EXPECT_EQ(hs.canonicalRequest, readText(c / "header-canonical-request.txt"));
    EXPECT_EQ(hs.stringToSign, readText(c / "header-string-to-sign.txt"));
    EXPECT_EQ(hs.signature, readText(c / "header-signature.txt"));
    expectSameRequest(headerSigned, parseRequest(readText(c / "header-signed-request.txt")));

    // Query signing signs the payload but never adds x-amz-content-sha256.
    SigningRequest presigned = original;
    SigningOptions qopts = opts;
    qopts.contentSHA256Header = false;
    Signature qs = presignRequest(presigned, creds, qopts);
    EXPECT_EQ(qs.canonicalRequest, readText(c / "query-canonical-request.txt"));
    EXPECT_EQ(qs.stringToSign, readText(c / "query-string-to-sign.txt"));
    EXPECT_EQ(qs.signature, readText(c / "query-signature.txt"));
    expectSameRequest(presigned, parseRequest(readText(c / "query-signed-request.txt")));
  }
}

}  // namespace
}  // namespace qvex::aws
