#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ContextTest, BackgroundNeverEnds) {
  EXPECT_FALSE(Background()->Done());
  EXPECT_TRUE(Background()->Err().Ok());
  EXPECT_FALSE(Background()->Deadline().has_value());
  EXPECT_FALSE(Background()->WaitFor(milliseconds(1)));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(Is(grandchild->Err(), Canceled()));
  EXPECT_EQ(grandchild->Err().Text(), "context canceled");
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(Is(sibling->Err(), Canceled()));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), Canceled()));
}

TEST(ContextTest, CancelReachesChildAfterParentPointerDropped) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  parent.reset();  // the child alone keeps its parent alive
  cancel_parent();
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DeadlinePassesAndPropagates) {
  auto [parent, cancel_parent] = WithTimeout(Background(), milliseconds(30));
  auto [child, cancel_child] = WithTimeout(parent, hours(1));
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());  // the earlier deadline wins
  child->Wait();
  EXPECT_TRUE(Is(child->Err(), DeadlineExceeded()));
  EXPECT_EQ(child->Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(parent->Err(), DeadlineExceeded()));
  cancel_parent();  // a later cancel does not change the cause
  EXPECT_TRUE(Is(parent->Err(), DeadlineExceeded()));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
}

// Deadlines are monotonic times: what is left is measured on the monotonic
// clock, and a deadline kept by another timer ends the context through it.
TEST(ContextTest, TimerDeadlineEndsThroughItsTimer) {
  auto [parent, cancel_parent] = WithTimeout(Background(), std::chrono::hours(1));
  auto later = WithTimerDeadline(parent, std::chrono::steady_clock::now() + std::chrono::hours(2));
  EXPECT_EQ(later.deadline, *parent->Deadline());  // the parent's is earlier
  auto timed = WithTimerDeadline(parent, std::chrono::steady_clock::now() + milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(timed.ctx->Done());  // no timer of its own
  auto left = TimeLeft(timed.ctx);
  ASSERT_TRUE(left.has_value());
  EXPECT_LT(*left, Duration::zero());
  timed.expire();
  EXPECT_TRUE(Is(timed.ctx->Err(), DeadlineExceeded()));
  timed.cancel();  // the first cause stays
  EXPECT_TRUE(Is(timed.ctx->Err(), DeadlineExceeded()));
  EXPECT_FALSE(TimeLeft(Background()).has_value());
  const auto in_an_hour = ToWall(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_NEAR(std::chrono::duration<double>(in_an_hour - std::chrono::system_clock::now()).count(), 3600, 1);
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  cancel();
  EXPECT_TRUE(Is(ctx->Err(), Canceled()));
  std::this_thread::sleep_for(milliseconds(40));  // let the deadline pass
  EXPECT_TRUE(Is(ctx->Err(), Canceled()));
}

// The deadline timer waits for the earliest deadline while contexts that end
// first take their entries out; it must not read an entry it no longer has
// (AddressSanitizer reports that read), and later deadlines still fire.
TEST(ContextTest, EarliestDeadlineEndingFirstLeavesTheTimerWorking) {
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
    std::this_thread::sleep_for(milliseconds(5));  // the timer now waits for it
    cancel();
  }
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(60));
  EXPECT_TRUE(ctx->WaitFor(seconds(10)));
  EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
  cancel();
}

// The deadline timer is woken only for a deadline earlier than the time it
// sleeps until; whatever it sleeps for (nothing, a later deadline, one whose
// context ended), a new deadline still fires, and not before it is due.
TEST(ContextTest, NewDeadlineFiresWhateverTheTimerSleepsFor) {
  struct Case {
    const char* name;
    std::function<void()> before;  // puts the timer to sleep in some state
    milliseconds timeout;
  };
  std::vector<std::pair<ContextPtr, std::function<void()>>> kept;
  const Case cases[] = {
      {"idle since an earlier deadline fired",
       [] {
         auto [c, cancel] = WithTimeout(Background(), milliseconds(5));
         c->Wait();
         std::this_thread::sleep_for(milliseconds(20));
       },
       milliseconds(20)},
      {"sleeping until a much later deadline",
       [&kept] {
         kept.push_back(WithTimeout(Background(), hours(1)));
         std::this_thread::sleep_for(milliseconds(10));
       },
       milliseconds(20)},
      {"sleeping until an ended context's deadline",
       [] {
         auto [c, cancel] = WithTimeout(Background(), milliseconds(40));
         std::this_thread::sleep_for(milliseconds(5));
         cancel();
       },
       milliseconds(80)},
      {"sleeping until an ended context's later deadline",
       [] {
         auto [c, cancel] = WithTimeout(Background(), hours(1));
         std::this_thread::sleep_for(milliseconds(5));
         cancel();
       },
       milliseconds(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), c.timeout);
    EXPECT_TRUE(ctx->WaitFor(seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
    EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
    cancel();
  }
  for (auto& [ctx, cancel] : kept) cancel();
}

TEST(ContextTest, WaitForTimesOutOrSeesCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->WaitFor(milliseconds(5)));
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx->WaitFor(hours(1)));
  EXPECT_TRUE(ctx->WaitFor(Duration::max()));
  t.join();
}

TEST(ContextTest, OnCancelRunsOnceAndHonoursHandles) {
  auto [ctx, cancel] = WithCancel(Background());
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  CallbackHandle kept = ctx->OnCancel([runs] { ++*runs; });
  {
    CallbackHandle gone = ctx->OnCancel([dropped] { ++*dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(*dropped, 0);

  // On an ended context the callback runs at once, on this thread.
  std::thread::id where;
  CallbackHandle late = ctx->OnCancel([&where] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

// A callback that Cancel runs on another thread: it reports its start and
// then holds on until the test lets it finish.
struct HeldCallback {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, released = false, finished = false;

  std::function<void()> Fn() {
    return [this] {
      std::unique_lock<std::mutex> l(mu);
      started = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      finished = true;
    };
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return started; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  bool Finished() {
    std::lock_guard<std::mutex> l(mu);
    return finished;
  }
};

TEST(ContextTest, ReleasingAHandleWaitsForItsRunningCallbackAndDropsOnesNotYetRun) {
  auto [ctx, cancel] = WithCancel(Background());
  HeldCallback held;
  CallbackHandle running = ctx->OnCancel(held.Fn());
  std::atomic<int> later_runs{0};
  CallbackHandle later = ctx->OnCancel([&later_runs] { ++later_runs; });
  std::thread canceller([c = cancel] { c(); });
  held.WaitStarted();

  // Not started yet: released, it never runs.
  later.Release();

  // Running: the release returns only once the callback has, so whatever
  // the callback uses may be freed right after it.
  std::atomic<bool> released{false};
  bool finished_at_release = false;
  std::thread releaser([&] {
    running.Release();
    finished_at_release = held.Finished();
    released = true;
  });
  std::this_thread::sleep_for(milliseconds(50));  // room for a release that does not wait
  EXPECT_FALSE(released);
  held.Release();
  releaser.join();
  canceller.join();
  EXPECT_TRUE(finished_at_release);
  EXPECT_EQ(later_runs, 0);
}

TEST(ContextTest, ACallbackMayReleaseItsOwnHandle) {
  auto [ctx, cancel] = WithCancel(Background());
  auto own = std::make_shared<CallbackHandle>();
  bool ran = false;
  *own = ctx->OnCancel([own, &ran] {
    ran = true;
    own->Release();
  });
  std::thread canceller([c = cancel] { c(); });
  canceller.join();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, HandleOutlivingContextIsHarmless) {
  CallbackHandle h;
  {
    auto [ctx, cancel] = WithCancel(Background());
    h = ctx->OnCancel([] {});
  }
  h.Release();
}

TEST(ContextTest, ManyWaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, c = ctx] {
      c->Wait();
      ++woke;
    });
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
}

TEST(ScopedCancelTest, CancelsOnScopeExit) {
  ContextPtr ctx;
  {
    auto [c, cancel] = WithCancel(Background());
    ctx = c;
    ScopedCancel guard(cancel);
    EXPECT_FALSE(ctx->Done());
  }
  EXPECT_TRUE(ctx->Done());
}

}  // namespace
}  // namespace base
