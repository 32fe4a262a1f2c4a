/*
 * Runs functions on joinable threads and makes sure those threads are joined. TaskGroup hands its
 * tasks to a TaskSet and adds a shared context and the first error; TaskSet keeps a list of tasks
 * whose removal joins their threads. Its mutex guards the list and the closed flag, and Wait and
 * Close join outside it so that running tasks can still call Start.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>

namespace base {
namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* Trampoline(void* arg) {
  // Takes over the Start that the constructor allocated, so it is freed when the thread function
  // returns.
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  // Linux allows 15 bytes plus the terminator and rejects a longer name outright, so it is cut
  // first.
  if (!s->name.empty()) pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->fn();
  return nullptr;
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> fn, size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  auto* s = new Start{std::move(name), std::move(fn)};
  int rc = pthread_create(&tid_, &attr, Trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    std::abort();  // out of threads: nothing sensible to go on with
  }
  started_ = true;
}

Thread::Thread(Thread&& o) noexcept : tid_(o.tid_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Blocks until the thread held so far has ended; overwriting its id would leave it unjoined.
    Join();
    tid_ = o.tid_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (started_) {
    pthread_join(tid_, nullptr);
    started_ = false;
  }
}

TaskGroup::TaskGroup(const ContextPtr& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  // Cancelling first lets tasks that wait on the context end; otherwise the Wait below could block
  // forever.
  cancel_();
  IgnoreError(Wait(), "an owner that wants the tasks' error calls Wait itself");
}

void TaskGroup::Go(std::string name, std::function<Error()> fn, size_t stack_bytes) {
  auto run = [this, fn = std::move(fn)] {
    Error err = fn();
    if (err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // Stored before cancel_ runs, so errors that other tasks return because of the
        // cancellation come too late to replace it.
        if (!first_) first_ = err;
      }
      cancel_();
    }
  };
  tasks_.Start(std::move(name), std::move(run), nullptr, stack_bytes);
}

Error TaskGroup::Wait() {
  tasks_.Wait();
  // As with Go's errgroup, the group's context ends once Wait returns.
  cancel_();
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

void TaskSet::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A finished task's thread has only its return left: joining is quick.
    it = it->done->load(std::memory_order_acquire) ? tasks_.erase(it) : std::next(it);
  }
}

bool TaskSet::Start(std::string name, std::function<void()> fn, std::function<void()> stop, size_t stack_bytes) {
  // Held until the task is in the list, so Wait or Close cannot miss a thread that is already
  // running.
  std::lock_guard<std::mutex> l(mu_);
  ReapLocked();
  if (closed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto run = [fn = std::move(fn), done]() mutable {
    fn();
    // What fn holds goes before the task counts as finished, so whoever
    // reaps it never waits on a destructor.
    fn = nullptr;
    done->store(true, std::memory_order_release);
  };
  tasks_.push_back(Task{Thread(std::move(name), std::move(run), stack_bytes), std::move(stop), std::move(done)});
  return true;
}

void TaskSet::Wait() {
  // A task may start another while it is being joined; that one lands in the emptied tasks_ and
  // the next pass picks it up.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    tasks.clear();  // joins
  }
}

void TaskSet::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the same lock as the swap, so nothing can be added afterwards and one pass is
    // enough.
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Every stop is called before the first join, so tasks wind down together. A task that has
  // finished but was not reaped gets its stop call too.
  for (auto& t : tasks) {
    if (t.stop) t.stop();
  }
  tasks.clear();  // joins
}

size_t TaskSet::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

}  // namespace base
