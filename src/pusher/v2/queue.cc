/*
 * Compressed requests wait in a deque, oldest first, while a one-slot channel tells the push loop
 * that there is something to take. Insert and Requeue both add entries, apply the byte and age
 * limits, then signal; Push waits for the signal, takes a batch with Get, streams it, and then
 * requeues, releases or abandons it by outcome. The deque and the drop counters share one mutex,
 * and log lines are written after it is let go. Buffers go back to the pool when an entry is
 * dropped or its push is settled.
 */
#include "pusher/v2/queue.h"

#include <snappy.h>

#include <algorithm>
#include <utility>

#include "pusher/client.h"
#include "pusher/v2/concat.h"
#include "pusher/v2/errors.h"

namespace pusher::v2 {

std::unique_ptr<std::string> BufferPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!inner_.empty()) {
      auto b = std::move(inner_.back());
      inner_.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<std::string>();
  b->reserve(kDefaultBufferCapacity);
  return b;
}

void BufferPool::Put(std::unique_ptr<std::string> buf) {
  // Null is accepted because Block::Release passes an empty pointer for a shared block. Oversized
  // buffers are freed, so one large request does not stay in the pool.
  if (!buf || buf->capacity() > kMaxKeptCapacity) return;
  buf->clear();
  std::lock_guard<std::mutex> l(mu_);
  if (inner_.size() < kMaxIdle) inner_.push_back(std::move(buf));
}

size_t BufferPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return inner_.size();
}

BufferPool& DefaultBufferPool() {
  static auto* p = new BufferPool();
  return *p;
}

std::unique_ptr<std::string> ToRequest(std::string_view encoded, BufferPool& pool) {
  auto buf = pool.Get();
  // RawCompress does not check the space it writes to, so the buffer must first have the
  // worst-case length; n then gives the real one.
  buf->resize(snappy::MaxCompressedLength(encoded.size()));
  size_t n = 0;
  snappy::RawCompress(encoded.data(), encoded.size(), buf->data(), &n);
  buf->resize(n);
  // Queue limits count lengths: a buffer grown by an earlier large request
  // is not kept at that size behind a small one.
  if (buf->capacity() > std::max(BufferPool::kDefaultBufferCapacity, 2 * n)) buf->shrink_to_fit();
  return buf;
}

Queue::Queue(const PusherOptions* opts) : opts_(opts) {}

Queue::~Queue() {
  std::lock_guard<std::mutex> l(data_mutex_);
  for (auto& e : data_) e.data.Release(*opts_->pool);
}

void Queue::Insert(Block buf) {
  std::optional<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> l(data_mutex_);
    data_.push_back({std::move(buf), opts_->clock->Mono()});
    // The limits run after the append, so a block larger than the whole byte limit drops itself
    // too. The signal may then announce an empty queue, which Push tolerates.
    dropped = ApplyLimitsLocked();
    SignalLocked();
  }
  LogDropped(dropped);
}

std::vector<QueueEntry> Queue::Get() {
  std::lock_guard<std::mutex> l(data_mutex_);
  std::vector<QueueEntry> batch;
  if (data_.empty()) return batch;
  uint64_t sum = data_.front().data->size();
  size_t n = 1;
  // With a limit of 100 and sizes 60, 30, 20, the sum reaches 90, then 110 would exceed it, so two
  // entries leave. The first is taken whatever its size, or it would block the queue.
  while (n < data_.size() && sum + data_[n].data->size() <= opts_->max_push_bytes) {
    sum += data_[n].data->size();
    ++n;
  }
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) batch.push_back(std::move(data_[i]));
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
  // One signal can stand for many inserts, so entries left behind need a new one or they would
  // wait for the next Insert.
  if (!data_.empty()) SignalLocked();
  return batch;
}

void Queue::Requeue(std::vector<QueueEntry> batch) {
  if (batch.empty()) return;
  std::optional<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> l(data_mutex_);
    // Going backwards keeps the order: batch a, b before c becomes a, b, c. Entries keep their
    // first timestamps, so the deque stays sorted by age.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) data_.push_front(std::move(*it));
    dropped = ApplyLimitsLocked();
    SignalLocked();
  }
  LogDropped(dropped);
}

size_t Queue::Len() const {
  std::lock_guard<std::mutex> l(data_mutex_);
  return data_.size();
}

size_t Queue::Bytes() const {
  std::lock_guard<std::mutex> l(data_mutex_);
  size_t n = 0;
  for (const auto& e : data_) n += e.data->size();
  return n;
}

std::optional<uint64_t> Queue::ApplyLimitsLocked() {
  // Both limits cut from the front, so nothing is counted twice: if bytes alone would cut 3 and
  // age 5, the sum is 5 in either order.
  size_t dropped = LimitBytesLocked(opts_->max_queued_bytes) + LimitAgeLocked(opts_->max_queued_time);
  if (dropped == 0) return std::nullopt;
  opts_->metrics.Dropped(static_cast<double>(dropped));
  return NoteDroppedLocked(dropped);
}

std::optional<uint64_t> Queue::NoteDroppedLocked(uint64_t n) {
  unlogged_drops_ += n;
  dropping_ = true;
  base::MonoTime now = opts_->clock->Mono();
  // Drops of 1 at 0 s, 2 at 10 s and 3 at 60 s return 1, nothing, then 5.
  if (last_drop_line_ && now - *last_drop_line_ < kDropLogInterval) return std::nullopt;
  last_drop_line_ = now;
  return std::exchange(unlogged_drops_, 0);
}

void Queue::LogDropped(std::optional<uint64_t> count) const {
  if (count) opts_->logger.Warn("dropping queued data", {{"count", *count}});
}

void Queue::NotePushed() {
  uint64_t unlogged = 0;
  {
    std::lock_guard<std::mutex> l(data_mutex_);
    if (!dropping_) return;
    dropping_ = false;
    // May be zero, when the last drop line already covered every loss.
    unlogged = std::exchange(unlogged_drops_, 0);
  }
  opts_->logger.Warn("pushing again after dropping queued data", {{"count", unlogged}});
}

void Queue::DropFrontLocked(size_t n) {
  for (size_t i = 0; i < n; ++i) data_[i].data.Release(*opts_->pool);
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t Queue::LimitBytesLocked(uint64_t limit) {
  if (limit == 0) return 0;
  uint64_t sum = 0;
  // Sums from the newest entry back. With sizes 100, 100 and a limit of 150, the sum passes the
  // limit at index 0, so one entry goes.
  for (size_t i = data_.size(); i-- > 0;) {
    sum += data_[i].data->size();
    if (sum > limit) {
      DropFrontLocked(i + 1);
      return i + 1;
    }
  }
  return 0;
}

size_t Queue::LimitAgeLocked(base::Duration limit) {
  if (data_.empty() || limit <= base::Duration::zero()) return 0;
  base::MonoTime cutoff = opts_->clock->Mono() - std::chrono::duration_cast<base::MonoTime::duration>(limit);
  if (!(data_.front().ts < cutoff)) return 0;
  // The binary search relies on timestamps rising from front to back. An entry exactly as old as
  // the limit is kept.
  auto first_kept =
      std::partition_point(data_.begin(), data_.end(), [&](const QueueEntry& e) { return e.ts < cutoff; });
  size_t n = static_cast<size_t>(first_kept - data_.begin());
  DropFrontLocked(n);
  return n;
}

namespace {

// Waits between retries of one batch: min, then doubling up to max.
class Backoffer {
 public:
  Backoffer(base::Duration min, base::Duration max) : min_(min), max_(max) {}
  // False when the context ended during the wait.
  bool Wait(const base::ContextPtr& ctx, base::Clock& clock) {
    // With min 50 ms and max 150 ms the waits are 50, 100, 150, 150.
    last_ = last_ < min_ ? min_ : std::min(last_ * 2, max_);
    return clock.Sleep(ctx, last_);
  }
  void Reset() { last_ = base::Duration::zero(); }

 private:
  base::Duration last_{0};
  base::Duration min_, max_;
};

class RetriesCounter {
 public:
  explicit RetriesCounter(int max) : left_(max), max_(max) {}
  bool Retry() {
    if (left_ <= 0) return false;
    --left_;
    return true;
  }
  void Reset() { left_ = max_; }

 private:
  int left_, max_;
};

}  // namespace

base::Error Queue::Push(const base::ContextPtr& ctx, const watchmere::RemoteInfo& remote) {
  auto cfg = ClientConfigFor(remote.url(), remote.username(), remote.password(), opts_->user_agent);
  if (!cfg.Ok()) return cfg.Error();
  auto client = Client::New(remote.name(), *cfg, [](double) {});
  if (!client.Ok()) {
    opts_->logger.Error("get client failed", {{"error", client.Error()}});
    opts_->metrics.Failed("client", 1);
    return MakePushError(ErrKind::kFatal, base::Wrap("creating client", client.Error()));
  }
  const Metrics& m = opts_->metrics;
  Backoffer backoff(opts_->min_backoff, opts_->max_backoff);
  RetriesCounter retries(opts_->max_retries);
  bool retrying = false;
  bool idle = true;  // nothing was left queued after the last push
  while (true) {
    if (!pending_.Recv(ctx)) return ctx->Err() ? ctx->Err() : base::Canceled();
    if (idle && !retrying && opts_->linger > base::Duration::zero() && Len() > 0 && Bytes() < opts_->max_push_bytes) {
      if (!opts_->clock->Sleep(ctx, opts_->linger)) return ctx->Err() ? ctx->Err() : base::Canceled();
    }
    std::vector<QueueEntry> batch = Get();
    // A signal can outlive its data: an insert during the linger leaves one behind although Get
    // already took the entry.
    if (batch.empty()) continue;
    // Only a fresh batch gets a new retry budget; a requeued one may have grown but keeps
    // counting.
    if (!retrying) {
      backoff.Reset();
      retries.Reset();
    }
    std::vector<std::string_view> blocks;
    blocks.reserve(batch.size());
    // These views point into the batch, so it must stay unmoved until StoreStream returns.
    for (const auto& e : batch) blocks.emplace_back(*e.data);
    SnappyConcatReader body(std::move(blocks));
    base::Error sent = (*client)->StoreStream(ctx, body);
    // What arrived during the push goes next without lingering.
    idle = Len() == 0;

    Outcome o = ParsePublishError(sent);
    std::string status = std::to_string(o.status);
    m.Response(status, 1);
    auto n = static_cast<double>(batch.size());

    if (o.kind == ErrKind::kNetwork) {
      m.Error(status, n);
      if (retries.Retry()) {
        m.Retries(n);
        // Requeued before the wait, so the limits see these entries during the backoff, and the
        // signal lets the next Recv through.
        Requeue(std::move(batch));
        if (!backoff.Wait(ctx, *opts_->clock)) return ctx->Err() ? ctx->Err() : base::Canceled();
        retrying = true;
        continue;
      }
    }
    retrying = false;
    if (o.status != 200) {
      opts_->logger.Error("store stream failed",
                          {{"error", o.err}, {"status_code", o.status}, {"kind", std::string(KindText(o.kind))}});
    }
    size_t size = 0;
    for (auto& e : batch) {
      // The size is read before Release, which leaves the block without data.
      size += e.data->size();
      e.data.Release(*opts_->pool);
    }
    switch (o.kind) {
      case ErrKind::kNoError:
        // Bytes first: whoever sees the push counted sees its bytes too.
        m.Bytes(static_cast<double>(size));
        m.Push(n);
        NotePushed();
        break;
      case ErrKind::kNetwork: {
        m.Failed("retry_exhausted", n);
        std::optional<uint64_t> dropped;
        {
          std::lock_guard<std::mutex> l(data_mutex_);
          // Counted as failed above rather than in the drop metric, but it shares the throttled
          // log line.
          dropped = NoteDroppedLocked(batch.size());
        }
        LogDropped(dropped);
        break;
      }
      case ErrKind::kPayload:
      case ErrKind::kLimit:
        m.Error(status, n);
        break;
      case ErrKind::kWait:
      case ErrKind::kTenant:
      case ErrKind::kFatal:
        m.Error(status, n);
        // The batch is already released; what is still queued stays for whoever runs the loop
        // next.
        return MakePushError(o.kind, o.err);
      case ErrKind::kTerminated:
        return MakePushError(o.kind, o.err);
      default:
        std::abort();  // every kind is handled above
    }
  }
}

base::Error Queue::Discard(const base::ContextPtr& ctx) {
  while (pending_.Recv(ctx)) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> l(data_mutex_);
      // Takes everything, since one signal may cover several inserts.
      n = data_.size();
      DropFrontLocked(n);
    }
    if (n > 0) opts_->metrics.Dropped(static_cast<double>(n));
  }
  return ctx->Err() ? ctx->Err() : base::Canceled();
}

}  // namespace pusher::v2
