// PairingWaits holds the parked pairing-wait requests, by code. A wait is woken when its code
// is redeemed (Notify), when its wait period ends (a Scheduler timer) or when the relay shuts
// down; woken, the request looks at the code again and answers. No thread waits meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "relay/http/exchange.h"
#include "relay/scheduler.h"

namespace parvelin::relay {

class PairingWaits {
 public:
  explicit PairingWaits(Scheduler& scheduler) : scheduler_(scheduler) {}

  enum class Parked { kParked, kDecided, kTimedOut, kShuttingDown };

  // Park parks `pending` on `code` until `until` unless `decided` returns true. `decided` runs
  // once `pending` is registered, without the registry's lock: a redemption announced while it
  // looks wakes `pending`, so none slips between the look and the parking. On kParked, *id
  // names the registration (0 otherwise).
  Parked Park(const std::string& code, http::Pending* pending, Scheduler::Clock::time_point until,
              const std::function<bool()>& decided, uint64_t* id);
  // Notify wakes every wait on `code`.
  void Notify(const std::string& code);
  // Forget drops a registration that is no longer waiting (no-op when already woken).
  void Forget(uint64_t id);
  // WakeAll wakes every wait, each to look at its code again (announcements were lost).
  void WakeAll();
  // Shutdown wakes every wait; later Park calls answer kShuttingDown.
  void Shutdown();
  size_t Count();

 private:
  void WakeId(uint64_t id);
  struct Entry {
    std::string code;
    http::Pending* pending;
  };
  Scheduler& scheduler_;
  std::mutex mu_;
  bool shutting_down_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::multimap<std::string, uint64_t> by_code_;
};

}  // namespace parvelin::relay
