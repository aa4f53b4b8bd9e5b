// Server runs the relay's HTTP/1.1 front on libmicrohttpd: a small pool of epoll event loops
// (one per thread) serves every connection, so idle keep-alive connections and parked
// exchanges (pairing waits, uploads being flushed) hold no thread. Request bodies stream into
// the handlers' Exchange; file bodies go out with sendfile. One access-log line per request
// goes to standard error: time, client, method, path (query left out, hidden segments as
// "*"), status, bytes sent and duration. Tokens and query values are never logged.
#pragma once

#include <atomic>
#include <memory>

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
