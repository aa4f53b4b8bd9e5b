// Process tests of what parvelin-relay guards against: files lost between "served" and
// "received", a passing failure taken for a lost file, and clients that send more than they
// declare, hold reservations or connections, guess codes, flood from one host or forge log
// lines. Several client hosts are played by local addresses of 127.0.0.0/8.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "relay/api_helper.h"
#include "testing/relay_process.h"

namespace parvelin::relaytest {
namespace {

using testing::RelayProcess;
namespace fs = std::filesystem;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 251);
  return s;
}

class RelayGuardTest : public RelayFixture {
 protected:
  // UploadHead is the head of an upload from `from` to `to` declaring `size` bytes.
  static std::string UploadHead(const Account& from, const Account& to, int64_t size,
                                bool expect_continue) {
    return "PUT /v1/files?name=bmFtZQ&to=" + to.id +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + from.token + "\r\n" +
           (expect_continue ? "Expect: 100-continue\r\n" : "") +
           "Connection: close\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  }

  // Holds opens an upload that waits for "100 Continue"; the connection when granted, else -1
  // with the refusal in *answer.
  int Holds(const Account& from, const Account& to, int64_t size, std::string* answer) {
    int fd = Connect(relay_->Port());
    std::string head = UploadHead(from, to, size, true);
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    *answer = ReadFor(fd, 5000, nullptr, "\r\n\r\n");
    if (answer->rfind("HTTP/1.1 100", 0) == 0) return fd;
    close(fd);
    return -1;
  }
};

// --- Data that must not be lost ---

TEST_F(RelayGuardTest, ServedIsNotReceivedTheFileStaysForTheGracePeriod) {
  StartRelay({"--delivered-grace", "3s"});
  auto [a, b] = Friends();
  std::string payload = Pattern(2'000'000);
  Answer up = api_->Upload(a, {b.id}, payload);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = up.json()["files"][0]["id"];
  std::string path = "/v1/files/" + id;

  // A recipient reads a little of the whole file and goes away.
  int fd = Connect(relay_->Port());
  std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    b.token + "\r\n\r\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char some[168];
  EXPECT_GT(recv(fd, some, sizeof some, 0), 0);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // It resumes: the tail arrives whatever the relay made of the first try.
  Answer tail = api_->Call("GET", path, b.token, "", "", {{"Range", "bytes=1000-"}});
  ASSERT_EQ(tail.status, 206) << tail.body.substr(0, 200);
  EXPECT_TRUE(tail.body == payload.substr(1000));
  // A response that reached the last byte went out: delivered, no longer listed...
  EXPECT_TRUE(Eventually([&] { return api_->OutboxStatus(a, id) == "delivered"; }));
  EXPECT_TRUE(api_->InboxIds(b).empty());
  // ...but still there for the recipient, whole or in parts, for the grace period.
  Answer whole = api_->Call("GET", path, b.token);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_TRUE(whole.body == payload);
  Answer part = api_->Call("GET", path, b.token, "", "", {{"Range", "bytes=5-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, payload.substr(5, 5));
  EXPECT_EQ(api_->Call("GET", path, a.token).status, 404);  // still the recipient's only
  EXPECT_EQ(api_->OutboxStatus(a, id), "delivered");

  // After the grace period it is gone for good.
  EXPECT_TRUE(Eventually([&] { return api_->Call("GET", path, b.token).status == 410; }));
  EXPECT_EQ(api_->Call("GET", path, b.token).error_code(), "delivered");
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

TEST_F(RelayGuardTest, AFileThatCannotBeOpenedForNowIsKept) {
  StartRelay();
  auto [a, b] = Friends();
  std::string payload = Pattern(50'000);
  std::string id = api_->Upload(a, {b.id}, payload).json()["files"][0]["id"];
  auto names = BlobDirEntries();
  ASSERT_EQ(names.size(), 1u);
  std::string blob = relay_->DataDir() + "/blobs/" + names[0];
  // The stored file cannot be opened for a while (here: a link that loops; the same goes for
  // running out of descriptors or a wrong permission).
  ASSERT_EQ(rename(blob.c_str(), (blob + ".aside").c_str()), 0);
  ASSERT_EQ(symlink(names[0].c_str(), blob.c_str()), 0);
  Answer busy = api_->Call("GET", "/v1/files/" + id, b.token);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.error_code(), "unavailable");
  EXPECT_FALSE(busy.header("Retry-After").empty());
  EXPECT_EQ(api_->InboxIds(b), std::vector<std::string>{id});
  EXPECT_EQ(api_->OutboxStatus(a, id), "waiting");

  ASSERT_EQ(unlink(blob.c_str()), 0);
  ASSERT_EQ(rename((blob + ".aside").c_str(), blob.c_str()), 0);
  Answer later = api_->Call("GET", "/v1/files/" + id, b.token);
  EXPECT_EQ(later.status, 200);
  EXPECT_TRUE(later.body == payload);
}

// --- Input that must not hurt others ---

TEST_F(RelayGuardTest, ChunkedUploadsAreRefusedAndNothingIsWrittenPastTheDeclaredLength) {
  StartRelay();
  auto [a, b] = Friends();
  std::string head = "PUT /v1/files?name=bmFtZQ&to=" + b.id +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a.token +
                     "\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n0\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<uintmax_t> largest{0};
  std::thread watch([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(relay_->DataDir() + "/blobs", ec)) {
        largest = std::max<uintmax_t>(largest, fs::file_size(e.path(), ec));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string answer = RawExchange(relay_->Port(), head + body, false, 5000);
  done = true;
  watch.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("length_required"), std::string::npos);
  EXPECT_LE(largest.load(), 10u);
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_TRUE(BlobDirEntries().empty());
}

TEST_F(RelayGuardTest, StalledUploadsAreDroppedAndAnAccountHasFewInFlight) {
  StartRelay({"--upload-stall", "1s", "--uploads-per-account", "1"});
  auto [a, b] = Friends();
  std::string answer;
  int first = Holds(a, b, 1'000'000, &answer);
  ASSERT_GE(first, 0) << answer;
  // One upload in flight per account here: the next waits its turn.
  EXPECT_LT(Holds(a, b, 10, &answer), 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  EXPECT_NE(answer.find("too_many_uploads"), std::string::npos);
  // Another account is not held back.
  int other = Holds(b, a, 10, &answer);
  EXPECT_GE(other, 0) << answer;
  close(other);

  // A byte now and then is no progress: the upload is dropped and its place is free.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    if (send(first, "x", 1, MSG_NOSIGNAL) != 1) break;
    ReadFor(first, 200, &closed);
  }
  close(first);
  int again = -1;
  EXPECT_TRUE(Eventually([&] {
    again = Holds(a, b, 10, &answer);
    return again >= 0;
  })) << answer;
  // A body that never comes is dropped too, and nothing stays behind.
  closed = false;
  ReadFor(again, 6000, &closed);
  EXPECT_TRUE(closed);
  close(again);
  EXPECT_TRUE(api_->InboxIds(b).empty());
  EXPECT_TRUE(Eventually([&] { return BlobDirEntries().empty(); }));
}

TEST_F(RelayGuardTest, AFewAccountsCannotReserveTheWholeDisk) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(fs::temp_directory_path().c_str(), &st), 0);
  int64_t free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  const int64_t headroom = 8LL << 30;
  if (free_bytes < headroom + (2LL << 30)) GTEST_SKIP() << "needs 10 GiB free";
  // Uploads are refused once the disk would have less than (free - 8 GiB) left.
  StartRelay({"--min-free", std::to_string(free_bytes - headroom), "--quota", "1TiB",
              "--default-max-bytes", "1TiB", "--registrations-per-address", "100"});
  // Four accounts, each paired with one of its own, declare large bodies and send nothing.
  std::vector<int> held;
  std::string answer;
  for (int i = 0; i < 4; ++i) {
    Account x = api_->Register("X");
    Account y = api_->Register("Y");
    api_->Pair(x, y);
    for (int j = 0; j < 4; ++j) {
      int fd = Holds(x, y, 1000LL << 20, &answer);
      if (fd >= 0) held.push_back(fd);
    }
  }
  EXPECT_LE(held.size(), 4u);
  // Someone else's upload still finds room.
  auto [c, d] = Friends();
  int fd = Holds(c, d, 512LL << 20, &answer);
  EXPECT_GE(fd, 0) << answer;
  if (fd >= 0) close(fd);
  for (int h : held) close(h);
}

TEST_F(RelayGuardTest, RefusalsReachTheSenderAsTheRelaysMessage) {
  StartRelay();
  Account a = api_->Register("Alice");
  Account stranger = api_->Register("Stranger");
  // A client that sends its 30 MB body without waiting reads the refusal, not a reset.
  std::string body(30'000'000, 'b');
  std::string request = UploadHead(a, stranger, 30'000'000, false) + body;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int fd = Connect(relay_->Port());
    ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(request.size()))
        << "the relay reset the connection: " << std::strerror(errno);
    std::string answer = ReadFor(fd, 10000);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("not_friend"), std::string::npos);
  }
  // A client that asks first gets the refusal instead of "100 Continue", before any body.
  std::string asked =
      RawExchange(relay_->Port(), UploadHead(a, stranger, 30'000'000, true), false, 3000);
  EXPECT_EQ(asked.rfind("HTTP/1.1 403", 0), 0u) << asked.substr(0, 200);
  EXPECT_NE(asked.find("only to your friends"), std::string::npos);
  // And a welcome upload is told to go on.
  Account b = api_->Register("Bob");
  api_->Pair(a, b);
  std::string answer;
  int fd = Holds(a, b, 100, &answer);
  EXPECT_GE(fd, 0) << answer;
  if (fd >= 0) {
    std::string rest(100, 'z');
    ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), 100);
    std::string done = ReadFor(fd, 5000, nullptr, "}]}");
    EXPECT_NE(done.find("HTTP/1.1 200"), std::string::npos) << done;
    close(fd);
  }
}

TEST_F(RelayGuardTest, APairingCodeWorksOnceAndNeverAfterItsExpiry) {
  StartRelay({"--pairing-code-ttl", "2s"});
  Account a = api_->Register("Alice");
  Account b = api_->Register("Bob");
  std::string code = api_->Call("POST", "/v1/pairings", a.token).json()["code"];
  std::string body = Json{{"code", code}}.dump();
  ASSERT_EQ(api_->Call("POST", "/v1/pairings/redeem", b.token, body).status, 200);
  // Alice unfriends Bob; the old code must not bring the friendship back.
  ASSERT_EQ(api_->Call("DELETE", "/v1/friends/" + b.id, a.token).status, 204);
  Answer again = api_->Call("POST", "/v1/pairings/redeem", b.token, body);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.error_code(), "code_used");
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(api_->Call("POST", "/v1/pairings/redeem", b.token, body).status, 410);
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", a.token).json()["friends"].empty());
  EXPECT_TRUE(api_->Call("GET", "/v1/friends", b.token).json()["friends"].empty());
}

TEST_F(RelayGuardTest, RegistrationsAreLimitedPerClientAddress) {
  StartRelay({"--registrations-per-address", "2"});
  std::string body = Json{{"name", "X"}, {"pubkey", NewRecipient()}}.dump();
  auto reg = [&](const char* from) {
    return RawCall(relay_->Port(), from, "POST", "/v1/users", "", body);
  };
  EXPECT_EQ(reg("127.0.0.2").status, 201);
  EXPECT_EQ(reg("127.0.0.2").status, 201);
  Answer third = reg("127.0.0.2");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.error_code(), "too_many_registrations");
  EXPECT_EQ(reg("127.0.0.3").status, 201);
  // Parallel requests cannot slip past the count.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (reg("127.0.0.4").status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 2);
}

TEST_F(RelayGuardTest, WrongCodesAreLimitedPerAccountAndPerAddressAtomically) {
  StartRelay({"--redeem-attempts", "3", "--threads", "8", "--registrations-per-address", "100"});
  Account owner = api_->Register("Owner");
  std::string code = api_->Call("POST", "/v1/pairings", owner.token).json()["code"];
  std::string good = Json{{"code", code}}.dump();
  std::string bad = Json{{"code", "ZZZZZZZZ"}}.dump();
  auto redeem = [&](const char* from, const Account& who, const std::string& body) {
    return RawCall(relay_->Port(), from, "POST", "/v1/pairings/redeem", who.token, body);
  };
  Account x1 = api_->Register("X1"), x2 = api_->Register("X2"), x3 = api_->Register("X3");
  // Fresh accounts from one host share that host's allowance.
  EXPECT_EQ(redeem("127.0.0.5", x1, bad).status, 404);
  EXPECT_EQ(redeem("127.0.0.5", x1, bad).status, 404);
  EXPECT_EQ(redeem("127.0.0.5", x2, bad).status, 404);
  Answer blocked = redeem("127.0.0.5", x3, good);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.error_code(), "too_many_attempts");
  EXPECT_EQ(redeem("127.0.0.6", x3, good).status, 200);

  // One account guessing in parallel from many hosts gets exactly its allowance.
  Account y = api_->Register("Y");
  std::atomic<int> tried{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      std::string from = "127.0.1." + std::to_string(10 + i);
      int status = redeem(from.c_str(), y, bad).status;
      if (status == 404) ++tried;
      if (status == 429) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tried.load(), 3);
  EXPECT_EQ(refused.load(), 21);
}

TEST_F(RelayGuardTest, OneHostHoldsAFewConnectionsOnly) {
  StartRelay({"--connections-per-address", "3"});
  const std::string get = "GET /v1/inbox HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(relay_->Port(), "127.0.0.7"));
  // Let the relay take them in, then the next one from that host is closed unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(RawExchange(relay_->Port(), get, false, 3000, "127.0.0.7"), "");
  // Another host is served.
  EXPECT_NE(RawExchange(relay_->Port(), get, false, 3000, "127.0.0.8").find("401"),
            std::string::npos);
  // Once one closes, the host has room again.
  close(idle.back());
  idle.pop_back();
  EXPECT_TRUE(Eventually([&] {
    return RawExchange(relay_->Port(), get, false, 1000, "127.0.0.7").find("401") !=
           std::string::npos;
  }));
  for (int fd : idle) close(fd);
}

TEST_F(RelayGuardTest, HeadersTricklingInAreCutAtTheDeadline) {
  StartRelay({"--header-timeout", "1s"});
  int fd = Connect(relay_->Port(), "127.0.0.9");
  ASSERT_GE(fd, 0);
  ASSERT_GT(send(fd, "GET /v1/inbox HTTP/1.1\r\n", 24, MSG_NOSIGNAL), 0);
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40 && !closed; ++i) {  // a byte every 200 ms for up to 8 s
    if (send(fd, "X", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    ReadFor(fd, 200, &closed);
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A client that sends its request at once is served as before.
  EXPECT_EQ(RawCall(relay_->Port(), "127.0.0.9", "GET", "/v1/inbox", "").status, 401);
}

TEST_F(RelayGuardTest, ForwardedForCountsOnlyFromTheTrustedProxy) {
  StartRelay({"--trust-proxy", "127.0.0.10", "--registrations-per-address", "1"});
  std::string body = Json{{"name", "X"}, {"pubkey", NewRecipient()}}.dump();
  auto reg = [&](const char* from, const std::string& forwarded) {
    return RawCall(relay_->Port(), from, "POST", "/v1/users", "", body,
                   {"X-Forwarded-For: " + forwarded})
        .status;
  };
  // Through the proxy, each client address has its own allowance; the proxy appends the
  // address it saw last.
  EXPECT_EQ(reg("127.0.0.10", "198.51.100.1"), 201);
  EXPECT_EQ(reg("127.0.0.10", "198.51.100.1"), 429);
  EXPECT_EQ(reg("127.0.0.10", "198.51.100.1, 198.51.100.2"), 201);
  EXPECT_EQ(reg("127.0.0.10", "198.51.100.9, 198.51.100.2"), 429);
  // From anywhere else the header is the client's own claim and is ignored.
  EXPECT_EQ(reg("127.0.0.11", "198.51.100.3"), 201);
  EXPECT_EQ(reg("127.0.0.11", "198.51.100.4"), 429);
  ASSERT_TRUE(relay_->Stop());
  EXPECT_NE(relay_->Log().find(" 198.51.100.1 \"POST /v1/users\" 201"), std::string::npos)
      << relay_->Log();
}

// --- Smaller ones ---

TEST_F(RelayGuardTest, LogLinesCannotBeForged) {
  StartRelay();
  Account a = api_->Register("Alice");
  for (std::string path :
       {"/v1/files/%0Afake-line", "/v1/files/x%0D%0A2030-01-01T00:00:00Z%20forged",
        "/v1/friends/%0Aother/alias", "/v1/files/%1B%5B31mred%22quoted"}) {
    SCOPED_TRACE(path);
    EXPECT_GT(RawCall(relay_->Port(), "127.0.0.1", "GET", path, a.token).status, 0);
    EXPECT_GT(RawCall(relay_->Port(), "127.0.0.1", "PUT", path, "").status, 0);
  }
  ASSERT_TRUE(relay_->Stop());
  std::string log = relay_->Log();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    if (line.rfind("parvelin-relay: ", 0) == 0) continue;  // the stop notice
    EXPECT_EQ(line.rfind("20", 0), 0u) << line;            // every line starts with its time
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
  }
  EXPECT_NE(log.find("/v1/files/\\x0afake-line"), std::string::npos) << log;
  EXPECT_NE(log.find("\\x1b[31mred\\x22quoted"), std::string::npos) << log;
}

TEST_F(RelayGuardTest, RegistrationRefusesLowOrderKeys) {
  StartRelay();
  for (const char* key : {"age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq5cu47z",
                          "age1ur4h5lpmgxu2u9jku0a0r87ydtdqnr0tnsetrlvxvgz3vh6fhqqqzyt4v9",
                          "age1anlllllllllllllllllllllllllllllllllllllllllllllllals4n2t7m"}) {
    SCOPED_TRACE(key);
    Answer r = api_->Call("POST", "/v1/users", "", Json{{"name", "X"}, {"pubkey", key}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error_code(), "invalid_pubkey");
  }
  EXPECT_EQ(api_->Register("Fine").name, "Fine");
}

}  // namespace
}  // namespace parvelin::relaytest
