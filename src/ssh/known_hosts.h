// The known-hosts file as OpenSSH reads it, for checking a server's host key: plain and hashed
// host names, wildcard and negated patterns, and the @revoked and @cert-authority markers.
#pragma once

#include <string>
#include <string_view>

namespace qvex::ssh {

enum class HostKeyStatus {
  Known,    // an entry for the host records the presented key
  Changed,  // entries for the host exist, none with the presented key
  Revoked,  // an @revoked entry for the host names the presented key
  Unknown,  // no entry for the host: first contact
};

// Checks the key a server presented (keyBlob: the raw public key blob) for host (as the file
// names it: "host", or "[host]:port" on another port than 22) against the text of a known-hosts
// file. Lines that cannot be read (too few fields, bad Base64, an unknown marker) are skipped;
// every other entry for the host is still compared. @cert-authority lines record no host key.
HostKeyStatus checkKnownHosts(std::string_view text, std::string_view host,
                              std::string_view keyBlob);

// Whether host (a host name, "[host]:port", compared without regard to case) matches a
// comma-separated pattern list of a known-hosts entry: "*" and "?" wildcards, "!" negation (a
// negated match excludes the host whatever else matches), "|1|salt|hash" hashed names.
bool hostMatches(std::string_view patterns, std::string_view host);

}  // namespace qvex::ssh
