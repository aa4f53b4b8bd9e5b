#include "agent/ticker.h"

namespace parvelin::agent {

PeriodicTicker::PeriodicTicker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::Wait() {
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, next_, [&] { return stopped_; })) return false;
  // The firing at next_ is delivered now; the next one is the first multiple of the period
  // after this moment, so firings missed by a late loop are dropped.
  auto now = std::chrono::steady_clock::now();
  while (next_ <= now) next_ += period_;
  return true;
}

void PeriodicTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool ManualTicker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || pending_; });
  if (stopped_) return false;
  pending_ = false;
  return true;
}

void ManualTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void ManualTicker::Fire() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

}  // namespace parvelin::agent
