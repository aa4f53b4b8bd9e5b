// Presence remembers when each account last made a request, in memory only: an account seen
// within the online window counts as online. Devices poll every 5 seconds, so a window of
// about 30 seconds rides over a missed poll or two.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"

namespace parvelin::relay {

// SharedPresence keeps sightings where every relay instance sees them (the shared database),
// so that a device polling one instance counts as online on all. Times are Unix milliseconds.
class SharedPresence {
 public:
  virtual ~SharedPresence() = default;
  virtual Status MarkSeen(const std::string& user_id, int64_t now) = 0;
  // LastSeen is 0 when the account was never seen.
  virtual Result<int64_t> LastSeen(const std::string& user_id) = 0;
};

// With a SharedPresence, a sighting is also written there (at most every quarter window per
// account, so that polling devices do not write on every request), and an account not seen by
// this instance is looked up there.
class Presence {
 public:
  explicit Presence(int64_t window_ms, SharedPresence* shared = nullptr)
      : window_(std::chrono::milliseconds(window_ms)), window_ms_(window_ms), shared_(shared) {}
  void Seen(const std::string& user_id);
  bool Online(const std::string& user_id);
  // Forget drops entries older than the window (keeps the map small).
  void Forget();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration window_;
  int64_t window_ms_;
  SharedPresence* shared_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> seen_;
  std::unordered_map<std::string, Clock::time_point> shared_at_;  // last written to shared_
};

}  // namespace parvelin::relay
