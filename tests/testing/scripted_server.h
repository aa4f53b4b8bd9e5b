// ScriptedServer is an HTTP/1.1 server on 127.0.0.1 (a free port) inside the test process that
// records every request and answers with replies the test scripts: JSON answers, error
// envelopes, HTML pages, 204, 3xx, 206 tails, bodies cut off mid-stream and connections dropped
// without an answer. Replies come from a handler when one is set, else from a queue in order,
// else the fallback (404 with an error envelope). Large bodies stream both ways, so payloads of
// any size pass with bounded memory. Built on cpp-httplib; safe to use from several threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parvelin::testing {

// Recorded is one request as it arrived.
struct Recorded {
  std::string method;
  std::string target;  // the raw request target, escapes untouched: "/v1/files/a%2Fb?x=1"
  std::string path;    // the raw target up to "?"
  std::string query;   // the raw target after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;        // the body's first bytes (up to Options::body_limit)
  uint64_t body_size = 0;  // all bytes of the body that arrived
  int remote_port = 0;     // the client's end of the connection

  // Header is the value of the first header named `name` (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Reply is one scripted answer.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A generated body of gen_size bytes instead of `body`: gen(offset, out) fills `out` with the
  // bytes at `offset` of the generated body.
  std::function<void(uint64_t offset, std::span<char> out)> gen;
  uint64_t gen_size = 0;
  // cut_after >= 0: announce the whole body's length, send only this many bytes of it and close
  // the connection (a stream cut off mid-way).
  int64_t cut_after = -1;
  // drop: close the connection at once, with no answer at all.
  bool drop = false;

  static Reply JSON(int status, std::string body);
  static Reply Text(int status, std::string body, std::string content_type = "text/plain");
  // Envelope is the relay's refusal: {"error":{"code":CODE,"message":MESSAGE}}.
  static Reply Envelope(int status, const std::string& code, const std::string& message);
  static Reply Empty(int status);  // no body (204, 3xx, ...)
  static Reply Drop();
  // Range answers a download of `payload` as a relay does: without a Range header 200 and the
  // whole payload; with "bytes=N-" 206 and the tail from N; N beyond the end 416.
  static Reply Range(const Recorded& req, const std::string& payload);
};

class ScriptedServer {
 public:
  struct Options {
    // keep_alive: serve several requests per connection; off, every request gets its own
    // connection (a dropped connection is then always the one of the next request).
    bool keep_alive = false;
    size_t body_limit = 16u << 20;  // bytes of each request body kept in Recorded::body
    // body_sink, when set, sees every request body's bytes as they arrive (on server threads).
    std::function<void(const Recorded& head, std::span<const char> data)> body_sink;
  };
  using Handler = std::function<Reply(const Recorded& req)>;

  ScriptedServer();
  explicit ScriptedServer(Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Enqueue(Reply r);
  void SetHandler(Handler h);  // answers every request; replaces the queue while set
  void SetFallback(Reply r);

  std::vector<Recorded> Requests() const;
  size_t Count() const;
  // Connections is how many different connections the recorded requests came on.
  size_t Connections() const;

 private:
  class Impl;
  Reply Next(const Recorded& req);
  void Record(const Recorded& req);

  Options options_;
  mutable std::mutex mu_;
  std::deque<Reply> queue_;        // guarded by mu_
  Handler handler_;                // guarded by mu_
  Reply fallback_;                 // guarded by mu_
  std::vector<Recorded> records_;  // guarded by mu_
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace parvelin::testing
