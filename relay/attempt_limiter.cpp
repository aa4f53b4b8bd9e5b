/*
 * Keeps each key's failure times in a deque under one mutex. Failed and Blocked prune entries that
 * are a full window old, and Forget erases emptied keys. A key that never fails again stays in the
 * map until Forget runs.
 */
#include "relay/attempt_limiter.h"

namespace parvelin::relay {

void AttemptLimiter::Prune(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool AttemptLimiter::Blocked(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  Prune(it->second, Clock::now());
  // With an allowance of 5, five failures inside the window block the key until the oldest one
  // ages out.
  return static_cast<int>(it->second.size()) >= allowance_;
}

void AttemptLimiter::Failed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& times = failures_[key];
  auto now = Clock::now();
  Prune(times, now);
  times.push_back(now);
}

void AttemptLimiter::Forget() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (auto it = failures_.begin(); it != failures_.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
}

}  // namespace parvelin::relay
