// The credentials cache shared by every source of the chain, and the helpers of the sources.
#include "aws/credentials.h"

#include <algorithm>

#include "aws/credential_sources.h"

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
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long scale = 100000000;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = std::chrono::minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::sys_days date =
      std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
  if (!(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)).ok()) {
    return std::nullopt;
  }
  auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      date + std::chrono::hours(hour) + std::chrono::minutes(minute) +
      std::chrono::seconds(second) + fraction - offset);
  return tp;
}

CredentialsFetcher StaticCredentials(Credentials creds) {
  return [creds = std::move(creds)](const base::Context&) -> base::Result<Credentials> {
    return creds;
  };
}

}  // namespace qvex::aws
