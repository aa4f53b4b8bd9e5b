// Tasks runs work off the event loop on a fixed pool of worker threads, so that a slow task (a
// relay request, an unseal) holds up neither the loop nor, up to the pool's size, other tasks.
// Tasks wait in one queue and start in the order they were posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parvelin::shell {

class Tasks {
 public:
  // The number of workers when none is given: page calls, drops and notification answers rarely
  // overlap by more than a few, and one slow call must not hold up the rest.
  static constexpr size_t kDefaultWorkers = 8;

  explicit Tasks(size_t workers = kDefaultWorkers);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // The destructor runs every task posted so far, then ends the workers.
  ~Tasks();

  // Post queues task and returns at once.
  void Post(std::function<void()> task);
  // Wait returns once no task is queued or running.
  void Wait();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or the pool ends
  std::condition_variable idle_;  // the last task finished
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: started once everything above exists
};

}  // namespace parvelin::shell
