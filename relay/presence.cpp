#include "relay/presence.h"

namespace parvelin::relay {

void Presence::Seen(const std::string& user_id) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  seen_[user_id] = now;
}

bool Presence::Online(const std::string& user_id) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = seen_.find(user_id);
  return it != seen_.end() && now - it->second < window_;
}

void Presence::Forget() {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return now - e.second >= window_; });
}

}  // namespace parvelin::relay
