/*
 * Runs timed callbacks on one background thread. At files each callback in a multimap ordered by
 * time, where equal times keep their insertion order, and wakes the thread. The thread sleeps
 * until the earliest entry is due, then runs it with the lock released. Every keeps its callback
 * in a shared pointer that each run passes on to its next At.
 */
#include "relay/scheduler.h"

#include <memory>

namespace parvelin::relay {

Scheduler::Scheduler() : thread_([this](std::stop_token st) { Run(st); }) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::At(Clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(fn));
  }
  cv_.notify_one();
}

void Scheduler::Every(Clock::duration period, std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  At(Clock::now() + period, [this, period, shared] { Repeat(period, shared); });
}

void Scheduler::Repeat(Clock::duration period, std::shared_ptr<std::function<void()>> fn) {
  (*fn)();
  // The next run is timed from when this one ends, so a callback taking 30 ms with a 1 s period
  // starts about every 1.03 s.
  At(Clock::now() + period, [this, period, fn] { Repeat(period, fn); });
}

void Scheduler::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
}

void Scheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    auto when = queue_.begin()->first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, stop, when, [this, when] { return !queue_.empty() && queue_.begin()->first < when; });
      continue;
    }
    auto fn = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    // Unlocked so that a callback can call At, which takes mu_, without deadlocking.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace parvelin::relay
