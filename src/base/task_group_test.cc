/*
 * Exercises error handling and cancellation in TaskGroup, joining and closing in TaskSet, and
 * naming, stack size and moves in Thread. Tasks block on a context or pass a channel message where
 * order matters, and shared counters are atomic. Most checks follow a Wait, Close or destructor,
 * whose join makes the tasks' effects visible.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/chan.h"

namespace base {
namespace {

// The waiters cannot return until the context ends, and that happens only after "boom" is stored,
// so their wrapped errors never come first.
TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  Error boom = New("boom");
  TaskGroup g(Background());
  std::atomic<int> ended_by_cancel{0};
  for (int i = 0; i < 3; ++i) {
    g.Go("waiter", [&, ctx = g.Ctx()] {
      ctx->Wait();
      ++ended_by_cancel;
      return Wrap("waiter", ctx->Err());
    });
  }
  g.Go("failer", [&] { return boom; });
  Error err = g.Wait();
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_EQ(ended_by_cancel, 3);
  EXPECT_TRUE(g.Ctx()->Done());
}

TEST(TaskGroupTest, NoErrorAndContextEndsAfterWait) {
  TaskGroup g(Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i)
    g.Go("ok", [&] {
      ++ran;
      return Error();
    });
  EXPECT_TRUE(g.Wait().Ok());
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(g.Ctx()->Done());
}

// The waiter returns the context's own error, which becomes the group's first error and reaches
// the caller through Wait.
TEST(TaskGroupTest, ParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Background());
  TaskGroup g(parent);
  g.Go("waiter", [ctx = g.Ctx()] {
    ctx->Wait();
    return ctx->Err();
  });
  cancel();
  EXPECT_TRUE(Is(g.Wait(), Canceled()));
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  // Declared outside the block so that it outlives the group whose task writes to it.
  std::atomic<bool> finished{false};
  {
    TaskGroup g(Background());
    g.Go("long", [&, ctx = g.Ctx()] {
      ctx->Wait();
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished);
}

// The outer task may call Go while Wait is already joining it, so Wait has to look at the set
// again to find the inner one.
TEST(TaskGroupTest, TasksMayStartTasks) {
  TaskGroup g(Background());
  std::atomic<int> ran{0};
  g.Go("outer", [&] {
    g.Go("inner", [&] {
      ++ran;
      return Error();
    });
    ++ran;
    return Error();
  });
  EXPECT_TRUE(g.Wait().Ok());
  EXPECT_EQ(ran, 2);
}

TEST(TaskGroupTest, FinishedTasksAreJoinedAsOthersStart) {
  TaskGroup g(Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i) {
    g.Go("quick", [&] {
      ++ran;
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().Ok());
  EXPECT_EQ(ran, 2000);
}

TEST(TaskSetTest, FinishedTasksDoNotPileUp) {
  TaskSet set;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(set.Start("quick", [] {}));
  // Each start joins what has finished; only tasks still running stay.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each Start reaps before it adds its own task, so the size cannot fall below 1 here. Extra
  // starts are needed because finished tasks leave the list only when another one starts.
  while (set.Size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set.Start("quick", [] {});
  }
  EXPECT_LE(set.Size(), 1u);
}

TEST(TaskSetTest, WaitJoinsTasksStartedMeanwhileAndLeavesTheSetOpen) {
  TaskSet set;
  std::atomic<int> ran{0};
  set.Start("outer", [&] {
    // The pause makes it likely that Wait has already taken the outer task out of the set when the
    // inner one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set.Start("inner", [&] { ++ran; });
    ++ran;
  });
  set.Wait();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_TRUE(set.Start("after", [&] { ++ran; }));
  set.Wait();
  EXPECT_EQ(ran, 3);
}

TEST(TaskSetTest, CloseStopsAndWaitsForRunningTasksAndRefusesNewOnes) {
  TaskSet set;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> finished{false};
  // The message tells the test that the task is running before Close is called; with room for one,
  // the send need not wait for the receiver.
  Chan<int> started(1);
  set.Start(
      "blocked",
      [&, ctx = ctx] {
        (void)started.Send(Background(), 1);
        ctx->Wait();
        finished = true;
      },
      cancel);
  ASSERT_TRUE(started.Recv(Background()).has_value());
  set.Close();  // returns only because the stop hook cancels ctx
  EXPECT_TRUE(finished);
  bool ran = false;
  EXPECT_FALSE(set.Start("late", [&ran] { ran = true; }));
  // Returns at once, since the refused task was never added to the set.
  set.Wait();
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, NamedWithStackAndJoinsOnDestruction) {
  char name[32] = {};
  // Both results are read only after the block, when the Thread destructor has joined the writer.
  size_t stack = 0;
  {
    Thread t(
        "scraper-with-a-long-name",
        [&] {
          pthread_getname_np(pthread_self(), name, sizeof name);
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        },
        256 * 1024);
    EXPECT_TRUE(t.Joinable());
  }
  EXPECT_STREQ(name, "scraper-with-a-");  // the kernel keeps 15 bytes
  // Checked as a lower bound, since the system may give the thread more than it asked for.
  EXPECT_GE(stack, 256u * 1024u);

  Thread a("a", [] {});
  // Ownership of the join moves to b, so a's destructor has nothing to wait for.
  Thread b = std::move(a);
  EXPECT_FALSE(a.Joinable());
  b.Join();
  EXPECT_FALSE(b.Joinable());
}

}  // namespace
}  // namespace base
