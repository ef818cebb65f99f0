// The credentials cache shared by every source of the chain, and the helpers of the sources.
#include "aws/credentials.h"

#include <algorithm>

#include "aws/credential_sources.h"
#include "base/time.h"

namespace qvex::aws {

CredentialsProvider::CredentialsProvider(CredentialsFetcher fetch, Clock now)
    : fetch_(std::move(fetch)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

base::Result<Credentials> CredentialsProvider::Retrieve(const base::Context& ctx) {
  // One fetch at a time: callers that arrive meanwhile wait for it and take its result.
  std::lock_guard lock(mu_);
  auto now = now_();
  if (cached_ && (!cached_->Expires || now < refreshAt_)) return *cached_;

  auto fresh = fetch_(ctx);
  if (!fresh) return fresh.error();
  cached_ = *fresh;
  if (fresh->Expires) {
    // Replace them shortly before they expire; short-lived credentials are used for at least half
    // of their life, so that a fetch is never repeated at every call.
    auto life = *fresh->Expires - now;
    auto window = std::clamp<std::chrono::system_clock::duration>(
        life / 2, std::chrono::system_clock::duration::zero(), kCredentialsRefreshWindow);
    refreshAt_ = *fresh->Expires - window;
  }
  return *fresh;
}

}  // namespace qvex::aws

namespace qvex::aws {

std::optional<std::chrono::system_clock::time_point> ParseAWSTime(std::string_view s) {
  return base::parseRFC3339(s);
}

CredentialsFetcher StaticCredentials(Credentials creds) {
  return [creds = std::move(creds)](const base::Context&) -> base::Result<Credentials> {
    return creds;
  };
}

}  // namespace qvex::aws
