#include "base/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace base {
namespace {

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

TEST(ThreadTest, NamedWithStackAndJoinsOnDestruction) {
  char name[32] = {};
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
  EXPECT_GE(stack, 256u * 1024u);

  Thread a("a", [] {});
  Thread b = std::move(a);
  EXPECT_FALSE(a.Joinable());
  b.Join();
  EXPECT_FALSE(b.Joinable());
}

}  // namespace
}  // namespace base
