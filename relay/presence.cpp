/*
 * Records sightings in a local map. With a SharedPresence, it also writes them there at a
 * throttled rate and reads there for accounts not seen locally within the window.
 */
#include "relay/presence.h"

#include "relay/clock.h"
#include "relay/log.h"

namespace parvelin::relay {

void Presence::Seen(const std::string& user_id) {
  auto now = Clock::now();
  bool share = false;
  {
    std::lock_guard lock(mu_);
    seen_[user_id] = now;
    if (shared_ != nullptr) {
      auto it = shared_at_.find(user_id);
      // With a 30 s window, an account polling every 5 s is written at most once every 7.5 s.
      if (it == shared_at_.end() || now - it->second >= window_ / 4) {
        shared_at_[user_id] = now;
        share = true;
      }
    }
  }
  if (share) {
    // Presence is a hint: a failed write only means the other instances learn it later.
    if (Status st = shared_->MarkSeen(user_id, NowMs()); !st) {
      LogLine("warning: presence not shared: " + st.error().Text());
      std::lock_guard lock(mu_);
      // Dropping the stamp lets the next sighting try the write again.
      shared_at_.erase(user_id);
    }
  }
}

bool Presence::Online(const std::string& user_id) {
  auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(user_id);
    if (it != seen_.end() && now - it->second < window_) return true;
  }
  if (shared_ == nullptr) return false;
  auto last = shared_->LastSeen(user_id);
  if (!last) {
    LogLine("warning: presence not read: " + last.error().Text());
    return false;
  }
  // An account never seen reads as 0, which is never later than now minus the window.
  return *last > NowMs() - window_ms_;
}

void Presence::Forget() {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return now - e.second >= window_; });
  std::erase_if(shared_at_, [&](const auto& e) { return now - e.second >= window_; });
}

}  // namespace parvelin::relay
