// Threads and groups of them. A TaskGroup runs tasks on their own threads
// under a shared context; the first task to fail cancels the others, and
// Wait returns that first error once all have ended.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::vector<Thread> threads_;
};

}  // namespace base
