// Unit tests of the relay's pure parts: key checking, text rules, ranges, flags, pairing codes
// and the record store on a temporary SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/bech32.h"
#include "relay/age_key.h"
#include "relay/clock.h"
#include "relay/config.h"
#include "relay/http/listen.h"
#include "relay/http/range.h"
#include "relay/log.h"
#include "relay/pairing_waits.h"
#include "relay/secrets.h"
#include "relay/store/sqlite_store.h"
#include "relay/text_rules.h"

namespace parvelin::relay {
namespace {

// Made by age-keygen.
constexpr const char* kRecipient = "age1q6jw7zhgeus4dct7r7srn8cg3zdydcjlchvy73aterfqzy253gpqcn44a6";

// Each case goes through CanonicalAgeRecipient. An accepted text must come back exactly as
// kRecipient, which is lower case, so the all-upper spelling is accepted and folded to that form.
// A changed character, mixed case, a wrong length, a missing payload and another prefix are all
// refused.
TEST(AgeKeyTest, AcceptsOnlyValidX25519Recipients) {
  std::string upper = kRecipient;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string flipped = kRecipient;
  // Swapping one data character between 'q' and 'p' leaves the text well formed but breaks its
  // bech32 checksum.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = kRecipient;
  // Bech32 allows all-upper or all-lower text but not a mix, so raising this one character must be
  // refused even though the upper-case whole is accepted.
  mixed[4] = static_cast<char>(std::toupper(mixed[4]));  // "q" -> "Q"
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kRecipient, true},
      {upper, true},
      {flipped, false},
      {mixed, false},
      {std::string(kRecipient) + "q", false},
      {std::string(kRecipient).substr(0, 60), false},
      {"age1", false},
      {"", false},
      {"AGE-SECRET-KEY-1QQQQ", false},
      {std::string("agf") + (kRecipient + 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // has_value must match the case's ok, and only accepted texts are compared with the canonical
    // form.
    auto r = CanonicalAgeRecipient(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, kRecipient);
    }
  }
}

TEST(AgeKeyTest, RefusesLowOrderKeys) {
  // Points of small order (and their encodings with the unused top bit set): X25519 with any
  // of them gives the all-zero shared secret.
  std::vector<std::array<uint8_t, 32>> low;
  std::array<uint8_t, 32> k{};
  low.push_back(k);  // 0
  k[0] = 1;
  low.push_back(k);  // 1
  k = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  low.push_back(k);  // order 8
  k = {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
       0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
       0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57};
  low.push_back(k);                           // order 8
  // Each of these three keys is all 0xff bytes except the chosen first byte and a last byte of
  // 0x7f, whose top bit is clear; the variants with that bit set are added next.
  for (uint8_t first : {0xec, 0xed, 0xee}) {  // p - 1, p, p + 1
    k.fill(0xff);
    k[0] = first;
    k[31] = 0x7f;
    low.push_back(k);
  }
  // n is taken before the loop so the entries pushed inside it are not visited again. Each high
  // copy is made before push_back, which may reallocate low. The 7 keys become 14.
  size_t n = low.size();
  for (size_t i = 0; i < n; ++i) {
    auto high = low[i];
    high[31] |= 0x80;
    low.push_back(high);
  }
  // Every low-order key must be flagged by LowOrderX25519 and also refused by
  // CanonicalAgeRecipient once encoded as an age text, so the text check cannot accept a key the
  // raw check rejects.
  for (const auto& key : low) {
    auto text = bech32::Encode("age", key);
    ASSERT_TRUE(text);
    SCOPED_TRACE(*text);
    EXPECT_TRUE(LowOrderX25519(key));
    EXPECT_FALSE(CanonicalAgeRecipient(*text));
  }
  // The known-good recipient is decoded back to its bytes and must not be flagged, so
  // LowOrderX25519 cannot pass the test by refusing everything.
  auto good = bech32::Decode(kRecipient);
  ASSERT_TRUE(good);
  std::array<uint8_t, 32> key{};
  std::copy(good->data.begin(), good->data.end(), key.begin());
  EXPECT_FALSE(LowOrderX25519(key));
}

// EscapeControls turns a newline, a carriage return, an escape, DEL and the two UTF-8 bytes of é
// into \x with two lower-case hex digits. A quote and a backslash pass through there, but
// EscapeQuoted escapes them as well, so a quoted value cannot close its quotes early.
TEST(LogTest, EscapesWhatCouldForgeALine) {
  EXPECT_EQ(EscapeControls("GET /v1/files/\nfake-line"), "GET /v1/files/\\x0afake-line");
  EXPECT_EQ(EscapeControls("a\rb\x1b[31m\x7f\xc3\xa9"), "a\\x0db\\x1b[31m\\x7f\\xc3\\xa9");
  EXPECT_EQ(EscapeControls("plain \"text\" \\"), "plain \"text\" \\");
  EXPECT_EQ(EscapeQuoted("a\"b\\c"), "a\\x22b\\x5cc");
}

// Times are written without the C library's locked calendar functions; they must read exactly
// as strftime-style formatting of gmtime_r would, across leap days, centuries and before 1970.
TEST(ClockTest, TimesReadAsTheCalendarDoes) {
  // reference floors the seconds instead of truncating toward zero, so instants before 1970 land
  // in the right second. For ms = -1, -1/1000 is 0 and -1%1000 is -1, so secs becomes -1 and
  // gmtime_r gives 1969-12-31T23:59:59. The millisecond part ((-1 % 1000) + 1000) % 1000 is 999,
  // giving ".999Z".
  auto reference = [](int64_t ms, bool with_ms) {
    int64_t secs = ms / 1000 - (ms < 0 && ms % 1000 != 0 ? 1 : 0);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm p{};
    gmtime_r(&t, &p);
    char buf[64];
    if (with_ms) {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.tm_year + 1900,
                    p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec,
                    static_cast<int>(((ms % 1000) + 1000) % 1000));
    } else {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.tm_year + 1900,
                    p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    }
    return std::string(buf);
  };
  // The fixed instants sit on both sides of zero and on whole-second edges such as -1000, where ms
  // % 1000 is 0 and no second is taken off.
  std::vector<int64_t> instants = {0,
                                   1,
                                   999,
                                   -1,
                                   -1000,
                                   -1001,
                                   951782400000,
                                   951868799999,
                                   4107542400000,
                                   253402300799999,
                                   -62135596800000,
                                   1781000000123};
  // The stride of 86,399,917 seconds is 83 seconds short of 1000 days. About 3,500 samples,
  // starting before 1970, therefore each land at a different time of day. The +7 gives every
  // sample a nonzero millisecond part for UtcStamp.
  for (int64_t s = -3000000000LL; s < 300000000000LL; s += 86399917)
    instants.push_back(s * 1000 + 7);
  // One answer is pinned outright rather than compared, so a mistake shared with the reference
  // would still show on this leap day.
  EXPECT_EQ(Rfc3339(951782400000), "2000-02-29T00:00:00Z");
  for (int64_t ms : instants) {
    // Rfc3339 must match the form without milliseconds, and UtcStamp the form with three
    // millisecond digits, for every instant.
    EXPECT_EQ(Rfc3339(ms), reference(ms, false)) << ms;
    EXPECT_EQ(UtcStamp(ms), reference(ms, true)) << ms;
  }
}

// CleanDisplayName returns either the cleaned string or a TextRefusal. It trims outer whitespace,
// turns an inner newline into a space, keeps valid multibyte UTF-8 and cuts 100 characters to 64.
// It refuses text that is blank after trimming and text that is not valid UTF-8, including an
// overlong encoding.
TEST(TextRulesTest, DisplayNames) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"Alice", "Alice"},
      {"  Bob\t ", "Bob"},
      {"a\nb", "a b"},
      {"Zoë", "Zoë"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"   ", ""},
      {"\xff\xfe", ""},
      {"\xc0\xaf", ""},  // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CleanDisplayName(c.in);
    // An empty expected value marks refusal, so no case here can expect an accepted empty name.
    if (c.out.empty()) {
      EXPECT_TRUE(std::holds_alternative<TextRefusal>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.out);
    }
  }
  // 2LL << 30 is 2,147,483,648 and is shown as "2 GiB" with no decimals. 1536 * 1024 is exactly
  // 1.5 MiB. 600 is below one KiB and is shown in bytes.
  EXPECT_EQ(HumanBytes(2LL << 30), "2 GiB");
  EXPECT_EQ(HumanBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(HumanBytes(600), "600 bytes");
  // These Check functions return a message, empty when the text is accepted. An empty tag is
  // refused, an empty alias is accepted, and CheckNameEnc refuses a control character.
  EXPECT_TRUE(CheckTag("").size() > 0);
  EXPECT_TRUE(CheckTag("work mates").empty());
  EXPECT_TRUE(CheckAlias("").empty());
  EXPECT_FALSE(CheckNameEnc("a\x01").empty());
}

// ParseRange serves at most one byte range. A missing header or a unit other than bytes gives the
// whole file, and the unit is matched without regard to case. An end past the file is cut to its
// last byte, so 2-400 on 10 bytes gives 8 bytes from 2. The suffix -3 gives 3 bytes from 7. A
// start at or past the size, a reversed range, -0, an empty file, several ranges, non-digits and a
// number too large for 64 bits are all unsatisfiable.
TEST(RangeTest, OneRangeAtATime) {
  using http::RangeResult;
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    RangeResult::Kind kind;
    uint64_t first, length;
  } cases[] = {
      {std::nullopt, 10, RangeResult::kWhole, 0, 10},
      {"items=0-1", 10, RangeResult::kWhole, 0, 10},
      {"bytes=0-", 10, RangeResult::kPartial, 0, 10},
      {"bytes=4-", 10, RangeResult::kPartial, 4, 6},
      {"Bytes=9-", 10, RangeResult::kPartial, 9, 1},
      {"bytes=10-", 10, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=2-4", 10, RangeResult::kPartial, 2, 3},
      {"bytes=2-400", 10, RangeResult::kPartial, 2, 8},
      {"bytes=5-4", 10, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=-3", 10, RangeResult::kPartial, 7, 3},
      {"bytes=-30", 10, RangeResult::kPartial, 0, 10},
      {"bytes=-0", 10, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=1-2,4-5", 10, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=a-", 10, RangeResult::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 10, RangeResult::kUnsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // The optional string is turned into an optional string_view that points into the case, which
    // outlives the call.
    auto r = http::ParseRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt,
                              c.size);
    EXPECT_EQ(r.kind, c.kind);
    // first and length are compared only when the result is not unsatisfiable, so their values in
    // that case are left open.
    if (r.kind != RangeResult::kUnsatisfiable) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

// The env lambda answers lookups as getenv would. listen comes only from the environment, while
// --data given as a flag beats the variable. Both "--name=value" and "--name value" are read, and
// "90s" and "1GiB" become 90,000 ms and 2^30 bytes.
TEST(ConfigTest, FlagsOverTheEnvironment) {
  auto env = [](const char* name) -> const char* {
    if (std::string(name) == "PARVELIN_RELAY_LISTEN") return "0.0.0.0:9000";
    if (std::string(name) == "PARVELIN_RELAY_DATA") return "/var/lib/x";
    return nullptr;
  };
  auto r = ParseArgs({"--retention=90s", "--quota", "1GiB", "--data", "/srv/d"}, env);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->config.listen, "0.0.0.0:9000");
  EXPECT_EQ(r->config.data_dir, "/srv/d");
  EXPECT_EQ(r->config.retention_ms, 90'000);
  EXPECT_EQ(r->config.quota_bytes, 1LL << 30);
  // Settings given nowhere keep their defaults: 25 s for the pairing wait, 10 for
  // default_max_files and 2 GiB for default_max_bytes.
  EXPECT_EQ(r->config.pairing_wait_ms, 25'000);
  EXPECT_EQ(r->config.default_max_files, 10);
  EXPECT_EQ(r->config.default_max_bytes, 2LL << 30);

  auto none = [](const char*) -> const char* { return nullptr; };
  // Arguments without --data or its variable are refused, and so are zero threads and a zero
  // retention. --help succeeds on its own, without --data.
  EXPECT_FALSE(ParseArgs({}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--threads", "0"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--retention", "0s"}, none));
  EXPECT_TRUE(ParseArgs({"--help"}, none)->help);
  // "7d" is 7 × 86,400,000 ms. A negative duration is refused, and so is a byte count of
  // 99999999999 TiB, which is too large to hold.
  EXPECT_EQ(*ParseDurationMs("250ms"), 250);
  EXPECT_EQ(*ParseDurationMs("7d"), 7LL * 86'400'000);
  EXPECT_FALSE(ParseDurationMs("-1s"));
  EXPECT_FALSE(ParseBytes("99999999999TiB"));
}

TEST(ConfigTest, SharedDatabase) {
  auto none = [](const char*) -> const char* { return nullptr; };
  // An empty database setting means SQLite. A URL from PARVELIN_RELAY_DATABASE is taken, and
  // --database overrides it.
  EXPECT_TRUE(ParseArgs({"--data", "d"}, none)->config.database.empty());  // SQLite
  auto env = [](const char* name) -> const char* {
    return std::string(name) == "PARVELIN_RELAY_DATABASE" ? "postgresql://a@db/x" : nullptr;
  };
  EXPECT_EQ(ParseArgs({"--data", "d"}, env)->config.database, "postgresql://a@db/x");
  auto flag = ParseArgs({"--data", "d", "--database", "postgresql://b@db/y"}, env);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->config.database, "postgresql://b@db/y");
  // Refused without repeating the value, which may hold a password.
  auto bad = ParseArgs({"--data", "d", "--database", "mysql://u:secret@db/x"}, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos) << bad.error().Text();
  // The usage text must name the flag together with its argument, as "--database URL".
  EXPECT_NE(UsageText().find("--database URL"), std::string::npos);
}

TEST(ConfigTest, SharedBlobStore) {
  auto none = [](const char*) -> const char* { return nullptr; };
  auto d = ParseArgs({"--data", "d"}, none);
  ASSERT_TRUE(d);
  // By default blob_store is empty and the region is us-east-1. The two variables set the store
  // and the region, --s3-endpoint adds the endpoint, and a --blob-store flag replaces the
  // variable's bucket.
  EXPECT_TRUE(d->config.blob_store.empty());  // files in the data folder
  EXPECT_EQ(d->config.s3_region, "us-east-1");
  auto env = [](const char* name) -> const char* {
    std::string n = name;
    if (n == "PARVELIN_RELAY_BLOB_STORE") return "s3://env-bucket";
    if (n == "PARVELIN_RELAY_S3_REGION") return "eu-1";
    return nullptr;
  };
  auto e = ParseArgs({"--data", "d", "--s3-endpoint", "http://127.0.0.1:9000"}, env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->config.blob_store, "s3://env-bucket");
  EXPECT_EQ(e->config.s3_region, "eu-1");
  EXPECT_EQ(e->config.s3_endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(ParseArgs({"--data", "d", "--blob-store", "s3://b/p"}, env)->config.blob_store,
            "s3://b/p");
  EXPECT_FALSE(ParseArgs({"--data", "d", "--blob-store", "/srv/blobs"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--s3-endpoint", "s3.internal"}, none));
  // Each listed text must appear in UsageText, including the variable name AWS_SECRET_ACCESS_KEY.
  for (const char* text : {"--blob-store s3://BUCKET[/PREFIX]", "--s3-endpoint URL",
                           "--s3-region REGION", "AWS_SECRET_ACCESS_KEY"}) {
    EXPECT_NE(UsageText().find(text), std::string::npos) << text;
  }
}

TEST(ConfigTest, LimitsOnOneClientHaveDefaultsFlagsAndVariables) {
  auto none = [](const char*) -> const char* { return nullptr; };
  auto d = ParseArgs({"--data", "d"}, none);
  ASSERT_TRUE(d) << d.error().Text();
  // With neither a flag nor a variable set, the defaults are one hour of delivered grace, 30 s for
  // both the upload stall and the header timeout, 4 uploads per account, 10 registrations and 64
  // connections per address, and no trusted proxies.
  EXPECT_EQ(d->config.delivered_grace_ms, 3'600'000);
  EXPECT_EQ(d->config.upload_stall_ms, 30'000);
  EXPECT_EQ(d->config.uploads_per_account, 4);
  EXPECT_EQ(d->config.registrations_per_address, 10);
  EXPECT_EQ(d->config.connections_per_address, 64);
  EXPECT_EQ(d->config.header_timeout_ms, 30'000);
  EXPECT_TRUE(d->config.trust_proxy.empty());

  // The variables use the same duration and count forms as the flags: "2h" becomes 7,200,000 ms
  // and "5s" becomes 5,000 ms.
  auto env = [](const char* name) -> const char* {
    std::map<std::string, const char*> vars = {
        {"PARVELIN_RELAY_DELIVERED_GRACE", "2h"},
        {"PARVELIN_RELAY_UPLOAD_STALL", "10s"},
        {"PARVELIN_RELAY_UPLOADS_PER_ACCOUNT", "2"},
        {"PARVELIN_RELAY_REGISTRATIONS_PER_ADDRESS", "3"},
        {"PARVELIN_RELAY_CONNECTIONS_PER_ADDRESS", "8"},
        {"PARVELIN_RELAY_HEADER_TIMEOUT", "5s"},
        {"PARVELIN_RELAY_TRUST_PROXY", "127.0.0.1, ::1"},
    };
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second;
  };
  auto e = ParseArgs({"--data", "d", "--uploads-per-account=6", "--trust-proxy", "10.0.0.1"}, env);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->config.delivered_grace_ms, 7'200'000);
  EXPECT_EQ(e->config.upload_stall_ms, 10'000);
  EXPECT_EQ(e->config.uploads_per_account, 6);  // the flag wins
  EXPECT_EQ(e->config.registrations_per_address, 3);
  EXPECT_EQ(e->config.connections_per_address, 8);
  EXPECT_EQ(e->config.header_timeout_ms, 5'000);
  // A --trust-proxy flag replaces the variable's list instead of adding to it. The variable on its
  // own is split at the comma and trimmed into two addresses.
  EXPECT_EQ(e->config.trust_proxy, std::vector<std::string>{"10.0.0.1"});
  auto both = ParseArgs({"--data", "d"}, env);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->config.trust_proxy, (std::vector<std::string>{"127.0.0.1", "::1"}));

  // A host name is refused where an address is needed, and so are a zero upload stall and zero
  // connections per address.
  EXPECT_FALSE(ParseArgs({"--data", "d", "--trust-proxy", "proxy.example"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--upload-stall", "0s"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--connections-per-address", "0"}, none));
  auto bad_env = [](const char* name) -> const char* {
    return std::string(name) == "PARVELIN_RELAY_HEADER_TIMEOUT" ? "soon" : nullptr;
  };
  // An unreadable variable value makes ParseArgs fail with an error that names the variable, so
  // the wrong setting can be found.
  auto refused = ParseArgs({"--data", "d"}, bad_env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("PARVELIN_RELAY_HEADER_TIMEOUT"), std::string::npos);
  for (const char* flag : {"--delivered-grace", "--upload-stall", "--uploads-per-account",
                           "--registrations-per-address", "--connections-per-address",
                           "--header-timeout", "--trust-proxy", "PARVELIN_RELAY_TRUST_PROXY"}) {
    EXPECT_NE(UsageText().find(flag), std::string::npos) << flag;
  }
}

TEST(ConfigTest, TlsSettings) {
  auto env = [](const char* name) -> const char* {
    if (std::string(name) == "PARVELIN_RELAY_TLS_CERT") return "/etc/env.pem";
    if (std::string(name) == "PARVELIN_RELAY_TLS_KEY") return "/etc/env.key";
    return nullptr;
  };
  auto none = [](const char*) -> const char* { return nullptr; };
  // With only the variables set, both TLS paths come from them and plain HTTP stays off.
  auto from_env = ParseArgs({"--data", "d"}, env);
  ASSERT_TRUE(from_env) << from_env.error().Text();
  EXPECT_EQ(from_env->config.tls_cert, "/etc/env.pem");
  EXPECT_EQ(from_env->config.tls_key, "/etc/env.key");
  EXPECT_FALSE(from_env->config.allow_plain_http);

  // The flags may sit anywhere among the others and beat the variables. "1m" is one minute, or
  // 60,000 ms.
  auto flags = ParseArgs({"--tls-cert=/c.pem", "--data", "d", "--tls-key", "/k.pem",
                          "--allow-plain-http", "--retention", "1m"},
                         env);
  ASSERT_TRUE(flags) << flags.error().Text();
  EXPECT_EQ(flags->config.tls_cert, "/c.pem");
  EXPECT_EQ(flags->config.tls_key, "/k.pem");
  EXPECT_TRUE(flags->config.allow_plain_http);
  EXPECT_EQ(flags->config.retention_ms, 60'000);

  // A certificate without a key and a key without a certificate are both refused. So are
  // --tls-cert with no value after it and an empty "--tls-cert=" value.
  EXPECT_FALSE(ParseArgs({"--data", "d", "--tls-cert", "/c.pem"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--tls-key", "/k.pem"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--tls-cert"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--tls-cert=", "--tls-key", "k"}, none));
}

TEST(ListenTest, LoopbackAddresses) {
  struct Case {
    const char* listen;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8470", true}, {"127.0.0.2:0", true},          {"127.255.0.9:1", true},
      {"[::1]:8470", true},     {"0.0.0.0:8470", false},        {"[::]:0", false},
      {":8470", false},         {"192.0.2.1:80", false},        {"[2001:db8::1]:0", false},
      {"128.0.0.1:1", false},   {"[::ffff:127.0.0.1]:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto r = http::IsLoopback(c.listen);
    // Every listed address must parse. Only the two texts after the loop are errors: one has no
    // port, and the other's port 99999 is above 65535.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.loopback);
  }
  EXPECT_FALSE(http::IsLoopback("nowhere"));
  EXPECT_FALSE(http::IsLoopback("127.0.0.1:99999"));
}

// A wait looks at its code (a read of the records, a network round trip with PostgreSQL)
// without holding the registry of waits: other waits park, and a redemption's announcement
// reaches the looking wait, meanwhile.
TEST(PairingWaitsTest, LookingAtACodeHoldsUpNoOtherWait) {
  // CountWakes only counts Wake calls, so the test can tell which waits were woken and how often.
  struct CountWakes final : http::Pending {
    std::atomic<int> wakes{0};
    void Wake() override { ++wakes; }
  };
  Scheduler scheduler;
  PairingWaits waits(scheduler);
  CountWakes slow, other;
  auto until = Scheduler::Clock::now() + std::chrono::seconds(30);
  std::promise<void> looking, release;
  std::shared_future<void> released = release.get_future().share();
  uint64_t slow_id = 0, other_id = 0;
  // The slow wait's check signals looking and then blocks on released. While it blocks, the other
  // Park and the Notify run on their own threads. If Park held the registry during the check, both
  // would still be blocked when their 3 s ran out.
  auto parked_slow = std::async(std::launch::async, [&] {
    return waits.Park(
        "CODEAAAA", &slow, until,
        [&] {
          looking.set_value();
          released.wait();  // the look is still on its way
          return false;
        },
        &slow_id);
  });
  // Waiting here makes sure the slow check is under way before the other wait parks and the
  // announcement is sent.
  looking.get_future().wait();
  auto parked_other = std::async(std::launch::async, [&] {
    return waits.Park(
        "CODEBBBB", &other, until, [] { return false; }, &other_id);
  });
  auto notified = std::async(std::launch::async, [&] { waits.Notify("CODEAAAA"); });
  bool other_done = parked_other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  bool notify_done = notified.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Release comes only after both timed waits, so a blocked registry shows as a failed expectation
  // rather than a hang. It must come before the get calls, which would otherwise wait for the slow
  // Park forever.
  release.set_value();
  EXPECT_TRUE(other_done);
  EXPECT_TRUE(notify_done);
  // The slow check returns false, so both waits end kParked.
  EXPECT_EQ(parked_other.get(), PairingWaits::Parked::kParked);
  EXPECT_EQ(parked_slow.get(), PairingWaits::Parked::kParked);
  notified.get();
  // The announcement came while the slow wait was looking: it is woken to look again.
  EXPECT_EQ(slow.wakes.load(), 1);
  EXPECT_EQ(other.wakes.load(), 0);
  EXPECT_EQ(waits.Count(), 1u);  // the other wait; the woken one re-parks when it runs again
  // A wait whose code is decided at once is not left registered.
  uint64_t id = 7;
  EXPECT_EQ(waits.Park(
                "CODECCCC", &other, until, [] { return true; }, &id),
            PairingWaits::Parked::kDecided);
  waits.Notify("CODECCCC");
  EXPECT_EQ(other.wakes.load(), 0);
  EXPECT_EQ(waits.Count(), 1u);
  // Shutdown wakes the wait still registered, which is the other one, bringing its count to 1.
  waits.Shutdown();
  EXPECT_EQ(other.wakes.load(), 1);
}

TEST(SecretsTest, CodesAndIds) {
  // InitSecrets must succeed before any code, id or token is made.
  ASSERT_TRUE(InitSecrets());
  std::string code = NewPairingCode();
  EXPECT_EQ(code.size(), kPairingCodeLength);
  // NormalizePairingCode drops surrounding spaces, a newline and a dash inside the code. It
  // returns an empty string for a refused code, such as one with a character outside the alphabet
  // or one only three characters long.
  EXPECT_EQ(NormalizePairingCode(" " + code.substr(0, 4) + "-" + code.substr(4) + "\n"), code);
  EXPECT_EQ(NormalizePairingCode("ABCD0FGH"), "");  // 0 is not in the alphabet
  EXPECT_EQ(NormalizePairingCode("ABC"), "");
  // Two NewId calls differ, a token is 43 characters, and SameHash is true for two hashes of "a"
  // and false for "a" against "b".
  EXPECT_NE(NewId(), NewId());
  EXPECT_EQ(NewToken().size(), 43u);
  EXPECT_TRUE(SameHash(HashToken("a"), HashToken("a")));
  EXPECT_FALSE(SameHash(HashToken("a"), HashToken("b")));
}

class StoreTest : public ::testing::Test {
 protected:
  // The folder name joins the run's random seed and a fresh id, so each test gets a folder of its
  // own even when runs overlap.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pv-relay-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + NewId());
    std::filesystem::create_directories(dir_);
    auto s = SqliteStore::Open((dir_ / "relay.db").string());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    // Alice and Bob are stored with the token hashes of "alice-token" and "bob-token", which later
    // tests look up.
    for (auto* u : {&alice_, &bob_}) {
      ASSERT_TRUE(*store_->CreateUser(*u, HashToken(u->id + "-token"), 1000, {}));
    }
    // Alice's code CODE2345 is made at 1000 and expires at 5000. Bob redeems it at 2000, which
    // pairs the two accounts that every upload below relies on.
    ASSERT_TRUE(*store_->CreatePairing("CODE2345", "alice", 1000, 5000, 5));
    auto r = store_->RedeemPairing("CODE2345", "bob", 2000, 10, 1 << 20, {}, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->outcome, RedeemOutcome::kOk);
  }
  void TearDown() override {
    // The store is closed before its folder is removed, so its database files are not open while
    // they are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Status Upload(const std::string& blob, const std::string& delivery, int64_t now) {
    // Each upload goes from alice to bob with size 100 and a deadline 1000 ms after now. With now
    // = 3000, the file leaves Bob's inbox at 4000.
    UploadPlan p{"alice", blob, "name", 100, now, now + 1000, {{delivery, "bob"}}};
    // The callback passed to CommitUpload returns true for every call.
    auto r = store_->CommitUpload(p, [](const auto&, int64_t) { return true; });
    // A failed commit is passed back as its Status, and success becomes Ok().
    if (!r) return r.error();
    return Ok();
  }

  std::filesystem::path dir_;
  std::unique_ptr<SqliteStore> store_;
  User alice_{"alice", "Alice", kRecipient};
  User bob_{"bob", "Bob", kRecipient};
};

TEST_F(StoreTest, TokensFindTheirAccountOnly) {
  // UserByToken yields a result that holds an optional account. The outer check catches a store
  // error, and the inner one a token that matches no account.
  auto u = store_->UserByToken(HashToken("alice-token"));
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->name, "Alice");
  EXPECT_FALSE(*store_->UserByToken(HashToken("nobody")));
}

TEST_F(StoreTest, RedeemOutcomes) {
  // A code works once: not for the same redeemer again (an unfriend must stay done), and not
  // after its expiry.
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "bob", 2100, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "bob", 9000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);
  ASSERT_TRUE(*store_->CreateUser({"carol", "Carol", kRecipient}, HashToken("c"), 1000, {}));
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "carol", 2100, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUsed);
  ASSERT_TRUE(*store_->CreatePairing("CODE6789", "alice", 1000, 3000, 5));
  // Creating a code that already exists fails for another account, with a false inner result
  // rather than an error.
  EXPECT_FALSE(*store_->CreatePairing("CODE6789", "bob", 1000, 3000, 5));  // taken
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "alice", 2000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kOwnCode);
  // CODE6789 expires at 3000 and is tried at exactly 3000, so the expiry time itself already
  // counts as past.
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "carol", 3000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kExpired);
  EXPECT_EQ(store_->RedeemPairing("NOPE2345", "carol", 2000, 10, 1, {}, {})->outcome,
            RedeemOutcome::kUnknown);
}

TEST_F(StoreTest, AllowancesCountPerAccountAndPerAddress) {
  // Wrong codes: two allowed per account and per address within the window.
  Allowance carol{"carol", 1000, 2}, dave{"dave", 1000, 2}, home{"10.0.0.1", 1000, 2};
  auto redeem = [&](const std::string& code, const Allowance& who, int64_t now) {
    return store_->RedeemPairing(code, who.key, now, 10, 1, who, home)->outcome;
  };
  // Carol's unknown code and her used code each count once against carol and once against home,
  // reaching the limit of 2. Her third try is therefore blocked, and so is dave's first, because
  // it comes through home.
  EXPECT_EQ(redeem("NOPE2345", carol, 2000), RedeemOutcome::kUnknown);
  EXPECT_EQ(redeem("CODE2345", carol, 2000), RedeemOutcome::kUsed);  // used counts as wrong
  EXPECT_EQ(redeem("NOPE2345", carol, 2000), RedeemOutcome::kBlocked);
  EXPECT_EQ(redeem("NOPE2345", dave, 2000), RedeemOutcome::kBlocked);  // same address
  Allowance later_home{"10.0.0.1", 2500, 2}, later_dave{"dave", 2500, 2};
  EXPECT_EQ(store_->RedeemPairing("NOPE2345", "dave", 3000, 10, 1, later_dave, later_home)->outcome,
            RedeemOutcome::kUnknown);  // the window moved on

  // Registrations: two per address.
  Allowance addr{"10.0.0.2", 0, 2};
  EXPECT_TRUE(*store_->CreateUser({"u1", "U", kRecipient}, HashToken("u1"), 1000, addr));
  EXPECT_TRUE(*store_->CreateUser({"u2", "U", kRecipient}, HashToken("u2"), 1000, addr));
  EXPECT_FALSE(*store_->CreateUser({"u3", "U", kRecipient}, HashToken("u3"), 1000, addr));
  EXPECT_FALSE(*store_->UserByToken(HashToken("u3")));
  EXPECT_TRUE(
      *store_->CreateUser({"u3", "U", kRecipient}, HashToken("u3"), 1000, {"10.0.0.3", 0, 2}));
  // The sweep forgets old attempts.
  ASSERT_TRUE(store_->Sweep(5000, 0, 0, 5000));
  // After the sweep, the address that refused u3 takes a registration again.
  EXPECT_TRUE(*store_->CreateUser({"u4", "U", kRecipient}, HashToken("u4"), 6000, addr));
}

TEST_F(StoreTest, OnlyTheNewestCodesStayLive) {
  // Bob makes seven codes at 1000 through 1006 with 5 as the last argument. The two oldest,
  // LIVE0002 and LIVE0003, are gone, and the five newest stay.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(
        *store_->CreatePairing("LIVE000" + std::to_string(i + 2), "bob", 1000 + i, 9000, 5));
  }
  EXPECT_FALSE(*store_->GetPairing("LIVE0002"));
  EXPECT_FALSE(*store_->GetPairing("LIVE0003"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0004"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0008"));
}

TEST_F(StoreTest, DeliveryLifecycleFreesTheBlobOnceNoCopyIsLive) {
  // The upload at 3000 has a deadline of 4000. The inbox shows it at 3500 but not at 4000, when
  // the outbox says expired. A download started at 3500 turns that status into downloading, and
  // Cancel then answers kNotWaiting.
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  auto inbox = store_->Inbox("bob", 3500);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].sender_name, "Alice");
  EXPECT_TRUE(store_->Inbox("bob", 4000)->empty());  // past its deadline
  EXPECT_EQ(store_->Outbox("alice", 4000, 0, 10)->at(0).status, "expired");
  EXPECT_TRUE(*store_->StartDownload("d1", 3500, 90000));
  EXPECT_EQ(store_->Outbox("alice", 4000, 0, 10)->at(0).status, "downloading");
  EXPECT_EQ(store_->Cancel("d1", "alice", 4000)->outcome, CancelResult::kNotWaiting);
  // FinishDownload returns the blobs it freed. With no grace period, blob1, whose only copy this
  // is, is freed at once.
  auto freed = store_->FinishDownload("d1", 5000, 5000);  // no grace period
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  auto out = store_->Outbox("alice", 6000, 0, 10);
  EXPECT_EQ(out->at(0).status, "delivered");
  // The outbox keeps the delivery time of 5000 and a count of one attempt.
  EXPECT_EQ(out->at(0).delivered_at, 5000);
  EXPECT_EQ(out->at(0).attempts, 1);
  // Finished entries are forgotten after the history period.
  ASSERT_TRUE(store_->Sweep(7000, 6000, 0, 0));
  EXPECT_TRUE(store_->Outbox("alice", 7000, 0, 10)->empty());
}

TEST_F(StoreTest, DeliveredFileStaysFetchableForItsGracePeriod) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  ASSERT_TRUE(*store_->StartDownload("d1", 3100, 90000));
  // Finishing at 3200 with 8000 keeps blob1 until 8000. Nothing is freed yet, the file leaves
  // Bob's inbox, and the sender sees delivered.
  auto freed = store_->FinishDownload("d1", 3200, 8000);
  ASSERT_TRUE(freed);
  EXPECT_TRUE(freed->empty());
  EXPECT_TRUE(store_->Inbox("bob", 3300)->empty());
  EXPECT_EQ(store_->Outbox("alice", 3300, 0, 10)->at(0).status, "delivered");
  // Within the grace period the recipient may fetch it again (a resume); the sweep keeps it.
  EXPECT_EQ(store_->FindDownload("d1", "bob", 7000)->first, DownloadRefusal::kNone);
  EXPECT_TRUE(*store_->StartDownload("d1", 7000, 90000));
  EXPECT_EQ(store_->Outbox("alice", 7000, 0, 10)->at(0).status, "delivered");
  // A sweep at 7000 frees nothing, and blob1 is still listed.
  EXPECT_TRUE(store_->Sweep(7000, 0, 0, 0)->empty());
  EXPECT_EQ(*store_->AllBlobs(), std::vector<std::string>{"blob1"});
  // Alice is the sender, not the recipient, so her lookup gets kNotFound.
  EXPECT_EQ(store_->FindDownload("d1", "alice", 7000)->first, DownloadRefusal::kNotFound);
  // Past it: refused as delivered, and the sweep frees the bytes.
  EXPECT_EQ(store_->FindDownload("d1", "bob", 8000)->first, DownloadRefusal::kDelivered);
  // At 8000, the grace end itself, the download can no longer start, so the end is exclusive.
  EXPECT_FALSE(*store_->StartDownload("d1", 8000, 90000));
  EXPECT_EQ(*store_->Sweep(8000, 0, 0, 0), std::vector<std::string>{"blob1"});
}

TEST_F(StoreTest, SweepExpiresAndUnfriendCancels) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  ASSERT_TRUE(Upload("blob2", "d2", 3500));
  // At 4200, blob1's deadline of 4000 has passed and blob2's deadline of 4500 has not, so only
  // blob1 is freed.
  auto freed = store_->Sweep(4200, 0, 0, 0);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  // Unfriend returns a result holding an optional list of freed blobs. Bob's pending blob2 is
  // freed and Alice's outbox shows it canceled. A second unfriend of the same pair gives an empty
  // optional.
  auto gone = store_->Unfriend("bob", "alice", 4300);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, std::vector<std::string>{"blob2"});
  EXPECT_EQ(store_->Outbox("alice", 4400, 0, 10)->back().status, "canceled");
  EXPECT_TRUE(store_->Friends("alice")->empty());
  EXPECT_FALSE(*store_->Unfriend("bob", "alice", 4300));
}

TEST_F(StoreTest, RecordsSurviveReopening) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  // After the same file is closed and opened again, the pairing, the pending file and its blob
  // must all still be there.
  store_.reset();
  auto s = SqliteStore::Open((dir_ / "relay.db").string());
  ASSERT_TRUE(s) << s.error().Text();
  store_ = std::move(*s);
  EXPECT_EQ(store_->Friends("bob")->size(), 1u);
  EXPECT_EQ(store_->Inbox("bob", 3100)->size(), 1u);
  EXPECT_EQ(*store_->AllBlobs(), std::vector<std::string>{"blob1"});
}

// RawExec runs SQL on the database file through a connection of its own, as an operator's
// sqlite3 shell would, behind the store's back.
void RawExec(const std::filesystem::path& file, const char* sql) {
  // An ASSERT in this void helper returns only from the helper, and its failure still fails the
  // test.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  // sqlite3_exec runs each statement in sql in turn and sets msg to an error text, which
  // sqlite3_free releases.
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// RawInt returns the first column of the first row. It returns -1 when the file cannot be opened,
// the SQL cannot be prepared, or no row comes back.
int64_t RawInt(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      value = sqlite3_column_int64(st, 0);
    }
    // sqlite3_finalize and sqlite3_close accept null handles, so both are called on every path.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// An account removed from the database by hand is signed out at the next poll, and its files
// leave the recipients' inboxes at once (as Inbox leaves them out).
TEST_F(StoreTest, APollSeesAccountsRemovedByHand) {
  // Deleting alice's row by hand empties Bob's polled files, and Inbox agrees. Deleting bob's row
  // makes the poll for his token succeed with an empty optional.
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  ASSERT_EQ((*store_->PollInbox(HashToken("bob-token"), 3100))->files.size(), 1u);
  RawExec(dir_ / "relay.db", "DELETE FROM users WHERE id = 'alice'");
  auto polled = store_->PollInbox(HashToken("bob-token"), 3100);
  ASSERT_TRUE(polled && *polled);
  EXPECT_TRUE((*polled)->files.empty());
  EXPECT_TRUE(store_->Inbox("bob", 3100)->empty());
  RawExec(dir_ / "relay.db", "DELETE FROM users WHERE id = 'bob'");
  auto gone = store_->PollInbox(HashToken("bob-token"), 3100);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A database left at schema 2 by an older relay gets the multipart uploads' table, the inbox
// index and schema 4, and keeps its records.
TEST_F(StoreTest, AVersion2DatabaseIsUpgraded) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  store_.reset();
  auto file = dir_ / "relay.db";
  // The database is rolled back by dropping the index and the table and setting user_version to 2.
  // The next Open must rebuild both and raise the version to 4, with the delivery still readable.
  RawExec(file, "DROP INDEX deliveries_inbox; DROP TABLE multipart_uploads; "
                "PRAGMA user_version = 2;");
  auto s = SqliteStore::Open(file.string());
  ASSERT_TRUE(s) << s.error().Text();
  store_ = std::move(*s);
  EXPECT_EQ(RawInt(file, "PRAGMA user_version"), 4);
  EXPECT_EQ(RawInt(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'deliveries_inbox'"), 1);
  EXPECT_EQ(RawInt(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'multipart_uploads'"),
            1);
  EXPECT_EQ((*store_->PollInbox(HashToken("bob-token"), 3100))->files.size(), 1u);
}

// The token check and the inbox read on connections of their own while other threads write:
// every read that starts after a commit returned must see it, on whichever thread it runs.
TEST_F(StoreTest, ReadsOnOtherThreadsSeeEveryCommittedWrite) {
  // Each reader first loads committed. Every read after that must show at least that many files
  // and find the account u<seen>; with seen at 0, no account is required. Any shortfall or error
  // sets stale, which stops the readers and the writer.
  constexpr int kWrites = 60;
  std::atomic<int> committed{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // A reader's loop ends once it has seen all kWrites commits or any thread has found a stale
      // read.
      for (int seen = 0; seen < kWrites && !stale;) {
        seen = committed.load();
        auto inbox = store_->Inbox("bob", 3100);
        auto user = store_->UserByToken(HashToken("u" + std::to_string(seen) + "-token"));
        auto polled = store_->PollInbox(HashToken("bob-token"), 3100);
        if (!inbox || !user || static_cast<int>(inbox->size()) < seen || (seen > 0 && !*user) ||
            !polled || !*polled || static_cast<int>((*polled)->files.size()) < seen) {
          stale = true;
        }
      }
    });
  }
  for (int i = 1; i <= kWrites && !stale; ++i) {
    // Uploads at 3000 have a deadline of 4000, so all of them are still in Bob's inbox when read
    // at 3100.
    ASSERT_TRUE(Upload("blob" + std::to_string(i), "d" + std::to_string(i), 3000));
    std::string id = "u" + std::to_string(i);
    ASSERT_TRUE(*store_->CreateUser({id, "U", kRecipient}, HashToken(id + "-token"), 1000, {}));
    // committed is raised only after both writes have returned, so a reader that sees i may rely
    // on i files and on the account u<i>.
    committed = i;
    // A fresh thread (a pooled connection that another thread used before) sees it as well.
    std::thread([&] { EXPECT_EQ(static_cast<int>(store_->Inbox("bob", 3100)->size()), i); }).join();
  }
  for (auto& r : readers) r.join();
  EXPECT_FALSE(stale);
}

// SyncCounter puts a thin layer over SQLite's default file system that counts the flushes of
// write-ahead logs, so a test can tell whether a commit was on the disk when it returned.
class SyncCounter {
 public:
  // The copy of the default VFS keeps its other functions and data; only the name and xOpen
  // change. Registering it with 1 makes it the default for connections opened afterwards.
  SyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "pv-sync-counter";
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() {
    // The base VFS is made the default again before this one is unregistered, so later opens go
    // back to it.
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  static int64_t WalSyncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    int rc = base_->xOpen(vfs, name, file, flags, out);
    // Files that fail to open, have no methods, or are not write-ahead logs are returned
    // untouched, so only WAL syncs are counted.
    if (rc != SQLITE_OK || file->pMethods == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return rc;
    std::lock_guard lock(mu_);
    // One patched copy of each original methods table is kept and shared by every file that uses
    // that table. original_ records which table each open file had, so Sync and Close can forward
    // to it.
    auto& mine = methods_[file->pMethods];
    if (!mine) {
      mine = std::make_unique<sqlite3_io_methods>(*file->pMethods);
      mine->xSync = &Sync;
      mine->xClose = &Close;
    }
    original_[file] = file->pMethods;
    file->pMethods = mine.get();
    return rc;
  }
  static const sqlite3_io_methods* Original(sqlite3_file* f, bool forget) {
    std::lock_guard lock(mu_);
    const sqlite3_io_methods* m = original_.at(f);
    if (forget) original_.erase(f);
    return m;
  }
  static int Sync(sqlite3_file* f, int flags) {
    {
      std::lock_guard lock(mu_);
      ++syncs_;
    }
    // The count is raised under the lock, and the call then goes on to the file's original xSync
    // outside the lock.
    return Original(f, false)->xSync(f, flags);
  }
  // Close removes the file's entry from original_ and then forwards to the original xClose.
  static int Close(sqlite3_file* f) { return Original(f, true)->xClose(f); }

  // All state is static because SQLite calls Open, Sync and Close as plain functions with no
  // pointer back to an object. mu_ guards syncs_ and both maps against connections on several
  // threads.
  static inline sqlite3_vfs* base_ = nullptr;
  static inline std::mutex mu_;
  static inline int64_t syncs_ = 0;
  static inline std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> methods_;
  static inline std::map<sqlite3_file*, const sqlite3_io_methods*> original_;
  sqlite3_vfs vfs_{};
};

TEST(StoreDurabilityTest, AnUploadsRecordIsOnDiskWhenItsCommitReturns) {
  // The counter is made before the store opens, so the store's connections open their WAL files
  // through it. The store's block ends before the counter is destroyed.
  SyncCounter counter;
  auto dir = std::filesystem::temp_directory_path() / ("pv-relay-sync-" + NewId());
  std::filesystem::create_directories(dir);
  {
    auto opened = SqliteStore::Open((dir / "relay.db").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    auto& store = **opened;
    for (const char* id : {"alice", "bob"}) {
      ASSERT_TRUE(*store.CreateUser({id, id, kRecipient}, HashToken(id), 1000, {}));
    }
    ASSERT_TRUE(*store.CreatePairing("CODE2345", "alice", 1000, 5000, 5));
    ASSERT_EQ(store.RedeemPairing("CODE2345", "bob", 2000, 10, 1 << 20, {}, {})->outcome,
              RedeemOutcome::kOk);
    // The count is taken after setup, so only the calls that follow are measured.
    int64_t before = SyncCounter::WalSyncs();
    // Polls stay cheap: reading waits for no disk.
    ASSERT_TRUE(store.Inbox("bob", 2000));
    ASSERT_TRUE(store.Outbox("alice", 2000, 0, 10));
    ASSERT_TRUE(store.UserByToken(HashToken("bob")));
    EXPECT_EQ(SyncCounter::WalSyncs(), before);
    UploadPlan p{"alice", "blob1", "name", 100, 3000, 9000, {{"d1", "bob"}}};
    ASSERT_TRUE(*store.CommitUpload(p, [](const auto&, int64_t) { return true; }));
    // The upload's commit must have flushed the WAL at least once before it returned.
    EXPECT_GT(SyncCounter::WalSyncs(), before) << "the upload's record was not flushed";
    // Other writes keep the cheaper level.
    int64_t after = SyncCounter::WalSyncs();
    ASSERT_TRUE(*store.CreatePairing("CODE6789", "alice", 3000, 9000, 5));
    // Creating a pairing afterwards must add no flush.
    EXPECT_EQ(SyncCounter::WalSyncs(), after);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parvelin::relay
