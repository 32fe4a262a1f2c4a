// One queue of compressed requests for one store of one tenant, and the
// push loop that sends it in batches.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"
#include "pusher/v2/options.h"

namespace pusher::v2 {

struct QueueEntry {
  std::unique_ptr<std::string> data;  // one complete snappy block
  base::TimePoint ts;                 // when it was queued
};

// Compresses an encoded request into a pooled buffer.
std::unique_ptr<std::string> ToRequest(std::string_view encoded, BufferPool& pool);

class Queue {
 public:
  // opts must outlive the queue.
  explicit Queue(const PusherOptions* opts);
  ~Queue();

  // Appends a request, applies the limits and wakes the push loop. Never
  // waits for anything but the queue's own lock.
  void Insert(std::unique_ptr<std::string> buf);
  // The oldest requests up to max_push_bytes (at least one when any).
  std::vector<QueueEntry> Get();
  // Puts a batch back in front of what was queued meanwhile.
  void Requeue(std::vector<QueueEntry> batch);
  // The push loop: sends batches to the store until it must end.
  base::Error Push(const base::ContextPtr& ctx, const watchmere::RemoteInfo& remote);

  // For tests.
  size_t Len() const;
  size_t Bytes() const;
  base::Chan<char>& Pending() { return pending_; }

 private:
  void SignalLocked() { pending_.TrySend(0); }
  void ApplyLimitsLocked();
  size_t LimitBytesLocked(uint64_t limit);
  size_t LimitAgeLocked(base::Duration limit);
  void DropFrontLocked(size_t n);

  const PusherOptions* opts_;
  mutable std::mutex data_mutex_;
  std::deque<QueueEntry> data_;
  base::Chan<char> pending_{1};
};

}  // namespace pusher::v2
