// Two relay processes over one PostgreSQL database (a private cluster started by this test),
// with the requests of one flow spread over both: an account made on one works on the other, a
// code made on one is redeemed on the other and wakes the wait parked on the first, and the
// rules decided in the database (single-use codes, registrations per address) hold across
// both. A database that cannot be reached answers 503, never a wrong answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay/api_helper.h"
#include "testing/pg_cluster.h"
#include "testing/relay_process.h"

namespace parvelin::relaytest {
namespace {

using parvelin::testing::PgCluster;
using parvelin::testing::RelayProcess;

class RelayInstancesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = PgCluster::Start();
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    auto db = cluster_->CreateDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    database_ = *db;
    for (auto* r : {&one_, &two_}) {
      auto relay = RelayProcess::Start({"--database", cluster_->Url(database_),
                                        "--registrations-per-address", "3", "--uploads-per-account",
                                        "1", "--threads", "2"});
      ASSERT_TRUE(relay) << relay.error().Text();
      *r = std::move(*relay);
    }
  }
  void TearDown() override {
    if (!cluster_->Running()) {
      Status st = cluster_->Resume();
      EXPECT_TRUE(st) << st.error().Text();
    }
  }

  static PgCluster* cluster_;
  std::string database_;
  std::unique_ptr<RelayProcess> one_, two_;
};

PgCluster* RelayInstancesTest::cluster_ = nullptr;

TEST_F(RelayInstancesTest, OneFlowSpreadOverTwoInstances) {
  Api one(one_->Port()), two(two_->Port());
  Account alice = one.Register("Alice");
  Account bob = two.Register("Bob");
  Account carol = one.Register("Carol");
  // An account made through one instance is known to the other.
  EXPECT_EQ(two.Call("GET", "/v1/friends", alice.token).status, 200);

  // A code made on one, waited on there, redeemed on the other: the wait learns the friend.
  Answer code = one.Call("POST", "/v1/pairings", alice.token);
  ASSERT_EQ(code.status, 201) << code.body;
  std::string text = code.json()["code"];
  Answer wait;
  std::thread waiter([&] {
    wait = one.Call("POST", "/v1/pairings/wait", alice.token, Json{{"code", text}}.dump());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  Answer redeemed = two.Call("POST", "/v1/pairings/redeem", bob.token, Json{{"code", text}}.dump());
  waiter.join();
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  ASSERT_EQ(wait.status, 200) << wait.body;
  EXPECT_EQ(wait.json()["friend"]["id"], bob.id);
  // Woken by the announcement, not by the end of the 25 s wait period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Bob has only talked to the second instance; the first knows him online all the same.
  EXPECT_EQ(one.Call("GET", "/v1/friends", alice.token).json()["friends"][0]["online"], true);

  // Friends on both sides, through either instance.
  for (const Api* api : {&one, &two}) {
    Answer f = api->Call("GET", "/v1/friends", alice.token);
    ASSERT_EQ(f.status, 200);
    ASSERT_EQ(f.json()["friends"].size(), 1u);
    EXPECT_EQ(f.json()["friends"][0]["id"], bob.id);
    EXPECT_EQ(api->Call("GET", "/v1/friends", bob.token).json()["friends"][0]["id"], alice.id);
  }
  // The code was used once, for every instance.
  Answer again = one.Call("POST", "/v1/pairings/redeem", carol.token, Json{{"code", text}}.dump());
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.error_code(), "code_used");
  // A friend setting made through one is read through the other.
  ASSERT_EQ(one.Call("PUT", "/v1/friends/" + bob.id + "/tags/work", alice.token).status / 100, 2);
  EXPECT_EQ(two.Call("GET", "/v1/friends", alice.token).json()["friends"][0]["tags"][0], "work");

  // A file sent through one instance is listed by the other.
  Answer up = one.Upload(alice, {bob.id}, "ciphertext bytes");
  ASSERT_EQ(up.status / 100, 2) << up.body;
  ASSERT_EQ(two.InboxIds(bob).size(), 1u);
  // Its bytes are kept in the first instance's folder: the second never declares them lost,
  // and the first serves them.
  std::string id = two.InboxIds(bob)[0];
  EXPECT_EQ(two.Call("GET", "/v1/files/" + id, bob.token).status, 503);
  ASSERT_TRUE(two_->Restart());
  EXPECT_EQ(Api(two_->Port()).Call("GET", "/v1/files/" + id, bob.token).status, 503);
  Answer got = one.Call("GET", "/v1/files/" + id, bob.token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ciphertext bytes");
}

TEST_F(RelayInstancesTest, RegistrationsPerAddressCountAcrossInstances) {
  std::string body = Json{{"name", "X"}, {"pubkey", NewRecipient()}}.dump();
  int created = 0;
  for (int i = 0; i < 6; ++i) {
    int port = i % 2 == 0 ? one_->Port() : two_->Port();
    Answer a = RawCall(port, "127.0.0.5", "POST", "/v1/users", "", body);
    if (a.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(a.error_code(), "too_many_registrations");
    }
  }
  EXPECT_EQ(created, 3);
}

// Holds opens an upload on `port` that waits for "100 Continue": the connection when granted,
// else -1 with the refusal in *answer.
int Holds(int port, const Account& from, const Account& to, std::string* answer) {
  int fd = Connect(port);
  std::string head =
      "PUT /v1/files?name=bmFtZQ&to=" + to.id +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + from.token +
      "\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  *answer = ReadFor(fd, 5000, nullptr, "\r\n\r\n");
  if (answer->rfind("HTTP/1.1 100", 0) == 0) return fd;
  close(fd);
  return -1;
}

// An account's uploads in flight count on every instance (here one at a time).
TEST_F(RelayInstancesTest, UploadsInFlightCountAcrossInstances) {
  Api one(one_->Port()), two(two_->Port());
  Account alice = one.Register("Alice");
  Account bob = two.Register("Bob");
  one.Pair(alice, bob);
  std::string answer;
  int held = Holds(one_->Port(), alice, bob, &answer);
  ASSERT_GE(held, 0) << answer;
  EXPECT_LT(Holds(two_->Port(), alice, bob, &answer), 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  EXPECT_NE(answer.find("too_many_uploads"), std::string::npos);
  // Another account is not held back.
  int other = Holds(two_->Port(), bob, alice, &answer);
  EXPECT_GE(other, 0) << answer;
  close(other);
  // The held upload given up: its place is free on every instance.
  close(held);
  int again = -1;
  EXPECT_TRUE(Eventually([&] {
    again = Holds(two_->Port(), alice, bob, &answer);
    return again >= 0;
  })) << answer;
  close(again);
}

TEST_F(RelayInstancesTest, AnUnreachableDatabaseAnswers503) {
  Api one(one_->Port());
  Account alice = one.Register("Alice");
  ASSERT_TRUE(cluster_->Stop());
  Answer down = one.Call("GET", "/v1/friends", alice.token);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.error_code(), "unavailable");
  EXPECT_FALSE(down.header("Retry-After").empty());
  ASSERT_TRUE(cluster_->Resume());
  // Back up: both instances answer again, the account kept.
  EXPECT_EQ(one.Call("GET", "/v1/friends", alice.token).status, 200);
  EXPECT_EQ(Api(two_->Port()).Call("GET", "/v1/friends", alice.token).status, 200);
}

}  // namespace
}  // namespace parvelin::relaytest
