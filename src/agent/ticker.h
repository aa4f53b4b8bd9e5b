// Ticker paces the poll loop. Wait blocks until the next firing or until Stop. A ticker keeps at
// most one pending firing: when the loop comes back late, the firing it missed is delivered at
// once and further missed firings are dropped (like a timer channel with room for one tick).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace parvelin::agent {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Wait returns true when the ticker fired and false once it was stopped.
  virtual bool Wait() = 0;
  // Stop ends the current and every later Wait.
  virtual void Stop() = 0;
};

// PeriodicTicker fires every `period`, the first time one period after its construction.
class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::steady_clock::duration period);
  bool Wait() override;
  void Stop() override;

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

// ManualTicker fires only when told to (tests drive the poll loop with it). Fire while a firing
// is pending does nothing more, as with a late periodic ticker.
class ManualTicker final : public Ticker {
 public:
  bool Wait() override;
  void Stop() override;
  void Fire();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace parvelin::agent
