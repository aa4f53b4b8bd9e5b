// Presence remembers when each account last made a request, in memory only: an account seen
// within the online window counts as online. Devices poll every 5 seconds, so a window of
// about 30 seconds rides over a missed poll or two.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace parvelin::relay {

class Presence {
 public:
  explicit Presence(int64_t window_ms) : window_(std::chrono::milliseconds(window_ms)) {}
  void Seen(const std::string& user_id);
  bool Online(const std::string& user_id);
  // Forget drops entries older than the window (keeps the map small).
  void Forget();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> seen_;
};

}  // namespace parvelin::relay
