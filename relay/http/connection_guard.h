// ConnectionGuard bounds what one client address can hold: at most `per_address` open
// connections (the next one is shut down at once; addresses in `exempt`, a trusted reverse
// proxy, are not counted), a deadline for each request's headers, counted from the
// connection's opening or from the end of its previous request, and progress for a request
// body: in every `body_stall` period it must bring kMinProgress bytes (or the rest of it). A
// connection that misses either is shut down by the guard's own thread, so a client trickling a
// byte a second cannot hold a connection or what its upload reserved. Checking and counting
// happen under one lock. All calls may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace parvelin::relay::http {

class ConnectionGuard {
 public:
  // kMinProgress is what a request body must bring per stall period (or the rest of it).
  static constexpr uint64_t kMinProgress = 16 * 1024;

  ConnectionGuard(int per_address, std::chrono::milliseconds header_timeout,
                  std::chrono::milliseconds body_stall, std::set<std::string> exempt);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Opened takes a new connection (`conn` names it, `fd` is its socket); false when its
  // address already holds its share: the caller shuts it down and Closed is not needed.
  bool Opened(const void* conn, int fd, const std::string& address);
  // Closed forgets a connection; it must come before its socket is closed.
  void Closed(const void* conn);
  // RequestBegun: the connection's request headers are complete; RequestDone: it was answered.
  void RequestBegun(const void* conn);
  void RequestDone(const void* conn);
  // BodyExpected: the request's body of `length` bytes (UINT64_MAX: unknown) is to be read;
  // BodyProgress: `n` more bytes of it arrived; BodyDone: it is complete.
  void BodyExpected(const void* conn, uint64_t length);
  void BodyProgress(const void* conn, uint64_t n);
  void BodyDone(const void* conn);

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd = -1;
    std::string address;
    bool counted = false;
    bool in_request = false;
    bool cut = false;
    Clock::time_point since;  // headers: when the wait began; body: the stall period's start
    bool in_body = false;
    uint64_t body_left = 0;     // bytes of the body still to come
    uint64_t window_bytes = 0;  // bytes that came in this stall period
  };
  void Watch(std::stop_token stop);

  const int per_address_;
  const Clock::duration header_timeout_;
  const Clock::duration body_stall_;
  const std::set<std::string> exempt_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<const void*, Conn> conns_;
  std::unordered_map<std::string, int> per_address_count_;
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace parvelin::relay::http
