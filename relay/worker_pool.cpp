/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded queue. Post appends a
 * job and wakes one thread. Run takes jobs in order. Stop sets the flag, wakes every thread and
 * joins them.
 */
#include "relay/worker_pool.h"

namespace parvelin::relay {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while a job runs, so Post and the other workers are not held up by it.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace parvelin::relay
