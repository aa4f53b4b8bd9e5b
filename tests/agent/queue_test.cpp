// BoundedQueue and the tickers that pace the poll loop.
#include "agent/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/ticker.h"

namespace parvelin::agent {
namespace {

TEST(BoundedQueue, FirstInFirstOut) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(i));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.Pop(), i);
}

TEST(BoundedQueue, PushWaitsWhileFullUntilATakerMakesRoom) {
  BoundedQueue<int> q(512);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(q.Push(i));
  std::atomic<bool> pushed{false};
  std::thread poster([&] {
    EXPECT_TRUE(q.Push(512));
    pushed = true;
  });
  // The poster cannot have got in: the queue is full and nobody takes.
  std::this_thread::yield();
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Size(), 512u);
  EXPECT_EQ(q.Pop(), 0);
  poster.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Size(), 512u);
}

TEST(BoundedQueue, CloseEndsWaitsAndDropsLeftovers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  std::thread poster([&] { EXPECT_FALSE(full.Push(2)); });
  BoundedQueue<int> empty(1);
  std::thread taker([&] { EXPECT_FALSE(empty.Pop().has_value()); });
  full.Close();
  empty.Close();
  poster.join();
  taker.join();
  EXPECT_FALSE(full.Pop().has_value());  // the item left in a closed queue never comes out
  EXPECT_FALSE(full.Push(3));
}

TEST(ManualTicker, KeepsAtMostOnePendingFiring) {
  ManualTicker t;
  t.Fire();
  t.Fire();
  EXPECT_TRUE(t.Wait());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    woke = t.Wait();  // no second firing pending: waits until Stop
  });
  t.Stop();
  waiter.join();
  EXPECT_FALSE(woke.load());
  EXPECT_FALSE(t.Wait());
}

TEST(PeriodicTicker, StopEndsAWaitAtOnce) {
  PeriodicTicker t(std::chrono::hours(1));
  std::thread stopper([&] { t.Stop(); });
  EXPECT_FALSE(t.Wait());
  stopper.join();
}

TEST(PeriodicTicker, FiresAndDropsMissedFirings) {
  PeriodicTicker t(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.Wait());
  EXPECT_TRUE(t.Wait());
  t.Stop();
  EXPECT_FALSE(t.Wait());
}

}  // namespace
}  // namespace parvelin::agent
