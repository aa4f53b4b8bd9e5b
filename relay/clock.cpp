#include "relay/clock.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace parvelin::relay {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Parts is a UTC calendar time. It is computed with plain arithmetic (days to civil date)
// rather than gmtime_r, which takes a process-wide lock, and these run on every request.
struct Parts {
  int64_t year;
  int month, day, hour, minute, second;
};

Parts UtcParts(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  if (unix_ms < 0 && unix_ms % 1000 != 0) --secs;
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to year, month, day in the proleptic Gregorian calendar.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  Parts p{};
  p.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  p.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  p.year = yoe + era * 400 + (p.month <= 2 ? 1 : 0);
  p.hour = static_cast<int>(rest / 3600);
  p.minute = static_cast<int>(rest / 60 % 60);
  p.second = static_cast<int>(rest % 60);
  return p;
}

void Digits(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// AppendFormatted appends "YYYY-MM-DDTHH:MM:SS", then ".mmm" when ms >= 0, then "Z", as
// "%04d-%02d-%02dT%02d:%02d:%02d" would.
void AppendFormatted(std::string& out, const Parts& p, int ms) {
  if (p.year >= 0) {
    Digits(out, p.year, 4);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(p.year));
    out += buf;
  }
  out.push_back('-');
  Digits(out, p.month, 2);
  out.push_back('-');
  Digits(out, p.day, 2);
  out.push_back('T');
  Digits(out, p.hour, 2);
  out.push_back(':');
  Digits(out, p.minute, 2);
  out.push_back(':');
  Digits(out, p.second, 2);
  if (ms >= 0) {
    out.push_back('.');
    Digits(out, ms, 3);
  }
  out.push_back('Z');
}

}  // namespace

void AppendRfc3339(std::string& out, int64_t unix_ms) {
  AppendFormatted(out, UtcParts(unix_ms), -1);
}

void AppendUtcStamp(std::string& out, int64_t unix_ms) {
  AppendFormatted(out, UtcParts(unix_ms), static_cast<int>(((unix_ms % 1000) + 1000) % 1000));
}

std::string Rfc3339(int64_t unix_ms) {
  std::string out;
  out.reserve(24);
  AppendRfc3339(out, unix_ms);
  return out;
}

std::string UtcStamp(int64_t unix_ms) {
  std::string out;
  out.reserve(32);
  AppendUtcStamp(out, unix_ms);
  return out;
}

}  // namespace parvelin::relay
