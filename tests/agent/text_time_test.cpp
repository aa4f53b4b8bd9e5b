// Lower-casing, trimming and the time formats of the snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/state.h"
#include "agent/text.h"

namespace parvelin::agent {
namespace {

// toLower works on whole UTF-8 characters, not only ASCII, and replaces an invalid byte with the
// three-byte encoding of U+FFFD, so the output can be longer than the input.
TEST(Text, ToLower) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Alice", "alice"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},          // ÄRGER
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},  // ΣΑ
      {"Family", "family"},
      {"a\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},  // a bad byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLower(c.in), c.want);
  }
}

// trimSpace removes Unicode whitespace at both ends but keeps spaces inside, and input that is all
// spaces becomes empty.
TEST(Text, TrimSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  AB-12\n", "AB-12"},
      {"\t\r\nX Y \xc2\xa0", "X Y"},  // inner space kept, NBSP trimmed
      {"   ", ""},
      {"\xe2\x80\x83"
       "c"
       "\xe3\x80\x80",
       "c"},  // em space, ideographic space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// At builds a system_clock instant from a count of milliseconds since the epoch.
std::chrono::system_clock::time_point At(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(Time, IsoTimeIsUtcWithTruncatedMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(isoTime(At(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoTime(At(1704164645006)), "2024-01-02T03:04:05.006Z");
  // Adding 999 microseconds past .006 still prints .006, because milliseconds are truncated rather
  // than rounded.
  auto t = system_clock::time_point(milliseconds(1704164645006) + microseconds(999));
  EXPECT_EQ(isoTime(t), "2024-01-02T03:04:05.006Z");
  // The fixed form "YYYY-MM-DDTHH:MM:SS.mmmZ" is 24 characters for any four-digit year.
  EXPECT_EQ(isoTime(system_clock::now()).size(), 24u);
}

// localHHMM follows TZ, and tzset after each setenv makes the C library read it again; TZ is
// restored afterwards, or unset if it was absent.
TEST(Time, LocalHHMM) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 08:05 UTC on 2024-01-02 is 09:05 in Berlin.
  EXPECT_EQ(localHHMM(At(1704182700000)), "09:05");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant under UTC shows an hour one less than under Europe/Berlin.
  EXPECT_EQ(localHHMM(At(1704182700000)), "08:05");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace parvelin::agent
