// Tasks runs work off the event loop: each posted task runs on a thread of its own, so a slow
// task (a relay request, an unseal) never holds up another or the loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace parvelin::shell {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // The destructor waits for every task that runs.
  ~Tasks();

  // Post starts task on a new thread and returns at once.
  void Post(std::function<void()> task);
  // Wait returns once no task runs.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace parvelin::shell
