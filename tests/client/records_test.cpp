/*
 * Checks JSON decoding and encoding of the relay's Friend, InboxFile and OutboxFile records
 * through nlohmann::json's get<T>() and assignment. In decoding, missing keys and nulls both give
 * zero values, unknown keys are ignored, and a value of the wrong JSON type or outside its range
 * throws. Times keep their written offset and fraction through a round trip.
 */
#include "client/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace parvelin::client {
namespace {

using nlohmann::json;

// In the last case 4294967306 is 2^32 + 10 and 9007199254740993 is 2^53 + 1, which a double cannot
// hold exactly, so both limits must be read as integers.
TEST(RecordsTest, FriendZeroValuesAndUnknownKeys) {
  struct Case {
    const char* name;
    const char* text;
    Friend want;
  } cases[] = {
      {"full",
       R"({"id":"u2","name":"Bob","pubkey":"age1x","online":true,"tags":["work","fam"],
           "alias":"Bobby","max_files":10,"max_bytes":2147483648,"extra":{"a":1}})",
       {"u2", "Bob", "age1x", true, {"work", "fam"}, "Bobby", 10, 2147483648}},
      {"null tags, no alias", R"({"id":"u3","tags":null})", {"u3", "", "", false, {}, "", 0, 0}},
      {"nulls everywhere", R"({"id":null,"name":null,"online":null,"max_bytes":null})", {}},
      {"limits beyond 32 bits", R"({"id":"u4","max_files":4294967306,"max_bytes":9007199254740993})",
       {"u4", "", "", false, {}, "", 4294967306, 9007199254740993}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse(c.text).get<Friend>(), c.want);
  }
}

TEST(RecordsTest, MalformedValuesFail) {
  // 9223372036854775808 is 2^63 and 18446744073709551615 is 2^64 − 1, both outside int64, so both
  // limits throw. 1.5 is refused rather than truncated, and a top-level array is not an object.
  const char* cases[] = {
      R"({"id":5})",
      R"({"online":"yes"})",
      R"({"tags":"work"})",
      R"({"tags":[1]})",
      R"({"max_files":1.5})",
      R"({"max_files":9223372036854775808})",
      R"({"max_bytes":"10"})",
      R"({"max_bytes":18446744073709551615})",
      R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::parse(text).get<Friend>(), std::exception);
  }
}

TEST(RecordsTest, InboxAndOutboxTimes) {
  auto in = json::parse(R"({"id":"f1","sender_id":"u1","sender_name":"Ann","name_enc":"abc",
      "size":5000000000,"created_at":"2024-05-01T12:00:00Z","deadline":"2024-05-01T12:20:00.25+01:00"})")
                .get<InboxFile>();
  // 5000000000 exceeds 32 bits, so Size must hold 64-bit values.
  EXPECT_EQ(in.Size, 5000000000);
  EXPECT_EQ(in.CreatedAt.RFC3339(), "2024-05-01T12:00:00Z");
  // The .25 fraction and the +01:00 offset come back as written; nothing is converted to UTC.
  EXPECT_EQ(in.Deadline.RFC3339Nano(), "2024-05-01T12:20:00.25+01:00");

  struct Case {
    const char* name;
    const char* text;
    bool delivered;
  } cases[] = {
      {"missing", R"({"id":"o1","status":"waiting","created_at":"2024-05-01T12:00:00Z"})", false},
      {"null", R"({"id":"o1","delivered_at":null})", false},
      {"set", R"({"id":"o1","delivered_at":"2024-05-01T12:05:00Z","attempts":2})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = json::parse(c.text).get<OutboxFile>();
    // A missing key and an explicit null both leave DeliveredAt without a value.
    EXPECT_EQ(out.DeliveredAt.has_value(), c.delivered);
  }
  EXPECT_THROW(json::parse(R"({"created_at":"yesterday"})").get<OutboxFile>(), std::exception);
  EXPECT_THROW(json::parse(R"({"created_at":12})").get<InboxFile>(), std::exception);
}

TEST(RecordsTest, EncodingRoundTrips) {
  Friend f{"u2", "Bob", "age1x", true, {"a"}, "", 3, 1 << 20};
  json j = f;
  EXPECT_FALSE(j.contains("alias"));  // written only when not empty
  EXPECT_EQ(j.get<Friend>(), f);
  OutboxFile o;
  o.ID = "o1";
  o.CreatedAt = *Time::Parse("2024-05-01T12:00:00.5+02:00");
  json jo = o;
  // An unset DeliveredAt is left out of the encoding, so decoding the result gives an equal
  // record.
  EXPECT_FALSE(jo.contains("delivered_at"));
  EXPECT_EQ(jo.get<OutboxFile>(), o);
}

}  // namespace
}  // namespace parvelin::client
