// One queue of compressed requests for one store of one tenant, and the
// push loop that sends it in batches.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"
#include "pusher/v2/options.h"

namespace pusher::v2 {

// One complete snappy block: a pooled buffer the queue owns, or a block its
// maker shares (kept by the scraper as its last result), which is never
// written and never pooled.
class Block {
 public:
  Block(std::unique_ptr<std::string> owned) : owned_(std::move(owned)) {}           // NOLINT: a buffer is a block
  Block(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}  // NOLINT: so is a shared one
  const std::string& operator*() const { return owned_ ? *owned_ : *shared_; }
  const std::string* operator->() const { return &**this; }
  // Gives a pooled buffer back to the pool; a shared block is just let go.
  void Release(BufferPool& pool) {
    pool.Put(std::move(owned_));
    shared_.reset();
  }

 private:
  std::unique_ptr<std::string> owned_;
  std::shared_ptr<const std::string> shared_;
};

struct QueueEntry {
  Block data;         // one complete snappy block
  base::MonoTime ts;  // when it was queued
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
  void Insert(Block buf);
  // The oldest requests up to max_push_bytes (at least one when any).
  std::vector<QueueEntry> Get();
  // Puts a batch back in front of what was queued meanwhile.
  void Requeue(std::vector<QueueEntry> batch);
  // The push loop: sends batches to the store until it must end.
  base::Error Push(const base::ContextPtr& ctx, const watchmere::RemoteInfo& remote);
  // The loop of a queue whose tenant has no store of its type: what arrives
  // is dropped and counted, until ctx ends.
  base::Error Discard(const base::ContextPtr& ctx);

  // For tests.
  size_t Len() const;
  size_t Bytes() const;
  base::Chan<char>& Pending() { return pending_; }

 private:
  void SignalLocked() { pending_.TrySend(0); }
  // Counts dropped entries in drop_total; the count to log, when a line is due.
  std::optional<uint64_t> ApplyLimitsLocked();
  // Notes n entries lost; the count to log when a line is due (at most one
  // a minute, so an outage does not flood the log).
  std::optional<uint64_t> NoteDroppedLocked(uint64_t n);
  void LogDropped(std::optional<uint64_t> count) const;
  // After a successful push: logs once that the queue pushes again.
  void NotePushed();
  size_t LimitBytesLocked(uint64_t limit);
  size_t LimitAgeLocked(base::Duration limit);
  void DropFrontLocked(size_t n);

  const PusherOptions* opts_;
  mutable std::mutex data_mutex_;
  std::deque<QueueEntry> data_;
  base::Chan<char> pending_{1};
  // Drops not yet logged, and whether any happened since the last success.
  uint64_t unlogged_drops_ = 0;
  bool dropping_ = false;
  std::optional<base::MonoTime> last_drop_line_;
};

// Shortest time between two "dropping queued data" lines of one queue.
inline constexpr base::Duration kDropLogInterval = std::chrono::minutes(1);

}  // namespace pusher::v2
