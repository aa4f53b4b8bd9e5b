#include "shell/tasks.h"

#include <thread>
#include <utility>

namespace parvelin::shell {

Tasks::~Tasks() { Wait(); }

void Tasks::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // what the task holds goes before Wait can return
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();  // under the lock: this object may go as soon as it is released
  }).detach();
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace parvelin::shell
