// The known-hosts check, line by line as OpenSSH reads the file.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace qvex::ssh {
namespace {

using namespace std::string_literals;

// Key blobs (the check compares decoded blobs only) and their entries' Base64.
const std::string kA = "\x00\x00\x00\x0bssh-ed25519 key A"s;
// The four leading bytes are the big-endian length 11 of "ssh-ed25519", as in SSH's wire format.
// The s suffix keeps the zero bytes; built from a plain C string, both keys would end at the first
// byte and come out empty and equal.
const std::string kB = "\x00\x00\x00\x0bssh-ed25519 key B"s;
// Built from the blobs above, so these must stay below them: initialization within a file runs in
// order of definition.
const std::string kAText = base::encodeBase64(kA);
const std::string kBText = base::encodeBase64(kB);

// A line that cannot be used is skipped without ending the scan. With a bad line first and key A
// recorded after it, presenting key B must give Changed; stopping at the bad line would give
// Unknown, as on first contact.
TEST(CheckKnownHosts, MalformedRevokedAndCertificateLinesCannotLetAChangedKeyThrough) {
  const std::string host = "10.0.0.5";
  struct Case {
    std::string name, file;
    std::string presented;
    HostKeyStatus want;
  };
  // No single line settles the result. In the last row the first entry holds key A, which alone
  // would mean Changed, but the second holds the presented key B, so the answer is Known. A match
  // is not final either, since a later @revoked line overrides it.
  const Case cases[] = {
      {"no file, first contact", "", kB, HostKeyStatus::Unknown},
      {"recorded key", "10.0.0.5 ssh-ed25519 " + kAText + " comment\n", kA, HostKeyStatus::Known},
      {"another key recorded", "10.0.0.5 ssh-ed25519 " + kAText + "\n", kB, HostKeyStatus::Changed},
      {"bad Base64 before the recorded key",
       "10.0.0.5 ssh-ed25519 AAAA!!!!\n10.0.0.5 ssh-ed25519 " + kAText + "\n", kB,
       HostKeyStatus::Changed},
      {"truncated line before the recorded key",
       "10.0.0.5 ssh-ed25519\n10.0.0.5 ssh-ed25519 " + kAText + "\n", kB, HostKeyStatus::Changed},
      {"only unreadable lines: nothing is on record", "10.0.0.5 ssh-ed25519 %%%\n10.0.0.5\n", kB,
       HostKeyStatus::Unknown},
      {"revoked, listed after a plain entry",
       "10.0.0.5 ssh-ed25519 " + kBText + "\n@revoked 10.0.0.5 ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Revoked},
      {"revoked for every host", "@revoked * ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Revoked},
      {"revoked key of another host", "@revoked other ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Unknown},
      {"a CA's key is no host key", "@cert-authority 10.0.0.5 ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Unknown},
      {"a CA's key beside the recorded one",
       "@cert-authority 10.0.0.5 ssh-ed25519 " + kBText + "\n10.0.0.5 ssh-ed25519 " + kAText + "\n",
       kB, HostKeyStatus::Changed},
      {"unknown marker skipped", "@other 10.0.0.5 ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Unknown},
      {"comments, blanks and CRLF",
       "# 10.0.0.5 ssh-ed25519 " + kBText + "\r\n\r\n  \t\r\n" + "10.0.0.5\tssh-ed25519\t" +
           kAText + "\r\n",
       kA, HostKeyStatus::Known},
      {"another port is another host", "[10.0.0.5]:2222 ssh-ed25519 " + kAText + "\n", kB,
       HostKeyStatus::Unknown},
      {"one of several keys",
       "10.0.0.5 ssh-rsa " + kAText + "\n10.0.0.5 ssh-ed25519 " + kBText + "\n", kB,
       HostKeyStatus::Known},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkKnownHosts(c.file, host, c.presented), c.want) << c.name;
  }
}

// A hashed name cannot be turned back into text, so the host has to be hashed with the entry's own
// salt and compared. The upper-case row matches only if the host is lowercased first.
TEST(HostMatches, PatternsAndHashedNamesAsOpenSSHWritesThem) {
  // Hashed by ssh-keygen -H from "mgmt.example.com" and "[10.0.0.5]:2222".
  const std::string hashedName = "|1|1U7wMhLtiUehLv3UPZtsXAR/JKY=|QvZOokqZamJGkDdf/9CoeGl4qsY=";
  // The hash covers the brackets and port too, so the bare address does not match it.
  const std::string hashedPort = "|1|+rYSF3NI3w85iG8gb0xQ/V/VXpE=|+WRlflNBb4rLPchecM5Olr+c+qw=";
  struct Case {
    std::string patterns, host;
    bool want;
  };
  // A negated pattern that matches rejects the host wherever it stands in the list, before or
  // after the wildcard. Brackets are literal characters, not a set as in shell globs, and ? stands
  // for exactly one character, so 10.0.0.? rejects 10.0.0.55.
  const Case cases[] = {
      {hashedName, "mgmt.example.com", true},
      {hashedName, "MGMT.example.com", true},
      {hashedName, "other.example.com", false},
      {hashedPort, "[10.0.0.5]:2222", true},
      {hashedPort, "10.0.0.5", false},
      {"a,b,10.0.0.5", "10.0.0.5", true},
      {"*.example.com", "mgmt.example.com", true},
      {"*.example.com,!mgmt.example.com", "mgmt.example.com", false},
      {"!mgmt.example.com,*", "mgmt.example.com", false},
      {"10.0.0.?", "10.0.0.5", true},
      {"10.0.0.?", "10.0.0.55", false},
      {"[10.0.0.5]:*", "[10.0.0.5]:2222", true},
      {"", "10.0.0.5", false},
      {"|1|broken", "10.0.0.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostMatches(c.patterns, c.host), c.want) << c.patterns << " ~ " << c.host;
  }
}

}  // namespace
}  // namespace qvex::ssh
