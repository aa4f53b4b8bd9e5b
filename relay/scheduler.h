// Scheduler runs short callbacks at a point in time on one thread of its own: the ends of
// pairing waits and the periodic sweep. Callbacks must not block; they run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace parvelin::relay {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // At runs fn at `when` (at once when it has passed), unless stopped first.
  void At(Clock::time_point when, std::function<void()> fn);
  // Every runs fn every `period`, the first time one period from now.
  void Every(Clock::duration period, std::function<void()> fn);
  // Stop ends the thread; callbacks not yet run are dropped. Idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);
  void Repeat(Clock::duration period, std::shared_ptr<std::function<void()>> fn);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::function<void()>> queue_;
  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace parvelin::relay
