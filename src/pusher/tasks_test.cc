/*
 * Exercises reaping in Start and the closing behaviour of JoinAll with real threads.
 */
#include "pusher/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/chan.h"

namespace pusher {
namespace {

using namespace std::chrono_literals;

TEST(TaskSetTest, FinishedTasksDoNotPileUp) {
  TaskSet set;
  for (int i = 0; i < 200; ++i) set.Start("quick", [] {});
  // Each start joins what has finished; only tasks still running stay.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Start reaps before it adds, so its own new task may still be counted; the size settles at one,
  // not zero.
  while (set.Size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    set.Start("quick", [] {});
  }
  EXPECT_LE(set.Size(), 1u);
}

TEST(TaskSetTest, JoinAllWaitsForRunningTasksAndRefusesNewOnes) {
  TaskSet set;
  base::Chan<int> gate(1);
  std::atomic<bool> finished{false};
  set.Start("blocked", [&] {
    gate.Recv(base::Background());
    finished = true;
  });
  std::thread closer([&] { set.JoinAll(); });
  // Releases the task whether or not JoinAll has begun; either way finished must be set once
  // closer ends.
  gate.Send(base::Background(), 1);
  closer.join();
  EXPECT_TRUE(finished);
  bool ran = false;
  set.Start("late", [&ran] { ran = true; });
  set.JoinAll();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pusher
