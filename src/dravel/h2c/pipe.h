// A bounded byte pipe between an HTTP/2 session thread and the thread that
// produces or consumes a request or response body. The session side never
// blocks; the user side blocks with a context or a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace dravel::h2c {

using SteadyTime = std::chrono::steady_clock::time_point;

// "i/o timeout": a read deadline passed.
const base::Error& DeadlineReached();
// "io: read/write on closed pipe"
const base::Error& ClosedPipe();

class Pipe {
 public:
  // capacity bounds what Write buffers before it blocks; Append (the
  // session's side, already bounded by flow control) ignores it.
  explicit Pipe(size_t capacity = 256 * 1024) : capacity_(capacity) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // --- Producer side.
  // Blocks while the pipe is full. Fails once the reader closed the pipe,
  // after CloseWrite, or when ctx (may be null) ends.
  base::Error Write(std::string_view data, const base::ContextPtr& ctx = nullptr);
  // Never blocks; false when the reader is gone (the bytes are dropped).
  bool Append(std::string_view data);
  // Ends the input: an empty err is a clean end (io::Eof() after the
  // buffered bytes), any other err is reported to the reader at once.
  void CloseWrite(base::Error err = {});

  // --- Consumer side.
  // At least one byte, or io::Eof(), the writer's error, DeadlineReached()
  // or ctx's error. Blocks until one of them.
  base::Result<size_t> Read(char* buf, size_t n, std::optional<SteadyTime> deadline = std::nullopt,
                            const base::ContextPtr& ctx = nullptr);
  // Never blocks: copies what is buffered. *eof is set when nothing more
  // will come after the returned bytes; *err when the writer failed.
  size_t TryRead(char* buf, size_t n, bool* eof, base::Error* err);
  // The reader is gone: buffered bytes are dropped, writers fail with err
  // (ClosedPipe() when empty).
  void CloseRead(base::Error err = {});

  bool WriteClosed() const;
  bool ReadClosed() const;
  size_t Buffered() const;

  // Called, without the pipe's lock, after bytes or a close arrive for the
  // reader (on_data) and after the reader took or dropped bytes
  // (on_consumed, with their number).
  void SetListeners(std::function<void()> on_data, std::function<void(size_t)> on_consumed);

 private:
  void Notify(size_t consumed, bool data);
  // Moves up to n buffered bytes into buf.
  size_t TakeLocked(char* buf, size_t n);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  size_t capacity_;
  bool write_closed_ = false;
  base::Error write_err_;
  bool read_closed_ = false;
  base::Error read_err_;
  std::function<void()> on_data_;
  std::function<void(size_t)> on_consumed_;
};

}  // namespace dravel::h2c
