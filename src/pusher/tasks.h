// Threads started one per unit of work (a payload, a tenant slot) whose
// number is not bounded up front: finished ones are joined and forgotten
// whenever another starts, so a long-running publisher does not collect them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/task_group.h"

namespace pusher {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { JoinAll(); }

  // Runs fn on a thread of its own; does nothing once JoinAll has begun.
  void Start(std::string name, std::function<void()> fn);
  // Refuses new tasks and waits for the running ones.
  void JoinAll();
  // Tasks started and not yet reaped (for tests).
  size_t Size();

 private:
  struct Task {
    base::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace pusher
