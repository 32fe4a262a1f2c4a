/*
 * Checks which entries a limited queue keeps, which result Dequeue prefers when several apply, and
 * what ends a blocked wait. The waiting cases use a second thread or a deadline, with short sleeps
 * so that Dequeue is normally blocked before the event arrives.
 */
#include "dravel/queue/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace dravel::queue {
namespace {

TEST(QueueTest, LimitDropsTheOldest) {
  Queue<std::string> one(1);
  one.Enqueue("a");
  one.Enqueue("b");
  auto v = one.Dequeue(base::Background());
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(*v, "b");

  Queue<int> unlimited(kNoLimit);
  for (int i = 0; i < 5000; ++i) unlimited.Enqueue(i);
  EXPECT_EQ(unlimited.Size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(*unlimited.TryDequeue(), i);
  EXPECT_FALSE(unlimited.TryDequeue().has_value());

  // With limit 0 the entry is inserted and popped again within the same Enqueue, since size 1
  // exceeds 0.
  Queue<int> none(0);
  none.Enqueue(1);
  EXPECT_EQ(none.Size(), 0u);

  // 1001 inserts against a limit of 1000 drop one entry, the value 0, which leaves 1 at the front.
  Queue<int> thousand(1000);
  for (int i = 0; i < 1001; ++i) thousand.Enqueue(i);
  EXPECT_EQ(thousand.Size(), 1000u);
  EXPECT_EQ(*thousand.TryDequeue(), 1);
}

TEST(QueueTest, DequeuePrecedenceContextThenCloseThenEntry) {
  Queue<int> q(kNoLimit);
  q.Enqueue(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = q.Dequeue(ctx);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), base::Canceled()));
  // The cancelled call returned before popping, so the entry is still queued.
  EXPECT_EQ(q.Size(), 1u);

  ASSERT_FALSE(q.Close());
  EXPECT_EQ(q.Size(), 0u);
  r = q.Dequeue(base::Background());
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), io::Eof()));
  q.Enqueue(2);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(QueueTest, WaitingDequeueWakesOnEnqueueCloseAndCancel) {
  Queue<int> q(kNoLimit);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Enqueue(7);
  });
  auto r = q.Dequeue(base::Background());
  // Joined before the ASSERT, which returns from the test on failure: destroying a joinable thread
  // would call std::terminate.
  producer.join();
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, 7);

  // Nothing is enqueued during this wait, so the deadline ends it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(30));
  r = q.Dequeue(ctx);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), base::DeadlineExceeded()));

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    base::IgnoreError(q.Close(), "closing a queue never fails");
  });
  r = q.Dequeue(base::Background());
  closer.join();
  EXPECT_TRUE(base::Is(r.Error(), io::Eof()));
}

TEST(QueueDeathTest, OverlappingDequeuesAbort) {
  // The statement runs in a child process, so the abort does not end the test run. The sleep gives
  // waiter time to set dequeue_in_use_, which the second call then finds set.
  EXPECT_DEATH(
      {
        Queue<int> q(kNoLimit);
        std::thread waiter(
            [&] { base::IgnoreError(q.Dequeue(base::Background()), "it blocks until the process aborts"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        base::IgnoreError(q.Dequeue(base::Background()), "it aborts");
        waiter.join();
      },
      "cannot call dequeue concurrently");
}

}  // namespace
}  // namespace dravel::queue
