/*
 * Each thread raises a shared flag as its last step, Start sweeps out flagged tasks before adding
 * one, and JoinAll closes the set and joins the rest.
 */
#include "pusher/tasks.h"

namespace pusher {

void TaskSet::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it = tasks_.erase(it);  // joins a thread that has already returned
    } else {
      ++it;
    }
  }
}

void TaskSet::Start(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  ReapLocked();
  if (closed_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{base::Thread(std::move(name),
                                     [fn = std::move(fn), done] {
                                       fn();
                                       done->store(true);
                                     }),
                        done});
}

void TaskSet::JoinAll() {
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    // Moving the list out lets the joins run without the mutex, so a running task that calls Start
    // or Size cannot deadlock with JoinAll.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

size_t TaskSet::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

}  // namespace pusher
