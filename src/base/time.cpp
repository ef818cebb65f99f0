// Timestamps as the outside systems write them.
#include "base/time.h"

namespace qvex::base {

namespace {

// Reads exactly n ASCII digits from pos; a sign or a blank is refused. After a false return out
// may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest form, as in 2024-03-05T17:42:09Z. The size test stands
  // before the indexed characters, which must exist when they are read.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit is worth 100,000,000 ns, so .25 gives 200,000,000 + 50,000,000. After nine
    // digits scale is 0 and further digits add nothing.
    long long scale = 100000000;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // +05:30 gives 330 minutes, which the sum below subtracts: 17:42+05:30 is 12:12 UTC.
    offset = minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The clock counts nanoseconds from 1970, which covers 1677 to 2262: anything later is simply
  // "never", anything earlier "long ago" (year 1, the zero time some tools write, means
  // expired).
  if (y >= 2262) return system_clock::time_point::max();
  // Both boundary years count as out of range as a whole, which leaves the sum below room for the
  // offset.
  if (y <= 1677) return system_clock::time_point::min();
  auto whole = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - offset;
  return time_point_cast<system_clock::duration>(whole + fraction);
}

}  // namespace qvex::base
