// Two relay processes sharing one PostgreSQL database and one bucket of an S3-compatible store
// (s3rver), both started by this test: a file uploaded through one is downloaded, resumed, from
// the other byte for byte; a delivered or withdrawn file's object goes away; an upload cut off
// midway leaves no object and no multipart upload behind; and a store that cannot be reached
// answers 503 without declaring anything lost.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "relay/api_helper.h"
#include "testing/pg_cluster.h"
#include "testing/relay_process.h"
#include "testing/s3_server.h"

namespace parvelin::relaytest {
namespace {

using parvelin::testing::PgCluster;
using parvelin::testing::RelayProcess;
using parvelin::testing::S3Server;

// A payload above one part (8 MiB), so that it goes up as a multipart upload.
std::string LargePayload() {
  std::string p(9 * 1024 * 1024 + 123, '\0');
  uint32_t x = 2463534242u;
  for (char& c : p) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return p;
}

class RelayBlobStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("AWS_ACCESS_KEY_ID", S3Server::kAccessKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey, 1);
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
    auto s3 = S3Server::Start();
    ASSERT_TRUE(s3) << s3.error().Text();
    s3_ = std::move(*s3);
    auto db = cluster_->CreateDatabase();
    ASSERT_TRUE(db) << db.error().Text();
    database_ = *db;
    for (auto* r : {&one_, &two_}) {
      auto relay = RelayProcess::Start({"--database", cluster_->Url(*db), "--blob-store",
                                        "s3://" + s3_->Bucket() + "/files", "--s3-endpoint",
                                        s3_->Endpoint(), "--delivered-grace", "1s", "--retention",
                                        "8s", "--threads", "2", "--idle-timeout", "3s"});
      ASSERT_TRUE(relay) << relay.error().Text();
      *r = std::move(*relay);
    }
    one_api_ = std::make_unique<Api>(one_->Port());
    two_api_ = std::make_unique<Api>(two_->Port());
    alice_ = one_api_->Register("Alice");
    bob_ = two_api_->Register("Bob");
    one_api_->Pair(alice_, bob_);
  }

  // StartUpload begins uploading `payload` from `from` to `to` through the relay on `port`
  // and sends its first `bytes`; returns the connection.
  static int StartUpload(int port, const Account& from, const Account& to,
                         const std::string& payload, size_t bytes) {
    int fd = Connect(port);
    EXPECT_GE(fd, 0);
    std::string head = "PUT /v1/files?name=bmFtZQ&to=" + to.id +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + from.token +
                       "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    EXPECT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    SendMore(fd, payload, 0, bytes);
    return fd;
  }
  // SendMore sends payload[from, to).
  static void SendMore(int fd, const std::string& payload, size_t from, size_t to) {
    while (from < to) {
      ssize_t n = send(fd, payload.data() + from, to - from, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      from += static_cast<size_t>(n);
    }
  }
  // UnderWay waits until the store holds a multipart upload, other than those in `known`,
  // with its first part in whole, and returns its id (empty when none came).
  std::string UnderWay(const std::vector<std::string>& known = {}) {
    std::string id;
    Eventually([&] {
      for (const auto& u : s3_->PendingUploads()) {
        if (std::find(known.begin(), known.end(), u) == known.end() && s3_->PartsOf(u) >= 1) {
          id = u;
          return true;
        }
      }
      return false;
    });
    return id;
  }

  static PgCluster* cluster_;
  std::string database_;
  std::unique_ptr<S3Server> s3_;
  std::unique_ptr<RelayProcess> one_, two_;
  std::unique_ptr<Api> one_api_, two_api_;
  Account alice_, bob_;
};

PgCluster* RelayBlobStoreTest::cluster_ = nullptr;

TEST_F(RelayBlobStoreTest, UploadToOneResumeFromTheOtherThenTheObjectGoes) {
  const std::string payload = LargePayload();
  Answer up = one_api_->Upload(alice_, {bob_.id}, payload);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(s3_->Objects().size(), 1u);
  EXPECT_TRUE(s3_->PendingUploads().empty());
  std::string id = up.json()["files"][0]["id"];

  // The first part through the second instance, the rest (a resume) through the first.
  const size_t cut = 5'000'001;
  Answer head = two_api_->Call("GET", "/v1/files/" + id, bob_.token, "", "",
                               {{"Range", "bytes=0-" + std::to_string(cut - 1)}});
  ASSERT_EQ(head.status, 206) << head.body;
  Answer tail = one_api_->Call("GET", "/v1/files/" + id, bob_.token, "", "",
                               {{"Range", "bytes=" + std::to_string(cut) + "-"}});
  ASSERT_EQ(tail.status, 206) << tail.body;
  EXPECT_EQ(tail.header("Content-Range"), "bytes " + std::to_string(cut) + "-" +
                                              std::to_string(payload.size() - 1) + "/" +
                                              std::to_string(payload.size()));
  ASSERT_EQ(head.body.size() + tail.body.size(), payload.size());
  EXPECT_TRUE(head.body + tail.body == payload);
  EXPECT_TRUE(Eventually([&] { return one_api_->OutboxStatus(alice_, id) == "delivered"; }));
  // Still there for the grace period, then removed by the sweep.
  EXPECT_TRUE(Eventually([&] { return s3_->Objects().empty(); }));

  // A withdrawn file's object goes at once.
  Answer second = one_api_->Upload(alice_, {bob_.id}, "small ciphertext");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(s3_->Objects().size(), 1u);
  std::string second_id = second.json()["files"][0]["id"];
  Answer got =
      one_api_->Call("GET", "/v1/files/" + second_id, bob_.token, "", "", {{"Range", "bytes=6-"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, "ciphertext");
  // (A started download can no longer be withdrawn: send a third one to withdraw.)
  Answer third = two_api_->Upload(alice_, {bob_.id}, "");
  ASSERT_EQ(third.status, 200) << third.body;
  std::string third_id = third.json()["files"][0]["id"];
  EXPECT_EQ(s3_->Objects().size(), 2u);
  EXPECT_EQ(two_api_->Call("DELETE", "/v1/files/" + third_id, alice_.token).status, 204);
  EXPECT_EQ(s3_->Objects().size(), 1u);
}

TEST_F(RelayBlobStoreTest, AnAbandonedUploadLeavesNothing) {
  const std::string payload = LargePayload();
  int fd = Connect(one_->Port());
  ASSERT_GE(fd, 0);
  std::string head = "PUT /v1/files?name=bmFtZQ&to=" + bob_.id +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice_.token +
                     "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // More than one part: a multipart upload is under way.
  size_t sent = 0;
  while (sent < 8'500'000) {
    ssize_t n = send(fd, payload.data() + sent, 8'500'000 - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(Eventually([&] { return s3_->PendingUploads().size() == 1; }));
  // The client goes away midway; the relay drops the connection (within --idle-timeout) and
  // aborts the multipart upload.
  close(fd);
  EXPECT_TRUE(Eventually([&] { return s3_->PendingUploads().empty(); }))
      << one_->Log() << s3_->Log();
  EXPECT_TRUE(s3_->Objects().empty());
  EXPECT_TRUE(two_api_->InboxIds(bob_).empty());
}

// A relay with records of its own (SQLite) killed mid-upload leaves its multipart upload at the
// store; restarted, it aborts it before it serves again.
TEST_F(RelayBlobStoreTest, AKilledRelaysUploadIsAbortedWhenItRestarts) {
  auto solo = RelayProcess::Start({"--blob-store", "s3://" + s3_->Bucket() + "/solo",
                                   "--s3-endpoint", s3_->Endpoint(), "--threads", "2"});
  ASSERT_TRUE(solo) << solo.error().Text();
  Api api((*solo)->Port());
  Account ann = api.Register("Ann");
  Account ben = api.Register("Ben");
  api.Pair(ann, ben);
  const std::string payload = LargePayload();
  int fd = StartUpload((*solo)->Port(), ann, ben, payload, 8'500'000);
  std::string id = UnderWay();
  ASSERT_FALSE(id.empty()) << (*solo)->Log() << s3_->Log();
  (*solo)->Kill();
  close(fd);
  ASSERT_EQ(s3_->PendingUploads(), std::vector<std::string>{id});
  ASSERT_TRUE((*solo)->Restart());
  EXPECT_TRUE(s3_->PendingUploads().empty()) << (*solo)->Log();
  EXPECT_TRUE(s3_->Objects().empty());
  EXPECT_TRUE(api.InboxIds(ben).empty());
}

// Two instances: one is killed mid-upload while the other runs an upload of its own. The
// restarted instance leaves both alone while their leases last (the other's is renewed, the
// dead one's ends a minute after its last renewal); once the dead one's lease has ended, a
// sweep aborts that upload, and the other's still completes.
TEST_F(RelayBlobStoreTest, AnUploadOfAKilledInstanceIsAbortedOnceItsLeaseEnds) {
  const std::string payload = LargePayload();
  int dead = StartUpload(one_->Port(), alice_, bob_, payload, 8'500'000);
  std::string dead_id = UnderWay();
  ASSERT_FALSE(dead_id.empty()) << one_->Log() << s3_->Log();
  size_t sent = 8'500'000;
  int live = StartUpload(two_->Port(), bob_, alice_, payload, sent);
  std::string live_id = UnderWay({dead_id});
  ASSERT_FALSE(live_id.empty()) << two_->Log() << s3_->Log();
  // Trickle keeps the running upload from idling out (--idle-timeout 3s) for `ms`.
  auto trickle = [&](int ms) {
    for (int waited = 0; waited < ms; waited += 250) {
      SendMore(live, payload, sent, sent + 1000);
      sent += 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };

  one_->Kill();
  close(dead);
  ASSERT_TRUE(one_->Restart());
  trickle(3000);  // more than a sweep period (2 s) of either instance
  EXPECT_EQ(s3_->PendingUploads().size(), 2u);

  // The dead instance's lease ends (here at once, behind the relays' backs).
  ASSERT_TRUE(cluster_->Exec(database_,
                             "UPDATE multipart_uploads SET lease_until = 0 "
                             "WHERE upload_id = '" +
                                 dead_id + "'"));
  for (int i = 0; i < 40 && s3_->PendingUploads().size() > 1; ++i) trickle(250);
  EXPECT_EQ(s3_->PendingUploads(), std::vector<std::string>{live_id}) << one_->Log();

  SendMore(live, payload, sent, payload.size());
  std::string answer = ReadFor(live, 10000, nullptr, "\r\n\r\n");
  close(live);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << two_->Log();
  EXPECT_TRUE(s3_->PendingUploads().empty());
  ASSERT_EQ(one_api_->InboxIds(alice_).size(), 1u);
  std::string id = one_api_->InboxIds(alice_)[0];
  Answer got = one_api_->Call("GET", "/v1/files/" + id, alice_.token);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == payload);
}

TEST_F(RelayBlobStoreTest, AnUnreachableStoreAnswers503) {
  Answer up = one_api_->Upload(alice_, {bob_.id}, "ciphertext");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = up.json()["files"][0]["id"];
  s3_.reset();  // the store goes away
  for (const Api* api : {one_api_.get(), two_api_.get()}) {
    Answer down = api->Call("GET", "/v1/files/" + id, bob_.token);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.error_code(), "unavailable");
    EXPECT_FALSE(down.header("Retry-After").empty());
  }
  Answer refused = two_api_->Upload(alice_, {bob_.id}, "more ciphertext");
  EXPECT_EQ(refused.status, 503) << refused.body;
  // Nothing was declared lost: the file still waits for Bob.
  EXPECT_EQ(one_api_->OutboxStatus(alice_, id), "waiting");
  ASSERT_EQ(two_api_->InboxIds(bob_).size(), 1u);
}

}  // namespace
}  // namespace parvelin::relaytest
