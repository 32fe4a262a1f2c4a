/*
 * Drives one HTTP/2 connection with nghttp2 on the thread that calls Run; nghttp2 isn't locked, so
 * its calls must stay on that thread. Other threads use Post and Close, which queue work or set a
 * flag and then write to an eventfd that wakes poll. Incoming frames pass through nghttp2's
 * callbacks into per-stream states, with body bytes going to the in pipe, while ReadBody pulls
 * outgoing bytes from the out pipe. Flow-control credit returns to the peer as the reader
 * consumes. When Run ends it fails the streams that are left, so waiting threads wake.
 */
#include "dravel/h2c/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dravel::h2c {

namespace {

// Flush stops asking for frames at this size, so unsent body bytes stay in the pipes and slow
// their writers. The limit is soft: with 60 KiB queued, a 16 KiB frame still goes in and makes 76.
constexpr size_t kOutHigh = 64 * 1024;
constexpr size_t kRecvChunk = 64 * 1024;

// What an HTTP/1 client gets from this HTTP/2-only server.
constexpr std::string_view kHttp1Refusal =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

Session* Self(void* user) { return static_cast<Session*>(user); }

// Borrows both strings, which must live until the submit call returns; with no flags set, nghttp2
// makes its own copies. The casts satisfy its non-const fields.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

const base::Error& ConnectionClosed() {
  static const base::Error kErr = base::New("connection closed");
  return kErr;
}

const base::Error& StreamReset() {
  static const base::Error kErr = base::New("stream reset by peer");
  return kErr;
}

Session::Session(int fd, Role role, SessionOptions opts, std::string remote_addr, OnRequest on_request)
    : fd_(fd),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      role_(role),
      opts_(opts),
      remote_addr_(std::move(remote_addr)),
      on_request_(std::move(on_request)) {
  // Run does its waiting in poll; recv and send must return EAGAIN rather than block the thread
  // that serves all the streams.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanished without closing (host down, cable cut) ends the
  // connection once what was sent stays unacknowledged this long.
  unsigned int user_timeout_ms = 30000;
  setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows open only as the reader takes bytes, so a slow reader bounds
  // what a peer can make this side buffer.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (role_ == Role::kServer) {
    nghttp2_session_server_new2(&ng_, cbs, this, opt);
  } else {
    nghttp2_session_client_new2(&ng_, cbs, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opts_.stream_window)},
  };
  // Queued here, sent by the first Flush. Stream 0 in the next call stands for the whole
  // connection, whose window SETTINGS can't change.
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, opts_.connection_window);
}

Session::~Session() {
  nghttp2_session_del(ng_);
  close(wake_fd_);
  close(fd_);
}

void Session::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    // Run sets ended_ under this lock and then drains the queue once more, so a task is either run
    // or dropped here, never left waiting.
    if (ended_) return;
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Session::Close() {
  closing_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Session::RunTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    // Swapping lets the tasks run without the lock, so a task may itself Post without a deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t();
}

bool Session::Flush() {
  for (;;) {
    while (out_.size() < kOutHigh) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), n);
    }
    if (out_.empty()) return true;
    ssize_t w = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    // A full socket isn't a failure: the rest stays in out_, and Run then polls for POLLOUT.
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    out_.erase(0, w);
    if (!out_.empty()) return true;
  }
}

void Session::Run() {
  last_active_ = std::chrono::steady_clock::now();
  char buf[kRecvChunk];
  // A server speaks only after the client's first bytes, so that an HTTP/1
  // client can be told plainly that it is not understood.
  bool may_send = role_ == Role::kClient;
  bool ok = !may_send || Flush();
  while (ok && !closing_) {
    // A task queued after this call leaves wake_fd_ readable, so the poll below returns at once
    // instead of sleeping over it.
    RunTasks();
    if (may_send && !Flush()) break;
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_) && out_.empty()) break;
    int timeout_ms = -1;
    // The time limit applies to a server connection without open streams: read_timeout before its
    // first request, idle_timeout after. Otherwise poll waits without end.
    if (role_ == Role::kServer && streams_.empty()) {
      auto limit = had_request_ ? opts_.idle_timeout : opts_.read_timeout;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_active_ + limit -
                                                                        std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The cast cuts off fractions, so one is added: 250.7 ms left becomes 251, and poll doesn't
      // wake just before the deadline.
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    // POLLOUT is asked for only while bytes are waiting; a writable socket would otherwise end
    // each poll at once.
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}, {wake_fd_, POLLIN, 0}};
    int rv = poll(fds, 2, timeout_ms);
    if (rv < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      // Bytes on a connection without streams, such as PINGs, don't push the deadline back.
      if (role_ == Role::kServer && !streams_.empty()) last_active_ = std::chrono::steady_clock::now();
      ssize_t used = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(buf), n);
      if (used < 0) {
        if (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC) bad_preface_ = true;
        break;
      }
      may_send = true;
      received_.fetch_add(1);
    }
  }
  if (bad_preface_) {
    out_.clear();
    (void)!send(fd_, kHttp1Refusal.data(), kHttp1Refusal.size(), MSG_NOSIGNAL);
  } else if (may_send) {
    // Queues a GOAWAY; Flush tries to send it but doesn't wait for a full socket.
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    (void)Flush();
  }
  {
    std::lock_guard<std::mutex> l(tasks_mu_);
    ended_ = true;
  }
  // Tasks posted before the end may have added streams; they fail below.
  RunTasks();
  // Must follow the last Flush, because nghttp2 holds raw pointers to the states that streams_
  // keeps alive.
  EndStreams();
  // Tells the peer now; the descriptor is closed by the destructor, which other owners of the
  // session may delay.
  shutdown(fd_, SHUT_RDWR);
}

void Session::EndStreams() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    // A pipe that was closed already keeps its first result, so a body received in full still ends
    // with io::Eof().
    st->in->CloseWrite(ConnectionClosed());
    if (st->out) st->out->CloseRead(ConnectionClosed());
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (!st->got_response && !st->err) st->err = ConnectionClosed();
      st->cv.notify_all();
    }
    if (st->cancel) st->cancel();
  }
}

std::shared_ptr<StreamState> Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Connects the pipes to the session thread: bytes read from in return credit, bytes written to out
// resume a deferred body. The session must be owned by a shared_ptr; the listeners hold it weakly,
// since a pipe can outlive it. The tasks use a plain pointer because they sit in the session's own
// queue.
void Session::Wire(const std::shared_ptr<StreamState>& st) {
  std::weak_ptr<Session> weak = weak_from_this();
  int32_t id = st->id;
  st->in->SetListeners(nullptr, [weak, id](size_t n) {
    if (auto s = weak.lock()) {
      Session* self = s.get();
      self->Post([self, id, n] {
        // The connection's window is credited even when the stream is gone, or each aborted body
        // would shrink it. Of 16384 bytes received, a read of 10000 credits 10000.
        nghttp2_session_consume_connection(self->ng_, n);
        nghttp2_session_consume_stream(self->ng_, id, n);
      });
    }
  });
  if (st->out) {
    st->out->SetListeners(
        [weak, id] {
          if (auto s = weak.lock()) {
            Session* self = s.get();
            self->Post([self, id] { nghttp2_session_resume_data(self->ng_, id); });
          }
        },
        nullptr);
  }
}

void Session::MakeDataProvider(const std::shared_ptr<StreamState>& st, nghttp2_data_provider* prd) {
  prd->source.ptr = st.get();
  prd->read_callback = &Session::ReadBody;
}

void Session::SubmitRequest(const std::shared_ptr<StreamState>& st, const Headers& headers) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : headers) nva.push_back(Nv(k, v));
  nghttp2_data_provider prd;
  if (st->out) MakeDataProvider(st, &prd);
  // Without an out pipe there is no data provider, and the HEADERS frame itself ends the stream.
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), st->out ? &prd : nullptr, nullptr);
  if (id < 0) {
    std::lock_guard<std::mutex> l(st->mu);
    st->err = base::New(std::string("submitting request: ") + nghttp2_strerror(id));
    st->cv.notify_all();
    return;
  }
  st->id = id;
  // Submitting only queues the frame, so the state is registered before a callback can look for
  // its id.
  streams_[id] = st;
  Wire(st);
}

void Session::SubmitResponse(const std::shared_ptr<StreamState>& st, int status, const Headers& headers) {
  // The stream may have closed while this task waited in the queue.
  if (st->closed) return;
  // owned keeps both strings alive for the pointers in nva. :status goes first because HTTP/2
  // wants pseudo-headers ahead of regular ones.
  std::vector<std::string> owned{":status", std::to_string(status)};
  std::vector<nghttp2_nv> nva{Nv(owned[0], owned[1])};
  for (const auto& [k, v] : headers) nva.push_back(Nv(k, v));
  nghttp2_data_provider prd;
  MakeDataProvider(st, &prd);
  Wire(st);
  nghttp2_submit_response(ng_, st->id, nva.data(), nva.size(), &prd);
}

void Session::ResetStream(int32_t id, uint32_t code) {
  if (Find(id)) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, code);
}

ssize_t Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
  auto* st = static_cast<StreamState*>(source->ptr);
  bool eof = false;
  base::Error err;
  size_t n = st->out->TryRead(reinterpret_cast<char*>(buf), length, &eof, &err);
  // This return value makes nghttp2 reset the one stream and keep the connection.
  if (err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // Deferred: nghttp2 stops asking until the resume posted by out's on_data listener. A write that
  // lands just after TryRead posts a task that runs after this return, so it isn't missed.
  if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session* s = Self(user);
  if (s->role_ == Role::kServer && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<StreamState>();
    st->id = frame->hd.stream_id;
    s->streams_[st->id] = st;
    s->had_request_ = true;
    s->last_active_ = std::chrono::steady_clock::now();
  }
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  Session* s = Self(user);
  auto st = s->Find(frame->hd.stream_id);
  // Trailers of a response already handed over are not kept: the user
  // reads the headers without the session's lock.
  if (!st || (s->role_ == Role::kClient && st->got_response)) return 0;
  // Counts as HTTP/2 does for a header list, with 32 bytes of overhead a field: ":path" with
  // "/x/y" makes 5 + 4 + 32 = 41. Past the limit the stream is reset and OnFrameRecv isn't called
  // for the frame, so an oversized request never reaches on_request_.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > s->opts_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  st->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                           std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session* s = Self(user);
  auto st = s->Find(frame->hd.stream_id);
  if (!st) return 0;
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (s->role_ == Role::kServer && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->on_request_) s->on_request_(st);
    } else if (s->role_ == Role::kClient && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      int status = 0;
      for (const auto& [k, v] : st->headers) {
        if (k == ":status") status = std::atoi(v.c_str());
      }
      if (status >= 200) {
        std::lock_guard<std::mutex> l(st->mu);
        st->status = status;
        st->got_response = true;
        st->cv.notify_all();
      } else {
        st->headers.clear();
      }
    }
  }
  // Comes after on_request_, so a request that ends with its headers is wired and dispatched
  // first, and its handler then reads a plain end.
  if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) st->in->CloseWrite();
  return 0;
}

int Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Session* s = Self(user);
  if (s->role_ != Role::kServer) return 0;
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // The response is complete; a request body still coming is not wanted.
    auto st = s->Find(frame->hd.stream_id);
    // WriteClosed is true once the client's END_STREAM has arrived, so a complete request isn't
    // reset.
    if (st && !st->in->WriteClosed()) {
      nghttp2_submit_rst_stream(s->ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Session* s = Self(user);
  auto st = s->Find(id);
  // Accepted bytes are credited later, as the reader takes them. Bytes without a reader are
  // credited here, or the connection's window would slowly close for the other streams.
  if (!st || !st->in->Append(std::string_view(reinterpret_cast<const char*>(data), len))) {
    nghttp2_session_consume_connection(s->ng_, len);
    nghttp2_session_consume_stream(s->ng_, id, len);
  }
  return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  Session* s = Self(user);
  auto st = s->Find(id);
  if (!st) return 0;
  s->streams_.erase(id);
  st->closed = true;
  // Does nothing for a body that already ended. Otherwise a reset, REFUSED_STREAM included,
  // reaches the reader as StreamReset().
  st->in->CloseWrite(code == NGHTTP2_NO_ERROR ? base::Error() : StreamReset());
  if (st->out) st->out->CloseRead(code == NGHTTP2_NO_ERROR ? ClosedPipe() : StreamReset());
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (!st->got_response && !st->err) st->err = code == NGHTTP2_NO_ERROR ? ConnectionClosed() : StreamReset();
    st->cv.notify_all();
  }
  // Runs after the pipes are closed, so a thread woken by its context finds them in their final
  // state.
  if (st->cancel) st->cancel();
  // The idle time counts from the end of the last stream, not from its start.
  if (s->role_ == Role::kServer) s->last_active_ = std::chrono::steady_clock::now();
  return 0;
}

}  // namespace dravel::h2c
