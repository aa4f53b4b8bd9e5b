#include "relay/api_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace parvelin::relaytest {

std::string Answer::error_code() const {
  Json j = json();
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("code", "");
}

std::string Answer::error_message() const {
  Json j = json();
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("message", "");
}

std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Answer Api::Call(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body, const std::string& content_type,
                 httplib::Headers extra) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  httplib::Headers headers = std::move(extra);
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result r(nullptr, httplib::Error::Unknown);
  if (method == "GET") {
    r = cli.Get(path, headers);
  } else if (method == "DELETE") {
    r = cli.Delete(path, headers, body, content_type);
  } else if (method == "POST") {
    r = cli.Post(path, headers, body, content_type);
  } else if (method == "PUT") {
    r = cli.Put(path, headers, body, content_type);
  } else if (method == "PATCH") {
    r = cli.Patch(path, headers, body, content_type);
  }
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  return a;
}

std::string NewRecipient() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("age-keygen 2>/dev/null", "r"), pclose);
  if (!p) return "";
  std::array<char, 512> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  size_t at = out.find("# public key: ");
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at + 14, end - at - 14);
}

Account Api::Register(const std::string& name) const {
  Account acc;
  acc.pubkey = NewRecipient();
  Answer a = Call("POST", "/v1/users", "", Json{{"name", name}, {"pubkey", acc.pubkey}}.dump());
  EXPECT_EQ(a.status, 201) << a.body;
  Json j = a.json();
  if (j.is_object()) {
    acc.id = j.value("user_id", "");
    acc.name = j.value("name", "");
    acc.token = j.value("token", "");
  }
  return acc;
}

void Api::Pair(const Account& a, const Account& b) const {
  Answer code = Call("POST", "/v1/pairings", a.token);
  ASSERT_EQ(code.status, 201) << code.body;
  Answer redeem =
      Call("POST", "/v1/pairings/redeem", b.token, Json{{"code", code.json()["code"]}}.dump());
  ASSERT_EQ(redeem.status, 200) << redeem.body;
}

Answer Api::Upload(const Account& from, const std::vector<std::string>& to,
                   const std::string& payload, const std::string& name_enc) const {
  std::string joined;
  for (const auto& t : to) joined += (joined.empty() ? "" : "%2C") + t;
  return Call("PUT", "/v1/files?name=" + name_enc + "&to=" + joined, from.token, payload,
              "application/octet-stream");
}

std::vector<std::string> Api::InboxIds(const Account& who) const {
  Answer a = Call("GET", "/v1/inbox", who.token);
  std::vector<std::string> ids;
  Json j = a.json();
  if (!j.is_object() || !j["files"].is_array()) return ids;
  for (const auto& f : j["files"]) ids.push_back(f.value("id", ""));
  return ids;
}

std::string Api::OutboxStatus(const Account& who, const std::string& file_id) const {
  Answer a = Call("GET", "/v1/outbox", who.token);
  Json j = a.json();
  if (!j.is_object() || !j["files"].is_array()) return "";
  for (const auto& f : j["files"]) {
    if (f.value("id", "") == file_id) return f.value("status", "");
  }
  return "(absent)";
}

int Connect(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadFor(int fd, int wait_ms, bool* closed, const std::string& until) {
  std::string out;
  if (closed) *closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

std::string RawExchange(int port, const std::string& bytes, bool half_close, int wait_ms,
                        const std::string& from) {
  int fd = Connect(port, from);
  if (fd < 0) return "";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(fd, SHUT_WR);
  std::string out = ReadFor(fd, wait_ms);
  close(fd);
  return out;
}

Answer RawCall(int port, const std::string& from, const std::string& method,
               const std::string& path, const std::string& token, const std::string& body,
               const std::vector<std::string>& headers) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  std::string raw = RawExchange(port, req, false, 10000, from);
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n");
  while (line < end) {
    size_t next = raw.find("\r\n", line + 2);
    std::string h = raw.substr(line + 2, next - line - 2);
    if (size_t colon = h.find(':'); colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      a.headers.emplace(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
    line = next;
  }
  a.body = raw.substr(end + 4);
  return a;
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace parvelin::relaytest
