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
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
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
  cancel_();
  Wait();
}

void TaskGroup::Go(std::string name, std::function<Error()> fn, size_t stack_bytes) {
  auto run = [this, fn = std::move(fn)] {
    Error err = fn();
    if (err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!first_) first_ = err;
      }
      cancel_();
    }
  };
  std::lock_guard<std::mutex> l(mu_);
  threads_.emplace_back(std::move(name), std::move(run), stack_bytes);
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<Thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.Join();
  }
  // As with Go's errgroup, the group's context ends once Wait returns.
  cancel_();
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

}  // namespace base
