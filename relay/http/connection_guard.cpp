/*
 * Tracks each connection in conns_, keyed by the caller's pointer, and counts open connections per
 * address. Server threads report each connection's lifecycle under mu_. The watcher thread wakes
 * every period and shuts down sockets that passed the header deadline or stalled a body. It only
 * shuts them down, leaving the closing to the server.
 */
#include "relay/http/connection_guard.h"

#include <sys/socket.h>

#include <algorithm>

namespace parvelin::relay::http {

ConnectionGuard::ConnectionGuard(int per_address, std::chrono::milliseconds header_timeout,
                                 std::chrono::milliseconds body_stall, std::set<std::string> exempt)
    : per_address_(per_address),
      header_timeout_(header_timeout),
      body_stall_(body_stall),
      exempt_(std::move(exempt)),
      thread_([this](std::stop_token stop) { Watch(stop); }) {}

ConnectionGuard::~ConnectionGuard() {
  // The stop request also ends the stop-aware wait_for in Watch. The jthread then joins.
  thread_.request_stop();
  cv_.notify_all();
}

bool ConnectionGuard::Opened(const void* conn, int fd, const std::string& address) {
  std::lock_guard lock(mu_);
  // Exempt addresses are neither counted nor limited, but they are still tracked for the timeouts.
  bool counted = !exempt_.contains(address);
  if (counted) {
    int& n = per_address_count_[address];
    // With per_address 64 and 64 open, the 65th is refused. It never enters conns_, so a later
    // Closed for it finds nothing.
    if (n >= per_address_) return false;
    ++n;
  }
  Conn c;
  c.fd = fd;
  c.address = address;
  c.counted = counted;
  // since starts the header deadline for the first request.
  c.since = Clock::now();
  conns_[conn] = std::move(c);
  return true;
}

void ConnectionGuard::Closed(const void* conn) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  if (it->second.counted) {
    auto c = per_address_count_.find(it->second.address);
    // An address's entry is erased at zero, so the map holds only addresses with open connections.
    if (c != per_address_count_.end() && --c->second <= 0) per_address_count_.erase(c);
  }
  conns_.erase(it);
}

void ConnectionGuard::RequestBegun(const void* conn) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) it->second.in_request = true;
}

void ConnectionGuard::RequestDone(const void* conn) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) {
    it->second.in_request = false;
    it->second.in_body = false;
    // Restarts the header deadline for the next request on the same connection.
    it->second.since = Clock::now();
  }
}

void ConnectionGuard::BodyExpected(const void* conn, uint64_t length) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) {
    // A length of 0 means no body. With UINT64_MAX, body_left never reaches 0 through progress, so
    // BodyDone ends the body.
    it->second.in_body = length > 0;
    it->second.body_left = length;
    it->second.window_bytes = 0;
    it->second.since = Clock::now();
  }
}

void ConnectionGuard::BodyProgress(const void* conn, uint64_t n) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) {
    Conn& c = it->second;
    c.window_bytes += n;
    // The min keeps the unsigned count from wrapping when more arrives than was announced.
    c.body_left -= std::min(c.body_left, n);
    if (c.body_left == 0) c.in_body = false;
  }
}

void ConnectionGuard::BodyDone(const void* conn) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(conn); it != conns_.end()) it->second.in_body = false;
}

void ConnectionGuard::Watch(std::stop_token stop) {
  // A quarter of the shorter timeout, kept within 50 ms to 1 s. For example, 30 s gives 7.5 s,
  // clamped to 1 s. A deadline is acted on at most one period late.
  auto period = std::clamp<Clock::duration>(std::min(header_timeout_, body_stall_) / 4,
                                            std::chrono::milliseconds(50), std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so the wait lasts the full period unless a stop is requested.
    cv_.wait_for(lock, stop, period, [] { return false; });
    auto now = Clock::now();
    for (auto& [conn, c] : conns_) {
      if (c.cut) continue;
      if (c.in_request) {
        // A request whose handler is running and that has no body in flight has no deadline. A
        // body is judged only once a whole stall period has passed since `since`.
        if (!c.in_body || now - c.since < body_stall_) continue;
        // For example, with 5'000 bytes left, a period bringing 4'000 is cut, while one bringing
        // 5'000 or more passes.
        if (c.window_bytes >= std::min(kMinProgress, c.body_left)) {
          c.since = now;  // enough came in this period; the next one begins
          c.window_bytes = 0;
          continue;
        }
      } else if (now - c.since < header_timeout_) {
        continue;
      }
      // The socket stays open until the server closes it after Closed (which waits for this
      // lock), so the descriptor still names this connection. The server sees the end of the
      // stream and drops the connection.
      shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
    }
  }
}

}  // namespace parvelin::relay::http
