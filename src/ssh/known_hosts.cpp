// The known-hosts file as OpenSSH reads it.
#include "ssh/known_hosts.h"

#include <cctype>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"

namespace qvex::ssh {

namespace {

// The views point into line, so they are valid only as long as its text. Runs of blanks count as
// one separator, and no field is ever empty.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The cast matters because tolower is undefined for a negative char, which a byte above 127 can
// be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A shell-style wildcard match ("*" any run, "?" one character), without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // starP and starT remember the latest "*" and where the text after its run begins; going back to
  // that one star is enough, so no recursion is needed.
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "*.b" and "a.a.b" the star grows from "" to "a" to "a.a" before ".b" fits.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "|1|<base64 salt>|<base64 HMAC-SHA1 of the host name keyed with the salt>".
bool hashedMatch(std::string_view entry, std::string_view host) {
  // hostMatches has already seen the "|1|" prefix, so three characters are there to remove.
  entry.remove_prefix(3);
  std::size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::decodeBase64(entry.substr(0, bar));
  auto hash = base::decodeBase64(entry.substr(bar + 1));
  if (!salt || !hash) return false;
  // The hash cannot be compared without regard to case, so the name is lowercased before hashing.
  std::string name(host);
  for (char& c : name) c = lower(c);
  return base::HMACSHA1(*salt, name) == *hash;
}

}  // namespace

bool hostMatches(std::string_view patterns, std::string_view host) {
  if (patterns.starts_with("|1|")) return hashedMatch(patterns, host);
  bool matched = false;
  while (!patterns.empty()) {
    std::size_t comma = patterns.find(',');
    std::string_view pattern = patterns.substr(0, comma);
    patterns = comma == std::string_view::npos ? std::string_view() : patterns.substr(comma + 1);
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty() || !wildcardMatch(pattern, host)) continue;
    // A negated match decides at once, even after an earlier positive one: "*.lan,!db.lan" rejects
    // db.lan. A list of negations alone matches no host.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

HostKeyStatus checkKnownHosts(std::string_view text, std::string_view host,
                              std::string_view keyBlob) {
  // The scan runs to the end even after a match, since a later @revoked line for the same key must
  // still win.
  bool known = false, listed = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0].starts_with('#')) continue;
    std::string_view marker;
    if (f[0].starts_with('@')) {
      marker = f[0];
      // With the marker gone, hosts, key type and blob sit at indices 0, 1 and 2 for marked and
      // plain lines alike.
      f.erase(f.begin());
      if (marker != "@revoked" && marker != "@cert-authority") continue;
    }
    // host names, key type, Base64 key blob; a comment may follow.
    if (f.size() < 3) continue;
    auto blob = base::decodeBase64(f[2]);
    if (!blob || blob->empty()) continue;
    if (marker == "@cert-authority") continue;  // a CA's key, never a host's own
    if (!hostMatches(f[0], host)) continue;
    if (marker == "@revoked") {
      // Only the same key is revoked; a revoked line with another key does not count as an entry
      // for the host, so alone it leaves the result Unknown.
      if (*blob == keyBlob) return HostKeyStatus::Revoked;
      continue;
    }
    listed = true;
    known = known || *blob == keyBlob;
  }
  if (known) return HostKeyStatus::Known;
  return listed ? HostKeyStatus::Changed : HostKeyStatus::Unknown;
}

}  // namespace qvex::ssh
