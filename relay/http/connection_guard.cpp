#include "relay/http/connection_guard.h"

#include <sys/socket.h>

#include <algorithm>

namespace parvelin::relay::http {

ConnectionGuard::ConnectionGuard(int per_address, std::chrono::milliseconds header_timeout,
                                 std::set<std::string> exempt)
    : per_address_(per_address),
      header_timeout_(header_timeout),
      exempt_(std::move(exempt)),
      thread_([this](std::stop_token stop) { Watch(stop); }) {}

ConnectionGuard::~ConnectionGuard() {
  thread_.request_stop();
  cv_.notify_all();
}

bool ConnectionGuard::Opened(const void* conn, int fd, const std::string& address) {
  std::lock_guard lock(mu_);
  bool counted = !exempt_.contains(address);
  if (counted) {
    int& n = per_address_count_[address];
    if (n >= per_address_) return false;
    ++n;
  }
  conns_[conn] = Conn{fd, address, counted, false, false, Clock::now()};
  return true;
}

void ConnectionGuard::Closed(const void* conn) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  if (it->second.counted) {
    auto c = per_address_count_.find(it->second.address);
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
    it->second.since = Clock::now();
  }
}

int ConnectionGuard::Count(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = per_address_count_.find(address);
  return it == per_address_count_.end() ? 0 : it->second;
}

void ConnectionGuard::Watch(std::stop_token stop) {
  auto period = std::clamp<Clock::duration>(header_timeout_ / 4, std::chrono::milliseconds(50),
                                            std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_for(lock, stop, period, [] { return false; });
    auto now = Clock::now();
    for (auto& [conn, c] : conns_) {
      if (c.in_request || c.cut || now - c.since < header_timeout_) continue;
      // The socket stays open until the server closes it after Closed (which waits for this
      // lock), so the descriptor still names this connection. The server sees the end of the
      // stream and drops the connection.
      shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
    }
  }
}

}  // namespace parvelin::relay::http
