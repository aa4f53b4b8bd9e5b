// ApiHelper drives a running relay over raw HTTP (cpp-httplib's client) for the relay's
// process tests: registering accounts, pairing them and sending raw requests whose every
// header the test controls. RawExchange speaks bytes over a plain socket for requests no
// client library would send (a body shorter than its Content-Length).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/relay_process.h"

namespace parvelin::relaytest {

using Json = nlohmann::json;

struct Account {
  std::string id;
  std::string name;
  std::string token;
  std::string pubkey;
};

struct Answer {
  int status = 0;  // 0: no answer (transport failure)
  std::string body;
  httplib::Headers headers;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error_code() const;
  std::string error_message() const;
  std::string header(const std::string& name) const;
};

class Api {
 public:
  explicit Api(int port) : port_(port) {}
  void SetPort(int port) { port_ = port; }

  // Call sends METHOD path with the token (none when empty) and an optional body.
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "", const std::string& content_type = "application/json",
              httplib::Headers extra = {}) const;

  // Register makes an account with a fresh key from age-keygen.
  Account Register(const std::string& name) const;
  // Pair makes a and b friends (a creates the code, b redeems it).
  void Pair(const Account& a, const Account& b) const;
  // Upload sends `payload` from `from` to the recipients; returns the answer.
  Answer Upload(const Account& from, const std::vector<std::string>& to, const std::string& payload,
                const std::string& name_enc = "bmFtZQ") const;
  // InboxIds / OutboxStatus read the lists.
  std::vector<std::string> InboxIds(const Account& who) const;
  std::string OutboxStatus(const Account& who, const std::string& file_id) const;

 private:
  int port_;
};

// NewRecipient runs age-keygen and returns the public key ("age1...").
std::string NewRecipient();

// RawExchange connects to 127.0.0.1:port (from the local address `from`), sends `bytes`, then
// (when half_close) shuts down the sending side, and returns whatever the relay answers until it
// closes the connection or `wait_ms` pass.
std::string RawExchange(int port, const std::string& bytes, bool half_close, int wait_ms = 3000,
                        const std::string& from = "127.0.0.1");

// Connect opens a connection to 127.0.0.1:port from the local address `from` (any address of
// 127.0.0.0/8 stands for another client host); -1 on failure.
int Connect(int port, const std::string& from = "127.0.0.1");

// ReadFor reads from fd until the peer closes it (*closed set) or `wait_ms` pass, or, when
// `until` is not empty, until what was read contains it.
std::string ReadFor(int fd, int wait_ms, bool* closed = nullptr, const std::string& until = "");

// RawCall sends one request with "Connection: close" from the local address `from` and parses
// the answer (status 0 when none arrived). `headers` are extra "Name: value" lines.
Answer RawCall(int port, const std::string& from, const std::string& method,
               const std::string& path, const std::string& token, const std::string& body = "",
               const std::vector<std::string>& headers = {});

// Eventually polls cond every 50 ms for up to 10 s; true once it holds.
bool Eventually(const std::function<bool()>& cond);

// RelayFixture runs a real relay for one test and speaks to it through Api.
class RelayFixture : public ::testing::Test {
 protected:
  void StartRelay(std::vector<std::string> args = {}) {
    auto r = testing::RelayProcess::Start(std::move(args));
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    api_ = std::make_unique<Api>(relay_->Port());
  }

  // Friends makes two accounts that are friends.
  std::pair<Account, Account> Friends() {
    Account a = api_->Register("Alice");
    Account b = api_->Register("Bob");
    api_->Pair(a, b);
    return {a, b};
  }

  std::vector<std::string> BlobDirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(relay_->DataDir() + "/blobs")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<testing::RelayProcess> relay_;
  std::unique_ptr<Api> api_;
};

}  // namespace parvelin::relaytest
