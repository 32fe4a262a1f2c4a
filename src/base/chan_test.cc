/*
 * Exercises Chan from both ends, with and without a buffer, through its blocking calls (Send,
 * Recv, RecvUntil) and its non-blocking ones (TrySend, TryRecv). The blocking cases put one side
 * on a helper thread and join it before reading what it wrote, so plain locals can carry results
 * back. Contexts from WithCancel end a wait early, and RecvStatus tells a delivered value from a
 * wait that ended and from a closed channel.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

// Retries TrySend until a receiver is waiting (bounded in real time).
template <typename T>
bool TrySendSoon(Chan<T>& ch, T v) {
  // At most 5000 tries with a 1 ms pause after each failure, so a receiver that never arrives
  // fails the test after some seconds instead of hanging it.
  for (int i = 0; i < 5000; ++i) {
    if (ch.TrySend(v)) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  EXPECT_EQ(ch.Len(), 0u);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Background(), 42));
    sent = true;
  });
  RecvStatus st;
  auto v = ch.Recv(Background(), &st);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 42);
  EXPECT_EQ(st, RecvStatus::kOk);
  sender.join();
  // Checked only after the join: Recv can return here before the sender thread has got from Send
  // to the store.
  EXPECT_TRUE(sent);
}

TEST(ChanTest, UnbufferedTrySendReachesWaitingReceiver) {
  Chan<int> ch;
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(Background()); });
  // The receiver thread may not have reached Recv yet, and a single TrySend would then fail.
  ASSERT_TRUE(TrySendSoon(ch, 7));
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(ChanTest, CancelledSendIsWithdrawn) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture copies the cancel function, since a structured binding cannot be captured by
  // name before C++20.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(5));
    c();
  });
  EXPECT_FALSE(ch.Send(ctx, 1));
  canceller.join();
  EXPECT_FALSE(ch.TryRecv().has_value());  // the value never arrives later
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, BufferedQueuesInOrderUpToCapacity) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.Send(Background(), "b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  // Starts as kOk so that the kDone below must have been written by TryRecv: empty but still open.
  RecvStatus st = RecvStatus::kOk;
  EXPECT_FALSE(ch.TryRecv(&st).has_value());
  EXPECT_EQ(st, RecvStatus::kDone);
}

TEST(ChanTest, FullBufferSendHonoursContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the Send, so no second thread is needed; the length of 1 below shows that the
  // refused value was not queued.
  cancel();
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ch.TrySend(1);
  ch.TrySend(2);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(Background(), 3));
  EXPECT_EQ(ch.Recv(Background()), 1);
  EXPECT_EQ(ch.Recv(Background()), 2);
  RecvStatus st;
  EXPECT_FALSE(ch.Recv(Background(), &st).has_value());
  EXPECT_EQ(st, RecvStatus::kClosed);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> ch;
  RecvStatus st = RecvStatus::kOk;
  std::thread receiver([&] { EXPECT_FALSE(ch.Recv(Background(), &st).has_value()); });
  // A second channel, because a sender and a receiver on the same one would meet and both succeed.
  Chan<int> ch2;
  std::thread sender([&] { EXPECT_FALSE(ch2.Send(Background(), 1)); });
  // Gives both threads time to block. If one is late it finds its channel closed already, and the
  // same results are expected.
  std::this_thread::sleep_for(milliseconds(5));
  ch.Close();
  ch2.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(st, RecvStatus::kClosed);
}

TEST(ChanTest, RecvEndsWithContextOrDeadline) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(5));
    c();
  });
  RecvStatus st = RecvStatus::kOk;
  EXPECT_FALSE(ch.Recv(ctx, &st).has_value());
  EXPECT_EQ(st, RecvStatus::kDone);
  canceller.join();

  st = RecvStatus::kOk;
  EXPECT_FALSE(ch.RecvUntil(Background(), std::chrono::steady_clock::now() + milliseconds(5), &st).has_value());
  EXPECT_EQ(st, RecvStatus::kDone);
}

// Each producer p sends its own range, p * 500 to p * 500 + 499, so together they cover 0 to 1999
// without overlap.
TEST(ChanTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  for (size_t cap : {0u, 4u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::mutex mu;
    // A multiset keeps duplicates, so a value delivered twice shows in the size, and its sorted
    // order lets the last loop compare against 0, 1, 2 and so on.
    std::multiset<int> got;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv(Background())) {
          std::lock_guard<std::mutex> l(mu);
          got.insert(*v);
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(Background(), p * kPerProducer + i));
      });
    }
    for (auto& t : producers) t.join();
    // Close comes after the producers are joined, as a Send on a closed channel fails; it is also
    // what ends the consumers' loops.
    ch.Close();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer)) << cap;
    int want = 0;
    for (int v : got) EXPECT_EQ(v, want++);
  }
}

}  // namespace
}  // namespace base
