// Process tests of parvelin-relay over raw HTTP: every refusal a client can provoke, the
// delivery states, retention, ranges, rate limits and crash safety. Each test runs its own
// relay on a free loopback port with a fresh data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "relay/api_helper.h"
#include "testing/relay_process.h"

namespace parvelin::relaytest {
namespace {

using testing::RelayProcess;

class RelayApiTest : public RelayFixture {
 protected:
  void SetUp() override { StartRelay(); }
};

TEST_F(RelayApiTest, RegistrationRecordsCleanedNameAndRefusesBadInput) {
  Account a = api_->Register("  Alice\tSmith  ");
  EXPECT_EQ(a.name, "Alice Smith");
  EXPECT_EQ(a.token.size(), 43u);
  EXPECT_GE(a.id.size(), 22u);
  for (char c : a.id) EXPECT_TRUE(c != '/' && c != '\\' && c != ':');

  std::string key = NewRecipient();
  std::string broken = key;
  broken.back() = broken.back() == 'q' ? 'p' : 'q';  // checksum no longer matches
  struct Case {
    const char* what;
    std::string body;
    const char* code;
  } cases[] = {
      {"bad checksum", Json{{"name", "X"}, {"pubkey", broken}}.dump(), "invalid_pubkey"},
      {"not bech32", Json{{"name", "X"}, {"pubkey", "ssh-ed25519 AAAA"}}.dump(), "invalid_pubkey"},
      {"missing key", Json{{"name", "X"}}.dump(), "invalid_pubkey"},
      {"empty name", Json{{"name", "   "}, {"pubkey", key}}.dump(), "invalid_name"},
      {"name not text", Json{{"name", 5}, {"pubkey", key}}.dump(), "invalid_name"},
      {"not json", "{name:", "invalid_json"},
      {"json array", "[1,2]", "invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer r = api_->Call("POST", "/v1/users", "", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error_code(), c.code);
    EXPECT_FALSE(r.error_message().empty());
  }
}

TEST_F(RelayApiTest, EveryEndpointButRegistrationNeedsAValidToken) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"PATCH", "/v1/users/me"},
      {"POST", "/v1/pairings"},
      {"POST", "/v1/pairings/redeem"},
      {"POST", "/v1/pairings/wait"},
      {"GET", "/v1/friends"},
      {"PUT", "/v1/friends/x/tags/t"},
      {"DELETE", "/v1/friends/x/tags/t"},
      {"PUT", "/v1/friends/x/alias"},
      {"DELETE", "/v1/friends/x/alias"},
      {"PUT", "/v1/friends/x/limits"},
      {"DELETE", "/v1/friends/x"},
      {"PUT", "/v1/files?name=a&to=b"},
      {"GET", "/v1/inbox"},
      {"GET", "/v1/outbox"},
      {"GET", "/v1/files/x"},
      {"DELETE", "/v1/files/x"},
  };
  Account a = api_->Register("Alice");
  for (const auto& c : cases) {
    for (std::string token : {std::string(), std::string("bogus"), a.token + "x"}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " token=" + token);
      Answer r = api_->Call(c.method, c.path, token, "{}");
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(r.error_code(), "unauthorized");
    }
  }
  // A poll without a body (as clients send it) is refused the same way.
  for (std::string token : {std::string(), std::string("bogus"), a.token + "x"}) {
    SCOPED_TRACE("poll without a body, token=" + token);
    Answer r = api_->Call("GET", "/v1/inbox", token);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.error_code(), "unauthorized");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
  }
  Answer basic =
      api_->Call("GET", "/v1/inbox", "", "", "", {{"Authorization", "Basic " + a.token}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(api_->Call("GET", "/v1/inbox", a.token).status, 200);
}

TEST_F(RelayApiTest, UnknownPathsAndMethodsAndOversizeBodies) {
  Account a = api_->Register("Alice");
  EXPECT_EQ(api_->Call("GET", "/v2/inbox", a.token).status, 404);
  EXPECT_EQ(api_->Call("POST", "/v1/inbox", a.token).status, 405);
  std::string big = Json{{"name", std::string(70 * 1024, 'x')}}.dump();
  Answer r = api_->Call("PATCH", "/v1/users/me", a.token, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.error_code(), "body_too_large");
  Answer renamed = api_->Call("PATCH", "/v1/users/me", a.token, Json{{"name", " Al "}}.dump());
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json()["name"], "Al");
}

TEST_F(RelayApiTest, PairingMakesFriendsOnBothSidesOnce) {
  Account a = api_->Register("Alice");
  Account b = api_->Register("Bob");
  Account c = api_->Register("Carol");
  Answer code = api_->Call("POST", "/v1/pairings", a.token);
  ASSERT_EQ(code.status, 201);
  std::string text = code.json()["code"];
  EXPECT_EQ(text.size(), 8u);
  EXPECT_NE(code.json()["expires_at"].get<std::string>().find('T'), std::string::npos);

  Answer own = api_->Call("POST", "/v1/pairings/redeem", a.token, Json{{"code", text}}.dump());
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(own.error_code(), "own_code");

  // Typed in lower case with a dash: still the same code.
  std::string typed = text.substr(0, 4) + "-" + text.substr(4);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
  Answer ok = api_->Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", typed}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json f = ok.json()["friend"];
  EXPECT_EQ(f["id"], a.id);
  EXPECT_EQ(f["name"], "Alice");
  EXPECT_EQ(f["pubkey"], a.pubkey);
  EXPECT_EQ(f["max_files"], 10);
  EXPECT_EQ(f["max_bytes"], 2147483648LL);
  EXPECT_TRUE(f["tags"].is_array());
  EXPECT_FALSE(f.contains("alias"));

  Answer used = api_->Call("POST", "/v1/pairings/redeem", c.token, Json{{"code", text}}.dump());
  EXPECT_EQ(used.status, 410);
  EXPECT_EQ(used.error_code(), "code_used");

  // The inviter's wait learns the friend at once now.
  Answer wait = api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", text}}.dump());
  ASSERT_EQ(wait.status, 200);
  EXPECT_EQ(wait.json()["friend"]["id"], b.id);
  // Another account cannot wait on it.
  EXPECT_EQ(api_->Call("POST", "/v1/pairings/wait", c.token, Json{{"code", text}}.dump()).status,
            404);

  for (const auto& [who, other] : {std::pair{a, b}, std::pair{b, a}}) {
    Json list = api_->Call("GET", "/v1/friends", who.token).json()["friends"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], other.id);
    EXPECT_TRUE(list[0]["online"]);
  }
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", c.token).json()["friends"].empty());
}

TEST_F(RelayApiTest, PairingWaitIsAnsweredByTheRedemption) {
  auto [a, b] = std::pair{api_->Register("Alice"), api_->Register("Bob")};
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  Answer wait;
  std::thread waiter([&] {
    wait = api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", code}}.dump());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Answer ok = api_->Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", code}}.dump());
  waiter.join();
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(wait.status, 200) << wait.body;
  EXPECT_EQ(wait.json()["friend"]["id"], b.id);
  EXPECT_EQ(wait.json()["friend"]["name"], "Bob");
}

TEST_F(RelayApiTest, PairingWaitEndsWith204AfterTheWaitPeriod) {
  relay_.reset();
  StartRelay({"--pairing-wait", "300ms"});
  Account a = api_->Register("Alice");
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  Answer wait = api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", code}}.dump());
  EXPECT_EQ(wait.status, 204);
  EXPECT_TRUE(wait.body.empty());
  EXPECT_EQ(
      api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", "ZZZZZZZZ"}}.dump()).status,
      404);
}

TEST_F(RelayApiTest, ExpiredCodesAreRefused) {
  relay_.reset();
  StartRelay({"--pairing-code-ttl", "500ms"});
  Account a = api_->Register("Alice");
  Account b = api_->Register("Bob");
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Answer r = api_->Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", code}}.dump());
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.error_code(), "code_expired");
  Answer w = api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", code}}.dump());
  EXPECT_EQ(w.status, 410);
}

TEST_F(RelayApiTest, WrongCodesAreRateLimitedPerAccount) {
  relay_.reset();
  StartRelay({"--redeem-attempts", "3"});
  Account a = api_->Register("Alice");
  Account b = api_->Register("Bob");
  Account c = api_->Register("Carol");
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  for (std::string wrong : {"AAAAAAAA", "short", "BBBBBBBB"}) {
    EXPECT_EQ(
        api_->Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", wrong}}.dump()).status,
        404);
  }
  Answer blocked = api_->Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", code}}.dump());
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.error_code(), "too_many_attempts");
  // Another account on another host is not held back, and the code is still good.
  EXPECT_EQ(RawCall(relay_->Port(), "127.0.0.2", "POST", "/v1/pairings/redeem", c.token,
                    Json{{"code", code}}.dump())
                .status,
            200);
}

TEST_F(RelayApiTest, FriendSettingsAreEachUsersOwn) {
  auto [a, b] = Friends();
  std::string base = "/v1/friends/" + b.id;
  EXPECT_EQ(api_->Call("PUT", base + "/tags/work%20mates", a.token).status, 204);
  EXPECT_EQ(api_->Call("PUT", base + "/tags/a%2Fb", a.token).status, 204);
  EXPECT_EQ(api_->Call("PUT", base + "/tags/a%2Fb", a.token).status, 204);  // idempotent
  EXPECT_EQ(api_->Call("PUT", base + "/alias", a.token, Json{{"alias", "Bobby"}}.dump()).status,
            204);
  EXPECT_EQ(api_->Call("PUT", base + "/limits", a.token,
                       Json{{"max_bytes", 1048576}, {"max_files", 3}}.dump())
                .status,
            204);
  Json f = api_->Call("GET", "/v1/friends", a.token).json()["friends"][0];
  EXPECT_EQ(f["tags"], Json::array({"a/b", "work mates"}));
  EXPECT_EQ(f["alias"], "Bobby");
  EXPECT_EQ(f["max_files"], 3);
  EXPECT_EQ(f["max_bytes"], 1048576);
  // Bob's view of Alice is untouched.
  Json g = api_->Call("GET", "/v1/friends", b.token).json()["friends"][0];
  EXPECT_TRUE(g["tags"].empty());
  EXPECT_FALSE(g.contains("alias"));

  EXPECT_EQ(api_->Call("DELETE", base + "/tags/a%2Fb", a.token).status, 204);
  EXPECT_EQ(api_->Call("DELETE", base + "/alias", a.token).status, 204);
  f = api_->Call("GET", "/v1/friends", a.token).json()["friends"][0];
  EXPECT_EQ(f["tags"], Json::array({"work mates"}));
  EXPECT_FALSE(f.contains("alias"));

  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"negative limit", base + "/limits", Json{{"max_bytes", -1}, {"max_files", 3}}.dump(), 400},
      {"fractional limit", base + "/limits", R"({"max_bytes":1.5,"max_files":3})", 400},
      {"limit as text", base + "/limits", R"({"max_bytes":"1","max_files":3})", 400},
      {"missing limit", base + "/limits", R"({"max_files":3})", 400},
      {"alias not text", base + "/alias", R"({"alias":3})", 400},
      {"alias with newline", base + "/alias", Json{{"alias", "a\nb"}}.dump(), 400},
      {"stranger's limits", "/v1/friends/nobody/limits",
       Json{{"max_bytes", 1}, {"max_files", 1}}.dump(), 404},
      {"stranger's alias", "/v1/friends/nobody/alias", Json{{"alias", "x"}}.dump(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer r = api_->Call("PUT", c.path, a.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.error_message().empty());
  }
  EXPECT_EQ(api_->Call("PUT", "/v1/friends/nobody/tags/x", a.token).status, 404);
  EXPECT_EQ(api_->Call("PUT", base + "/tags/" + std::string(101, 'x'), a.token).status, 400);
}

TEST_F(RelayApiTest, UploadInboxRangedDownloadAndDelivery) {
  relay_.reset();
  StartRelay({"--delivered-grace", "0s"});  // a delivered file is deleted at once
  auto [a, b] = Friends();
  Account c = api_->Register("Carol");
  api_->Pair(a, c);
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7 % 251));
  Answer up = api_->Upload(a, {b.id, c.id, b.id}, payload);  // duplicates count once
  ASSERT_EQ(up.status, 200) << up.body;
  Json files = up.json()["files"];
  ASSERT_EQ(files.size(), 2u);
  std::string for_b = files[0]["recipient_id"] == b.id ? files[0]["id"] : files[1]["id"];
  std::string for_c = files[0]["recipient_id"] == c.id ? files[0]["id"] : files[1]["id"];
  EXPECT_NE(for_b, for_c);

  Json inbox = api_->Call("GET", "/v1/inbox", b.token).json()["files"];
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["id"], for_b);
  EXPECT_EQ(inbox[0]["sender_id"], a.id);
  EXPECT_EQ(inbox[0]["sender_name"], "Alice");
  EXPECT_EQ(inbox[0]["name_enc"], "bmFtZQ");
  EXPECT_EQ(inbox[0]["size"], 300000);
  EXPECT_EQ(api_->OutboxStatus(a, for_b), "waiting");

  // Only the recipient may download, only the sender may withdraw.
  EXPECT_EQ(api_->Call("GET", "/v1/files/" + for_b, c.token).status, 404);
  EXPECT_EQ(api_->Call("GET", "/v1/files/" + for_b, a.token).status, 404);
  EXPECT_EQ(api_->Call("DELETE", "/v1/files/" + for_b, b.token).status, 404);
  EXPECT_EQ(api_->Call("DELETE", "/v1/files/" + for_b, c.token).status, 404);

  struct Case {
    const char* range;
    int status;
    size_t first;
    size_t length;
  } cases[] = {
      {"bytes=300000-", 416, 0, 0},
      {"bytes=400000-", 416, 0, 0},
      {"bytes=1-2,5-6", 416, 0, 0},
      {"bytes=x-", 416, 0, 0},
      {"bytes=100-199", 206, 100, 100},
      {"bytes=1000-", 206, 1000, 299000},  // last: it reaches the end, so the file is delivered
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    Answer r = api_->Call("GET", "/v1/files/" + for_b, b.token, "", "", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status);
    if (k.status == 416) {
      EXPECT_EQ(r.header("Content-Range"), "bytes */300000");
      EXPECT_EQ(r.error_code(), "range_not_satisfiable");
    } else {
      EXPECT_EQ(r.body, payload.substr(k.first, k.length));
      EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(k.first) + "-" +
                                               std::to_string(k.first + k.length - 1) + "/300000");
    }
  }
  // The tail reached the end: delivered, no longer listed, no longer served.
  EXPECT_TRUE(Eventually([&] { return api_->OutboxStatus(a, for_b) == "delivered"; }));
  EXPECT_TRUE(api_->InboxIds(b).empty());
  Answer again = api_->Call("GET", "/v1/files/" + for_b, b.token);
  EXPECT_EQ(again.status, 410);
  Json out = api_->Call("GET", "/v1/outbox", a.token).json()["files"];
  for (const auto& f : out) {
    if (f["id"] == for_b) {
      EXPECT_TRUE(f["delivered_at"].is_string());
      EXPECT_GE(f["attempts"].get<int>(), 1);
      EXPECT_EQ(f["recipient_name"], "Bob");
    } else {
      EXPECT_TRUE(f["delivered_at"].is_null());
    }
  }
  // Carol's copy is still stored; the whole file without a Range header is 200.
  Answer whole = api_->Call("GET", "/v1/files/" + for_c, c.token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, payload);
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

// The inbox answer is written without a JSON tree: it must read byte for byte as the JSON
// library writes it (compact, fields in a fixed order, non-ASCII text as is).
TEST_F(RelayApiTest, InboxAnswerIsTheLibrarysCompactJson) {
  auto [a, b] = Friends();
  EXPECT_EQ(api_->Call("GET", "/v1/inbox", b.token).body, R"({"files":[]})");
  Account z = api_->Register("Zoë Ångström 日本");
  api_->Pair(z, b);
  ASSERT_EQ(api_->Upload(a, {b.id}, "one").status, 200);
  ASSERT_EQ(api_->Upload(z, {b.id}, "two", "dHdv").status, 200);
  std::string body = api_->Call("GET", "/v1/inbox", b.token).body;
  auto parsed = nlohmann::ordered_json::parse(body);
  EXPECT_EQ(parsed.dump(), body);
  ASSERT_EQ(parsed["files"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed["files"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sender_id", "sender_name", "name_enc", "size",
                                            "created_at", "deadline"}));
  EXPECT_EQ(parsed["files"][1]["sender_name"], "Zoë Ångström 日本");
  EXPECT_EQ(parsed["files"][1]["size"], 3);
  // A poll with a (JSON) body is read first, then answered with the same bytes.
  EXPECT_EQ(api_->Call("GET", "/v1/inbox", b.token, "{}").body, body);
}

TEST_F(RelayApiTest, UploadRefusalsSayWhy) {
  relay_.reset();
  StartRelay({"--quota", "1000"});
  auto [a, b] = Friends();
  Account stranger = api_->Register("Stranger");
  ASSERT_EQ(api_->Call("PUT", "/v1/friends/" + a.id + "/limits", b.token,
                       Json{{"max_bytes", 600}, {"max_files", 1}}.dump())
                .status,
            204);
  Answer r = api_->Upload(a, {stranger.id}, "x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error_code(), "not_friend");
  EXPECT_EQ(api_->Upload(a, {a.id}, "x").status, 403);
  r = api_->Upload(a, {b.id}, std::string(601, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.error_message().find("Bob"), std::string::npos) << r.error_message();
  EXPECT_NE(r.error_message().find("600 bytes"), std::string::npos) << r.error_message();
  ASSERT_EQ(api_->Upload(a, {b.id}, std::string(500, 'x')).status, 200);
  r = api_->Upload(a, {b.id}, "y");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error_code(), "too_many_files");
  EXPECT_NE(r.error_message().find("Bob already has 1 file"), std::string::npos);
  // The quota counts what waits: 500 stored, 600 more would pass 1000.
  ASSERT_EQ(api_->Call("PUT", "/v1/friends/" + a.id + "/limits", b.token,
                       Json{{"max_bytes", 5000}, {"max_files", 5}}.dump())
                .status,
            204);
  r = api_->Upload(a, {b.id}, std::string(600, 'x'));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.error_code(), "quota_exceeded");
  EXPECT_EQ(api_->Upload(a, {}, "x").status, 400);
  EXPECT_EQ(api_->Upload(a, {b.id}, "x", "").status, 400);
  EXPECT_EQ(api_->InboxIds(b).size(), 1u);
}

TEST_F(RelayApiTest, UploadNeedsContentLengthAndTheWholeBody) {
  // libmicrohttpd can miss a hang-up that arrives together with the data; the stall guard then
  // drops the upload within its period, so the period here is short.
  StartRelay({"--upload-stall", "2s"});
  auto [a, b] = Friends();
  std::string head = "PUT /v1/files?name=bmFtZQ&to=" + b.id +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.token + "\r\n";
  std::string chunked = RawExchange(
      relay_->Port(), head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false);
  EXPECT_NE(chunked.find("411"), std::string::npos) << chunked;
  // Declares 1000 bytes, sends 500 and gives up: nothing is listed, nothing stays on disk.
  std::string cut = RawExchange(
      relay_->Port(), head + "Content-Length: 1000\r\n\r\n" + std::string(500, 'x'), true, 500);
  EXPECT_EQ(cut.find("200 OK"), std::string::npos) << cut;
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_EQ(api_->Call("GET", "/v1/outbox", a.token).json()["files"].size(), 0u);
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

TEST_F(RelayApiTest, WithdrawalWhileWaitingOnly) {
  auto [a, b] = Friends();
  std::string first = api_->Upload(a, {b.id}, "first").json()["files"][0]["id"];
  std::string second = api_->Upload(a, {b.id}, "second").json()["files"][0]["id"];
  EXPECT_EQ(api_->Call("DELETE", "/v1/files/" + first, a.token).status, 204);
  EXPECT_EQ(api_->OutboxStatus(a, first), "canceled");
  EXPECT_EQ(api_->Call("GET", "/v1/files/" + first, b.token).status, 410);
  EXPECT_EQ(api_->InboxIds(b), std::vector<std::string>{second});
  Answer again = api_->Call("DELETE", "/v1/files/" + first, a.token);
  EXPECT_EQ(again.status, 409);

  Answer part = api_->Call("GET", "/v1/files/" + second, b.token, "", "", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(api_->OutboxStatus(a, second), "downloading");
  Answer late = api_->Call("DELETE", "/v1/files/" + second, a.token);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.error_code(), "not_waiting");
  EXPECT_NE(late.error_message().find("started downloading"), std::string::npos);
}

TEST_F(RelayApiTest, UnfriendEndsBothSidesAndCancelsPendingFiles) {
  auto [a, b] = Friends();
  std::string to_b = api_->Upload(a, {b.id}, "to bob").json()["files"][0]["id"];
  std::string to_a = api_->Upload(b, {a.id}, "to alice").json()["files"][0]["id"];
  EXPECT_EQ(api_->Call("DELETE", "/v1/friends/" + a.id, b.token).status, 204);
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", a.token).json()["friends"].empty());
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", b.token).json()["friends"].empty());
  EXPECT_TRUE(api_->InboxIds(a).empty());
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_EQ(api_->OutboxStatus(a, to_b), "canceled");
  EXPECT_EQ(api_->OutboxStatus(b, to_a), "canceled");
  EXPECT_EQ(api_->Upload(a, {b.id}, "again").status, 403);
  EXPECT_EQ(api_->Call("DELETE", "/v1/friends/" + a.id, b.token).status, 404);
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

TEST_F(RelayApiTest, UnstartedFilesExpireAfterTheRetention) {
  relay_.reset();
  StartRelay({"--retention", "500ms"});
  auto [a, b] = Friends();
  std::string id = api_->Upload(a, {b.id}, "soon gone").json()["files"][0]["id"];
  EXPECT_EQ(api_->InboxIds(b).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_EQ(api_->OutboxStatus(a, id), "expired");
  Answer r = api_->Call("GET", "/v1/files/" + id, b.token);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.error_code(), "expired");
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

TEST_F(RelayApiTest, OnlineMeansSeenRecently) {
  relay_.reset();
  StartRelay({"--online-window", "500ms"});
  auto [a, b] = Friends();
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", a.token).json()["friends"][0]["online"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(api_->Call("GET", "/v1/friends", a.token).json()["friends"][0]["online"]);
  api_->Call("GET", "/v1/inbox", b.token);
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", a.token).json()["friends"][0]["online"]);
}

TEST_F(RelayApiTest, KilledRelayKeepsAccountsFriendsAndWaitingFiles) {
  auto [a, b] = Friends();
  ASSERT_EQ(api_->Call("PUT", "/v1/friends/" + b.id + "/tags/family", a.token).status, 204);
  std::string payload(200000, 'p');
  std::string id = api_->Upload(a, {b.id}, payload).json()["files"][0]["id"];
  relay_->Kill();
  ASSERT_TRUE(relay_->Restart());
  Json f = api_->Call("GET", "/v1/friends", a.token).json()["friends"];
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["tags"], Json::array({"family"}));
  EXPECT_EQ(api_->InboxIds(b), std::vector<std::string>{id});
  Answer r = api_->Call("GET", "/v1/files/" + id, b.token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, payload);
}

TEST_F(RelayApiTest, HalfReceivedUploadIsNeverListedAfterACrash) {
  auto [a, b] = Friends();
  std::string head = "PUT /v1/files?name=bmFtZQ&to=" + b.id +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.token +
                     "\r\nContent-Length: 1000000\r\n\r\n";
  int port = relay_->Port();
  std::thread sender([&] { RawExchange(port, head + std::string(400000, 'h'), false, 1500); });
  EXPECT_TRUE(Eventually([&] {
    for (const auto& n : BlobDirEntries()) {
      if (n.rfind(".tmp-", 0) == 0) return true;
    }
    return false;
  }));
  relay_->Kill();
  sender.join();
  ASSERT_TRUE(relay_->Restart());
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_TRUE(api_->Call("GET", "/v1/outbox", a.token).json()["files"].empty());
  EXPECT_TRUE(BlobDirEntries().empty());
}

TEST_F(RelayApiTest, GracefulStopAnswersParkedWaits) {
  Account a = api_->Register("Alice");
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  Answer wait;
  std::thread waiter([&] {
    wait = api_->Call("POST", "/v1/pairings/wait", a.token, Json{{"code", code}}.dump());
  });
  // Give the wait time to reach the relay and park (well inside the 25 s wait period), even
  // on a busy machine; a wait that never arrived would show as status 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(relay_->Stop());
  waiter.join();
  EXPECT_EQ(wait.status, 204);
}

TEST_F(RelayApiTest, AccessLogHoldsNoSecrets) {
  auto [a, b] = Friends();
  ASSERT_EQ(api_->Upload(a, {b.id}, "x", "c2VjcmV0TmFtZQ").status, 200);
  ASSERT_EQ(api_->Call("PUT", "/v1/friends/" + b.id + "/tags/privategroup", a.token).status, 204);
  ASSERT_TRUE(relay_->Stop());
  std::string log = relay_->Log();
  EXPECT_NE(log.find("\"PUT /v1/files\" 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(a.token), std::string::npos);
  EXPECT_EQ(log.find(b.token), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0TmFtZQ"), std::string::npos);
  EXPECT_EQ(log.find("privategroup"), std::string::npos);
}

}  // namespace
}  // namespace parvelin::relaytest
