#include "relay/pairing_waits.h"

#include <vector>

namespace parvelin::relay {

PairingWaits::Parked PairingWaits::Park(const std::string& code, http::Pending* pending,
                                        Scheduler::Clock::time_point until,
                                        const std::function<bool()>& decided, uint64_t* id) {
  // Registered first, looked at second: an announcement that comes while `decided` reads the
  // records wakes the registration (a wake before the exchange parks is remembered, so it looks
  // again). The look itself, a round trip to the database with PostgreSQL, runs without the
  // lock, so that other waits and announcements never queue behind it.
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return Parked::kShuttingDown;
    *id = next_id_++;
    entries_.emplace(*id, Entry{code, pending});
    by_code_.emplace(code, *id);
  }
  Parked outcome = decided()                          ? Parked::kDecided
                   : Scheduler::Clock::now() >= until ? Parked::kTimedOut
                                                      : Parked::kParked;
  if (outcome != Parked::kParked) {
    Forget(*id);
    *id = 0;
    return outcome;
  }
  scheduler_.At(until, [this, wid = *id] { WakeId(wid); });
  return Parked::kParked;
}

void PairingWaits::WakeId(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto [b, e] = by_code_.equal_range(it->second.code);
  for (auto c = b; c != e; ++c) {
    if (c->second == id) {
      by_code_.erase(c);
      break;
    }
  }
  http::Pending* p = it->second.pending;
  entries_.erase(it);
  p->Wake();  // the exchange stays parked, and alive, until this wake
}

void PairingWaits::Notify(const std::string& code) {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    auto [b, e] = by_code_.equal_range(code);
    for (auto c = b; c != e; ++c) ids.push_back(c->second);
  }
  for (uint64_t id : ids) WakeId(id);
}

void PairingWaits::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto [b, e] = by_code_.equal_range(it->second.code);
  for (auto c = b; c != e; ++c) {
    if (c->second == id) {
      by_code_.erase(c);
      break;
    }
  }
  entries_.erase(it);
}

void PairingWaits::WakeAll() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (uint64_t id : ids) WakeId(id);
}

void PairingWaits::Shutdown() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (uint64_t id : ids) WakeId(id);
}

size_t PairingWaits::Count() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace parvelin::relay
