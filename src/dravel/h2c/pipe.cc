/*
 * Moves bytes between two threads through one string buffer, guarded by mu_ and one condition
 * variable that both sides wait on. The unread bytes are those from off_ to the end of buf_. Each
 * side can be closed once, with an error for the other side to see; the first close wins and later
 * ones do nothing. State changes are made under the lock, and the listeners are called after it is
 * released, so they may take locks of their own.
 */
#include "dravel/h2c/pipe.h"

#include <algorithm>
#include <cstring>

#include "dravel/io/io.h"

namespace dravel::h2c {

const base::Error& DeadlineReached() {
  static const base::Error kErr = base::New("i/o timeout");
  return kErr;
}

const base::Error& ClosedPipe() {
  static const base::Error kErr = base::New("io: read/write on closed pipe");
  return kErr;
}

void Pipe::SetListeners(std::function<void()> on_data, std::function<void(size_t)> on_consumed) {
  std::lock_guard<std::mutex> l(mu_);
  on_data_ = std::move(on_data);
  on_consumed_ = std::move(on_consumed);
}

// Needs mu_ held. Reading moves off_ forward, and a drained buffer is reset: with 10 bytes, off_ 4
// and n 100, it copies 6, off_ reaches 10 and both go back to empty.
size_t Pipe::TakeLocked(char* buf, size_t n) {
  size_t got = std::min(n, buf_.size() - off_);
  std::memcpy(buf, buf_.data() + off_, got);
  off_ += got;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  // Writers waiting for room may go on.
  if (got > 0) cv_.notify_all();
  return got;
}

void Pipe::Notify(size_t consumed, bool data) {
  std::function<void()> on_data;
  std::function<void(size_t)> on_consumed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (data) on_data = on_data_;
    if (consumed > 0) on_consumed = on_consumed_;
  }
  if (on_data) on_data();
  if (on_consumed) on_consumed(consumed);
}

base::Error Pipe::Write(std::string_view data, const base::ContextPtr& ctx) {
  base::CallbackHandle wake;
  if (ctx) {
    wake = ctx->OnCancel([this] {
      // Taking the lock before notifying closes the gap between a waiter's test of ctx and its
      // sleep, where a bare notify would be lost.
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
  }
  while (!data.empty()) {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l,
               [&] { return read_closed_ || write_closed_ || (ctx && ctx->Done()) || buf_.size() - off_ < capacity_; });
      if (read_closed_) return read_err_ ? read_err_ : ClosedPipe();
      if (write_closed_) return ClosedPipe();
      if (ctx && ctx->Done()) return ctx->Err();
      if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      // The wait guarantees room, so the subtraction can't wrap even after Append went past
      // capacity_. With 200 KiB unread of 256 KiB, a 100 KiB write puts in 56 KiB and goes round
      // again for the other 44.
      n = std::min(data.size(), capacity_ - (buf_.size() - off_));
      buf_.append(data.substr(0, n));
      cv_.notify_all();
    }
    data.remove_prefix(n);
    Notify(0, true);
  }
  return {};
}

bool Pipe::Append(std::string_view data) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (read_closed_ || write_closed_) return false;
    if (off_ > 0 && off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    buf_.append(data);
    cv_.notify_all();
  }
  Notify(0, true);
  return true;
}

void Pipe::CloseWrite(base::Error err) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A body that ended cleanly keeps that end even when the stream is reset later.
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.notify_all();
  }
  Notify(0, true);
}

base::Result<size_t> Pipe::Read(char* buf, size_t n, std::optional<SteadyTime> deadline, const base::ContextPtr& ctx) {
  base::CallbackHandle wake;
  if (ctx) {
    wake = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
  }
  size_t got = 0;
  {
    std::unique_lock<std::mutex> l(mu_);
    auto ready = [&] {
      return read_closed_ || off_ < buf_.size() || write_closed_ || (ctx && ctx->Done()) ||
             (deadline && std::chrono::steady_clock::now() >= *deadline);
    };
    if (deadline) {
      cv_.wait_until(l, *deadline, ready);
    } else {
      cv_.wait(l, ready);
    }
    if (read_closed_) return read_err_ ? read_err_ : ClosedPipe();
    // The order of these tests decides what the reader gets: a writer's error hides buffered
    // bytes, but buffered bytes come before a clean end, an ended ctx or a passed deadline.
    if (write_closed_ && write_err_) return write_err_;
    if (off_ < buf_.size()) {
      got = TakeLocked(buf, n);
    } else if (write_closed_) {
      return io::Eof();
    } else if (ctx && ctx->Done()) {
      return ctx->Err();
    } else {
      return DeadlineReached();
    }
  }
  Notify(got, false);
  return got;
}

size_t Pipe::TryRead(char* buf, size_t n, bool* eof, base::Error* err) {
  size_t got = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    *eof = false;
    if (read_closed_) {
      *err = read_err_ ? read_err_ : ClosedPipe();
      return 0;
    }
    if (write_closed_ && write_err_) {
      *err = write_err_;
      return 0;
    }
    // The end is reported together with the last bytes: 5 left in a closed pipe with n 16384 gives
    // 5 and *eof true. A return of 0 with no end and no error means nothing is there yet.
    got = TakeLocked(buf, n);
    *eof = write_closed_ && off_ == buf_.size();
  }
  return got;
}

void Pipe::CloseRead(base::Error err) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = std::move(err);
    // Dropped bytes count as consumed, so the session gives their flow-control credit back to the
    // peer.
    dropped = buf_.size() - off_;
    buf_.clear();
    off_ = 0;
    cv_.notify_all();
  }
  Notify(dropped, false);
}

bool Pipe::WriteClosed() const {
  std::lock_guard<std::mutex> l(mu_);
  return write_closed_;
}

bool Pipe::ReadClosed() const {
  std::lock_guard<std::mutex> l(mu_);
  return read_closed_;
}

size_t Pipe::Buffered() const {
  std::lock_guard<std::mutex> l(mu_);
  return buf_.size() - off_;
}

}  // namespace dravel::h2c
