// Times toward the page: isoTime (UTC with milliseconds) and localHHMM (local hour and minute).
#include <cstdio>
#include <ctime>

#include "agent/state.h"

namespace parvelin::agent {

std::string isoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation, keeps times before the epoch rounding toward the past, so ms - day
  // stays within one day.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string localHHMM(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills a caller-owned tm rather than localtime's shared static buffer.
  localtime_r(&secs, &tm);
  char buf[16];
  // Seconds are dropped, so 09:05:59 local prints "09:05".
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace parvelin::agent
