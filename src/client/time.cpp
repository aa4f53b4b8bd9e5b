/*
 * Parses RFC 3339 text by fixed character positions into a UTC instant plus the text's zone
 * offset, and formats a Time back by adding the offset to the instant and printing the resulting
 * local calendar fields. Parsing and formatting agree up to the fraction: RFC3339 drops it,
 * RFC3339Nano keeps it without trailing zeros.
 */
#include "client/time.h"

#include <cstdint>
#include <cstdio>

namespace parvelin::client {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Digits reads n decimal digits at pos; false when any is missing or not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error Bad(std::string_view text, const char* why) {
  return Error("parsing time \"" + std::string(text) + "\": " + why);
}

std::string Format(const Time& t, bool nano) {
  // Example: At 12:00:00.5 UTC with offset 7200 gives local 14:00:00.5, printed by RFC3339Nano as
  // ...T14:00:00.5+02:00; floor keeps the day right for local times before 1970.
  auto local = t.At + seconds(t.OffsetSeconds);
  auto day = std::chrono::floor<days>(local);
  std::chrono::year_month_day ymd{day};
  auto in_day = local - day;  // nanoseconds since local midnight
  int64_t ns = in_day.count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nano && frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Result<Time> Time::Parse(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, minute, second;
  // Digits checks its own bounds and runs first, and s.size() < 19 is checked before any s[i], so
  // the short-circuit order keeps every index inside the text.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Bad(s, "not RFC 3339 (YYYY-MM-DDTHH:MM:SSZ)");
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // year_month_day::ok rejects impossible dates such as 2023-02-29; a leap second (60) fails the
  // second check below.
  if (!ymd.ok()) return Bad(s, "day out of range");
  if (hour > 23) return Bad(s, "hour out of range");
  if (minute > 59) return Bad(s, "minute out of range");
  if (second > 59) return Bad(s, "second out of range");
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is worth a tenth of the one before: ".5" gives 500000000 ns and ".123" gives
    // 123000000; a tenth digit fails instead of being rounded.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return Bad(s, "fraction of a second too long");
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Bad(s, "missing fraction of a second");
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly a sign, two digits, a colon and two digits, which is why pos then
    // advances by 6.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Bad(s, "malformed zone offset");
    }
    if (oh > 23 || om > 59) return Bad(s, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Bad(s, "missing zone offset");
  }
  if (pos != s.size()) return Bad(s, "extra text after the time");

  Time t;
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + seconds(second) + nanoseconds(frac_ns);
  // The text shows local time, so the offset is subtracted: 14:00:00+02:00 gives At 12:00:00 UTC
  // and OffsetSeconds 7200.
  t.At = local - seconds(offset);
  t.OffsetSeconds = offset;
  return t;
}

std::string Time::RFC3339() const { return Format(*this, false); }
std::string Time::RFC3339Nano() const { return Format(*this, true); }

}  // namespace parvelin::client
