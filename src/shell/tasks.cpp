/*
 * Runs posted tasks in order of posting on a fixed set of threads that share one mutex-guarded
 * queue. A running count lets Wait see the pool as idle only when the queue is empty and no task
 * runs, and the destructor lets the workers empty the queue before joining them.
 */
#include "shell/tasks.h"

#include <algorithm>
#include <utility>

namespace parvelin::shell {

Tasks::Tasks(size_t workers) {
  // A request for zero workers still gets one, so posted tasks always run.
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

Tasks::~Tasks() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void Tasks::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Tasks::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // The lock is released while the task runs, so Post, Wait and other workers are not held up by
    // it.
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before Wait can return
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace parvelin::shell
