// Tasks: page calls, drops and notification answers run on a fixed pool of workers.
#include "shell/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace parvelin::shell {
namespace {

using namespace std::chrono_literals;

TEST(TasksTest, ManyTasksShareTheFixedWorkers) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> ran = 0;
  {
    Tasks tasks(4);
    for (int i = 0; i < 64; ++i) {
      tasks.Post([&] {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    }
    tasks.Wait();
    EXPECT_EQ(ran, 64);
  }
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TasksTest, ASlowTaskHoldsUpNoOther) {
  Tasks tasks(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> quick_done;
  tasks.Post([gate] { gate.wait(); });
  tasks.Post([&] { quick_done.set_value(); });
  EXPECT_EQ(quick_done.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  tasks.Wait();
}

TEST(TasksTest, TheDestructorRunsWhatWasPosted) {
  std::atomic<int> ran = 0;
  {
    Tasks tasks(1);
    for (int i = 0; i < 10; ++i) {
      tasks.Post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace parvelin::shell
