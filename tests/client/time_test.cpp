/*
 * Checks client::Time, an instant together with the UTC offset it was written with. Parse accepts
 * RFC 3339 only and stores At in UTC nanoseconds alongside OffsetSeconds. RFC3339 prints whole
 * seconds and RFC3339Nano adds the fraction without trailing zeros, both in the original offset,
 * and a zero offset is written as Z.
 */
#include "client/time.h"

#include <gtest/gtest.h>

namespace parvelin::client {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(TimeTest, ParsesAndKeepsTheOffset) {
  struct Case {
    const char* text;
    std::chrono::sys_time<std::chrono::nanoseconds> at;
    int offset;
    const char* whole;  // RFC3339()
    const char* nano;   // RFC3339Nano()
  } cases[] = {
      {"2024-05-01T12:00:00Z", sys_days(2024y / 5 / 1) + 12h, 0, "2024-05-01T12:00:00Z",
       "2024-05-01T12:00:00Z"},
      {"2024-05-01T14:00:00.5+02:00", sys_days(2024y / 5 / 1) + 12h + 500ms, 7200,
       "2024-05-01T14:00:00+02:00", "2024-05-01T14:00:00.5+02:00"},
      {"2030-01-01T00:10:59.123456789-05:30",
       sys_days(2030y / 1 / 1) + 5h + 40min + 59s + 123456789ns, -19800,
       "2030-01-01T00:10:59-05:30", "2030-01-01T00:10:59.123456789-05:30"},
      {"2024-05-01T00:30:00+00:00", sys_days(2024y / 5 / 1) + 30min, 0, "2024-05-01T00:30:00Z",
       "2024-05-01T00:30:00Z"},
      {"2024-02-29T23:59:59Z", sys_days(2024y / 2 / 29) + 23h + 59min + 59s, 0,
       "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t) << t.error().Text();
    // At is in UTC: 00:10:59 at −05:30 becomes 05:40:59, and the offset is −(5·3600 + 30·60) =
    // −19800.
    EXPECT_EQ(t->At, c.at);
    EXPECT_EQ(t->OffsetSeconds, c.offset);
    EXPECT_EQ(t->RFC3339(), c.whole);
    EXPECT_EQ(t->RFC3339Nano(), c.nano);
  }
}

// Refuses: a space separator, a missing offset, missing seconds, month 13, 29 February in 2023,
// hour 24, minute or second 60, an empty fraction, ten fraction digits, a one-digit offset hour, a
// 24-hour offset, trailing text and bare Unix seconds.
TEST(TimeTest, RefusesWhatIsNotRFC3339) {
  const char* cases[] = {
      "",
      "tomorrow",
      "2024-05-01 12:00:00Z",
      "2024-05-01T12:00:00",
      "2024-05-01T12:00Z",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:60Z",
      "2024-05-01T12:00:00.Z",
      "2024-05-01T12:00:00.1234567891Z",
      "2024-05-01T12:00:00+2:00",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00Zjunk",
      "1715000000",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto t = Time::Parse(text);
    ASSERT_FALSE(t);
    // Every error begins by quoting the input, even an empty one.
    EXPECT_EQ(t.error().Text().rfind(std::string("parsing time \"") + text + "\": ", 0), 0u)
        << t.error().Text();
  }
}

TEST(TimeTest, ZeroValue) {
  // A default-constructed Time is the zero value; a parsed one is not.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::Parse("2024-05-01T12:00:00Z")->IsZero());
}

}  // namespace
}  // namespace parvelin::client
