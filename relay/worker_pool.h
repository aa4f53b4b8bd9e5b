// WorkerPool runs jobs that may block (flushing an upload to disk) on a few threads of its
// own, so the event loops never wait for the disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parvelin::relay {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Post queues a job; false once the pool is stopping (the job is not run).
  bool Post(std::function<void()> job);
  // Stop runs the jobs already queued, then ends the threads. Idempotent.
  void Stop();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last
};

}  // namespace parvelin::relay
