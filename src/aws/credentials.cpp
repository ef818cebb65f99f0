// The credentials cache shared by every source of the chain.
#include "aws/credentials.h"

#include <algorithm>

namespace qvex::aws {

CredentialsProvider::CredentialsProvider(CredentialsFetcher fetch, Clock now)
    : fetch_(std::move(fetch)), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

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
    auto window = std::min<std::chrono::system_clock::duration>(kCredentialsRefreshWindow, life / 2);
    refreshAt_ = *fresh->Expires - window;
  }
  return *fresh;
}

}  // namespace qvex::aws
