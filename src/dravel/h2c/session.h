// One HTTP/2 connection driven by nghttp2 on its own thread. Server and
// client share it; other threads talk to it only by posting tasks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dravel/h2c/pipe.h"

namespace dravel::h2c {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "connection closed": the stream's connection ended under it.
const base::Error& ConnectionClosed();
// "stream reset by peer"
const base::Error& StreamReset();

// The state of one stream, shared between the session thread and the user.
struct StreamState {
  int32_t id = -1;
  Headers headers;  // received, pseudo-headers included
  size_t header_bytes = 0;
  std::shared_ptr<Pipe> in = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> out;  // null: no body to send
  bool closed = false;        // session thread only

  // Client: the response headers, or the error that ended the wait.
  std::mutex mu;
  std::condition_variable cv;
  bool got_response = false;
  int status = 0;
  base::Error err;

  // Server: the handler's context; cancelled when the stream ends.
  base::ContextPtr ctx;
  std::function<void()> cancel;
};

struct SessionOptions {
  // Server: a connection with no open stream closes after this long without
  // a new request; before its first request it gets read_timeout.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // Flow-control windows: what a peer may send before this side reads.
  int32_t stream_window = 1 << 20;
  int32_t connection_window = 16 << 20;
  uint32_t max_concurrent_streams = 64;
  size_t max_header_bytes = 16 * 1024;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { kClient, kServer };
  // Called on the session thread for every complete request (server).
  using OnRequest = std::function<void(const std::shared_ptr<StreamState>&)>;

  Session(int fd, Role role, SessionOptions opts, std::string remote_addr, OnRequest on_request = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until it ends; then fails every open stream.
  void Run();
  // Runs task on the session thread; dropped once the session has ended.
  void Post(std::function<void()> task);
  // Ends the connection (after a GOAWAY) from any thread.
  void Close();
  bool Alive() const { return !ended_.load() && !closing_.load(); }
  // How many times bytes have arrived on the connection so far.
  uint64_t Received() const { return received_.load(); }
  const std::string& RemoteAddr() const { return remote_addr_; }

  // Session thread only.
  void SubmitRequest(const std::shared_ptr<StreamState>& st, const Headers& headers);
  void SubmitResponse(const std::shared_ptr<StreamState>& st, int status, const Headers& headers);
  void ResetStream(int32_t id, uint32_t code);

  // Attaches the pipes' listeners so that they reach this session.
  void Wire(const std::shared_ptr<StreamState>& st);

 private:
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                      void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);

  bool Flush();
  void RunTasks();
  void EndStreams();
  std::shared_ptr<StreamState> Find(int32_t id);
  void MakeDataProvider(const std::shared_ptr<StreamState>& st, nghttp2_data_provider* prd);

  int fd_;
  int wake_fd_;
  Role role_;
  SessionOptions opts_;
  std::string remote_addr_;
  OnRequest on_request_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  std::string out_;  // bytes nghttp2 produced that the socket has not taken
  std::chrono::steady_clock::time_point last_active_;
  bool had_request_ = false;
  bool bad_preface_ = false;

  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> received_{0};
};

}  // namespace dravel::h2c
