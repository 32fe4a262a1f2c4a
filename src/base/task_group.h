// Threads and sets of them. A TaskSet runs tasks on threads of their own and
// joins the finished ones as others start. A TaskGroup runs tasks under a
// shared context; the first task to fail cancels the others, and Wait returns
// that first error once all have ended.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace base {

// A joinable thread with a name (shown by ps/gdb) and an optional stack size.
// Joins on destruction.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> fn, size_t stack_bytes = 0);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();
  bool Joinable() const { return started_; }
  void Join();

 private:
  pthread_t tid_{};
  bool started_ = false;
};

// Threads started one per unit of work whose number is not bounded up front
// (a payload, a tenant slot, a run): finished ones are joined and dropped
// whenever another starts, so a long-running owner does not collect them.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { Close(); }

  // Runs fn on a thread of its own; false, with fn not run, once Close has
  // begun. Close calls stop (when given) while fn may still be running.
  bool Start(std::string name, std::function<void()> fn, std::function<void()> stop = nullptr, size_t stack_bytes = 0);
  // Waits for every task, those started meanwhile included.
  void Wait();
  // Refuses new tasks, calls the stop of each running one, and waits for them.
  void Close();
  // Tasks started and not yet joined.
  size_t Size();

 private:
  struct Task {
    Thread thread;
    std::function<void()> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const ContextPtr& parent);
  ~TaskGroup();  // cancels and waits for the tasks still running
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks run under; ends at the first error or Cancel.
  const ContextPtr& Ctx() const { return ctx_; }
  void Go(std::string name, std::function<Error()> fn, size_t stack_bytes = 0);
  void Cancel() { cancel_(); }
  // Waits for every task, then ends ctx(); the first error returned by any.
  Error Wait();

 private:
  ContextPtr ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  Error first_;
  TaskSet tasks_;  // last: joined before the members its tasks use
};

}  // namespace base
