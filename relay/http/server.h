// Server runs the relay's HTTP/1.1 front on libmicrohttpd: a small pool of epoll event loops
// (one per thread) serves every connection, so idle keep-alive connections and parked
// exchanges (pairing waits, uploads being flushed) hold no thread. Request bodies stream into
// the handlers' Exchange; file bodies go out with sendfile. One access-log line per request
// goes to standard error: time, client, method, path (query left out, hidden segments as
// "*"), status, bytes sent and duration. Tokens and query values are never logged, and what
// the client sent is escaped so that it cannot forge a line.
//
// What one client can hold is bounded: connections per address and a deadline for request
// headers (ConnectionGuard); a request body that stops coming, or trickles in at less than
// 16 KiB per stall period, is dropped; a refusal answered before the body is read still reaches
// a client that sends the body anyway (up to 64 MiB of it is read and thrown away first), and
// a client that asks with "Expect: 100-continue" gets the refusal instead of "100 Continue".
// Behind a trusted reverse proxy the client address is the last one in X-Forwarded-For.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "relay/http/router.h"

struct MHD_Daemon;

namespace parvelin::relay::http {

class TlsIdentity;

struct ServerOptions {
  int threads = 2;
  int max_connections = 10'000;
  int idle_timeout_s = 90;
  bool access_log = true;
  int64_t header_timeout_ms = 30'000;
  int64_t body_stall_ms = 30'000;
  int connections_per_address = 64;
  std::vector<std::string> trusted_proxies;  // in inet_ntop's form
  // HTTPS with this identity (which outlives the server); plain HTTP when null.
  const TlsIdentity* tls = nullptr;
};

class Server {
 public:
  // Start serves `router` on the listening socket `listen_fd`, which the server then owns.
  static Result<std::unique_ptr<Server>> Start(int listen_fd, const Router& router,
                                               ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Quiesce stops accepting connections; requests on open connections still run.
  void Quiesce();
  // Stop closes every connection. Every parked exchange must have been woken before; Stop
  // waits a little for the woken ones to answer.
  void Stop();

  // Internal, used by the libmicrohttpd callbacks.
  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvelin::relay::http
