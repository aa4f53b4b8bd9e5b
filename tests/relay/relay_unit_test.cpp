// Unit tests of the relay's pure parts: key checking, text rules, ranges, flags, pairing codes
// and the record store on a temporary SQLite file.
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/age_key.h"
#include "relay/config.h"
#include "relay/http/listen.h"
#include "relay/http/range.h"
#include "relay/secrets.h"
#include "relay/store/sqlite_store.h"
#include "relay/text_rules.h"

namespace parvelin::relay {
namespace {

// Made by age-keygen.
constexpr const char* kRecipient = "age1q6jw7zhgeus4dct7r7srn8cg3zdydcjlchvy73aterfqzy253gpqcn44a6";

TEST(AgeKeyTest, AcceptsOnlyValidX25519Recipients) {
  std::string upper = kRecipient;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string flipped = kRecipient;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = kRecipient;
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
    auto r = CanonicalAgeRecipient(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, kRecipient);
    }
  }
}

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
    if (c.out.empty()) {
      EXPECT_TRUE(std::holds_alternative<TextRefusal>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.out);
    }
  }
  EXPECT_EQ(HumanBytes(2LL << 30), "2 GiB");
  EXPECT_EQ(HumanBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(HumanBytes(600), "600 bytes");
  EXPECT_TRUE(CheckTag("").size() > 0);
  EXPECT_TRUE(CheckTag("work mates").empty());
  EXPECT_TRUE(CheckAlias("").empty());
  EXPECT_FALSE(CheckNameEnc("a\x01").empty());
}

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
    auto r = http::ParseRange(c.header ? std::optional<std::string_view>(*c.header)
                                       : std::nullopt,
                              c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (r.kind != RangeResult::kUnsatisfiable) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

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
  EXPECT_EQ(r->config.pairing_wait_ms, 25'000);
  EXPECT_EQ(r->config.default_max_files, 10);
  EXPECT_EQ(r->config.default_max_bytes, 2LL << 30);

  auto none = [](const char*) -> const char* { return nullptr; };
  EXPECT_FALSE(ParseArgs({}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--threads", "0"}, none));
  EXPECT_FALSE(ParseArgs({"--data", "d", "--retention", "0s"}, none));
  EXPECT_TRUE(ParseArgs({"--help"}, none)->help);
  EXPECT_EQ(*ParseDurationMs("250ms"), 250);
  EXPECT_EQ(*ParseDurationMs("7d"), 7LL * 86'400'000);
  EXPECT_FALSE(ParseDurationMs("-1s"));
  EXPECT_FALSE(ParseBytes("99999999999TiB"));
}

TEST(ConfigTest, TlsSettings) {
  auto env = [](const char* name) -> const char* {
    if (std::string(name) == "PARVELIN_RELAY_TLS_CERT") return "/etc/env.pem";
    if (std::string(name) == "PARVELIN_RELAY_TLS_KEY") return "/etc/env.key";
    return nullptr;
  };
  auto none = [](const char*) -> const char* { return nullptr; };
  auto from_env = ParseArgs({"--data", "d"}, env);
  ASSERT_TRUE(from_env) << from_env.error().Text();
  EXPECT_EQ(from_env->config.tls_cert, "/etc/env.pem");
  EXPECT_EQ(from_env->config.tls_key, "/etc/env.key");
  EXPECT_FALSE(from_env->config.allow_plain_http);

  auto flags = ParseArgs({"--tls-cert=/c.pem", "--data", "d", "--tls-key", "/k.pem",
                          "--allow-plain-http", "--retention", "1m"},
                         env);
  ASSERT_TRUE(flags) << flags.error().Text();
  EXPECT_EQ(flags->config.tls_cert, "/c.pem");
  EXPECT_EQ(flags->config.tls_key, "/k.pem");
  EXPECT_TRUE(flags->config.allow_plain_http);
  EXPECT_EQ(flags->config.retention_ms, 60'000);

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
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.loopback);
  }
  EXPECT_FALSE(http::IsLoopback("nowhere"));
  EXPECT_FALSE(http::IsLoopback("127.0.0.1:99999"));
}

TEST(SecretsTest, CodesAndIds) {
  ASSERT_TRUE(InitSecrets());
  std::string code = NewPairingCode();
  EXPECT_EQ(code.size(), kPairingCodeLength);
  EXPECT_EQ(NormalizePairingCode(" " + code.substr(0, 4) + "-" + code.substr(4) + "\n"), code);
  EXPECT_EQ(NormalizePairingCode("ABCD0FGH"), "");  // 0 is not in the alphabet
  EXPECT_EQ(NormalizePairingCode("ABC"), "");
  EXPECT_NE(NewId(), NewId());
  EXPECT_EQ(NewToken().size(), 43u);
  EXPECT_TRUE(SameHash(HashToken("a"), HashToken("a")));
  EXPECT_FALSE(SameHash(HashToken("a"), HashToken("b")));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pv-relay-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + NewId());
    std::filesystem::create_directories(dir_);
    auto s = SqliteStore::Open((dir_ / "relay.db").string());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    for (auto* u : {&alice_, &bob_}) {
      ASSERT_TRUE(store_->CreateUser(*u, HashToken(u->id + "-token"), 1000));
    }
    ASSERT_TRUE(*store_->CreatePairing("CODE2345", "alice", 1000, 5000, 5));
    auto r = store_->RedeemPairing("CODE2345", "bob", 2000, 10, 1 << 20);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->outcome, RedeemOutcome::kOk);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  Status Upload(const std::string& blob, const std::string& delivery, int64_t now) {
    UploadPlan p{"alice", blob, "name", 100, now, now + 1000, {{delivery, "bob"}}};
    auto r = store_->CommitUpload(p, [](const auto&, int64_t) { return true; });
    if (!r) return r.error();
    return Ok();
  }

  std::filesystem::path dir_;
  std::unique_ptr<SqliteStore> store_;
  User alice_{"alice", "Alice", kRecipient};
  User bob_{"bob", "Bob", kRecipient};
};

TEST_F(StoreTest, TokensFindTheirAccountOnly) {
  auto u = store_->UserByToken(HashToken("alice-token"));
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->name, "Alice");
  EXPECT_FALSE(*store_->UserByToken(HashToken("nobody")));
}

TEST_F(StoreTest, RedeemOutcomes) {
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "bob", 2100, 10, 1)->outcome,
            RedeemOutcome::kOk);  // the same redeemer again
  ASSERT_TRUE(store_->CreateUser({"carol", "Carol", kRecipient}, HashToken("c"), 1000));
  EXPECT_EQ(store_->RedeemPairing("CODE2345", "carol", 2100, 10, 1)->outcome,
            RedeemOutcome::kUsed);
  ASSERT_TRUE(*store_->CreatePairing("CODE6789", "alice", 1000, 3000, 5));
  EXPECT_FALSE(*store_->CreatePairing("CODE6789", "bob", 1000, 3000, 5));  // taken
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "alice", 2000, 10, 1)->outcome,
            RedeemOutcome::kOwnCode);
  EXPECT_EQ(store_->RedeemPairing("CODE6789", "carol", 3000, 10, 1)->outcome,
            RedeemOutcome::kExpired);
  EXPECT_EQ(store_->RedeemPairing("NOPE2345", "carol", 2000, 10, 1)->outcome,
            RedeemOutcome::kUnknown);
}

TEST_F(StoreTest, OnlyTheNewestCodesStayLive) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(*store_->CreatePairing("LIVE000" + std::to_string(i + 2), "bob", 1000 + i, 9000, 5));
  }
  EXPECT_FALSE(*store_->GetPairing("LIVE0002"));
  EXPECT_FALSE(*store_->GetPairing("LIVE0003"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0004"));
  EXPECT_TRUE(*store_->GetPairing("LIVE0008"));
}

TEST_F(StoreTest, DeliveryLifecycleFreesTheBlobOnceNoCopyIsLive) {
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
  auto freed = store_->FinishDownload("d1", 5000);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  auto out = store_->Outbox("alice", 6000, 0, 10);
  EXPECT_EQ(out->at(0).status, "delivered");
  EXPECT_EQ(out->at(0).delivered_at, 5000);
  EXPECT_EQ(out->at(0).attempts, 1);
  // Finished entries are forgotten after the history period.
  ASSERT_TRUE(store_->Sweep(7000, 6000, 0));
  EXPECT_TRUE(store_->Outbox("alice", 7000, 0, 10)->empty());
}

TEST_F(StoreTest, SweepExpiresAndUnfriendCancels) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  ASSERT_TRUE(Upload("blob2", "d2", 3500));
  auto freed = store_->Sweep(4200, 0, 0);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, std::vector<std::string>{"blob1"});
  auto gone = store_->Unfriend("bob", "alice", 4300);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(**gone, std::vector<std::string>{"blob2"});
  EXPECT_EQ(store_->Outbox("alice", 4400, 0, 10)->back().status, "canceled");
  EXPECT_TRUE(store_->Friends("alice")->empty());
  EXPECT_FALSE(*store_->Unfriend("bob", "alice", 4300));
}

TEST_F(StoreTest, RecordsSurviveReopening) {
  ASSERT_TRUE(Upload("blob1", "d1", 3000));
  store_.reset();
  auto s = SqliteStore::Open((dir_ / "relay.db").string());
  ASSERT_TRUE(s) << s.error().Text();
  store_ = std::move(*s);
  EXPECT_EQ(store_->Friends("bob")->size(), 1u);
  EXPECT_EQ(store_->Inbox("bob", 3100)->size(), 1u);
  EXPECT_EQ(*store_->AllBlobs(), std::vector<std::string>{"blob1"});
}

}  // namespace
}  // namespace parvelin::relay
