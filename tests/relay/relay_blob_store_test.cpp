// Two relay processes sharing one PostgreSQL database and one bucket of an S3-compatible store
// (s3rver), both started by this test: a file uploaded through one is downloaded, resumed, from
// the other byte for byte; a delivered or withdrawn file's object goes away; an upload cut off
// midway leaves no object and no multipart upload behind; and a store that cannot be reached
// answers 503 without declaring anything lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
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

// HoldingStore stands for an object store too slow to take anything: on 127.0.0.1 it answers
// HEAD requests "404" (no such object) and holds every other request unanswered.
class HoldingStore {
 public:
  HoldingStore() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(listen_, 16), 0);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~HoldingStore() {
    thread_.request_stop();
    thread_.join();
    close(listen_);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Held() const { return held_.load(); }

 private:
  void Run(std::stop_token stop) {
    std::map<int, std::string> conns;  // fd -> bytes of the request under way
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& [fd, in] : conns) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) conns[c];
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::string& in = conns[fds[i].fd];
        if (n <= 0) {
          close(fds[i].fd);
          conns.erase(fds[i].fd);
          continue;
        }
        if (in == "held") continue;
        in.append(buf, static_cast<size_t>(n));
        if (in.find("\r\n\r\n") == std::string::npos) continue;
        if (in.rfind("HEAD ", 0) == 0) {
          const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
          (void)!write(fds[i].fd, answer.data(), answer.size());
          in.clear();
        } else {
          in = "held";
          ++held_;
        }
      }
    }
    for (const auto& [fd, in] : conns) close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  std::jthread thread_;
};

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

// An object store too slow to take an upload's part holds up no other request: with a single
// event loop, the relay answers an inbox poll while the upload waits on the store.
TEST_F(RelayBlobStoreTest, ASlowStoreHoldsUpNoOtherRequest) {
  HoldingStore slow;
  auto relay = RelayProcess::Start(
      {"--blob-store", "s3://slow/files", "--s3-endpoint", slow.Endpoint(), "--threads", "1"});
  ASSERT_TRUE(relay) << relay.error().Text();
  int port = (*relay)->Port();
  Api api(port);
  Account ann = api.Register("Ann");
  Account ben = api.Register("Ben");
  api.Pair(ann, ben);
  const std::string payload = LargePayload();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // More than a part: the upload asks the store to begin a multipart upload, which it holds.
  // The relay stops reading meanwhile, so the sending may block: it runs on a thread.
  std::thread sender([&] {
    std::string head = "PUT /v1/files?name=bmFtZQ&to=" + ben.id +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann.token +
                       "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    std::string bytes = head + payload.substr(0, 8'500'000);
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  EXPECT_TRUE(Eventually([&] { return slow.Held() >= 1; }));
  std::string inbox = RawExchange(port,
                                  "GET /v1/inbox HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Authorization: Bearer " +
                                      ben.token + "\r\nConnection: close\r\n\r\n",
                                  false, 3000);
  EXPECT_EQ(inbox.rfind("HTTP/1.1 200", 0), 0u) << inbox;
  (*relay)->Kill();  // its worker still waits on the store
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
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
