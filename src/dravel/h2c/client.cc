/*
 * Sends HTTP/2 requests over cleartext TCP, with one session per authority that later requests
 * share. Do gets a session from Connect, which dials when none is alive and starts a thread in
 * Session::Run; it then posts the request to that session and waits on the stream's condition
 * variable for a response, an error or the end of the context. The client's mutex guards the map
 * of entries, and each entry's own mutex guards its session, thread and dialing flag during
 * requests.
 */
#include "dravel/h2c/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hostport.h"

namespace dravel::h2c {

// Tries the resolved addresses in turn and returns the first connected, non-blocking descriptor,
// which the caller then owns. All addresses share one deadline, counted from after the lookup, and
// on failure the last error is reported.
base::Result<int> Dial(const base::ContextPtr& ctx, const std::string& authority, std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& what) { return base::New("dial tcp " + authority + ": " + what); };
  auto split = base::SplitHostPort(authority);
  if (!split.Ok()) return fail(split.Error().Text());
  const auto& [host, port] = *split;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = std::string("connect: ") + std::strerror(errno);
      close(fd);
      continue;
    }
    // Poll in short slices so that the context's end is noticed promptly.
    for (;;) {
      if (ctx->Done()) {
        close(fd);
        return ctx->Err();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        close(fd);
        return fail("i/o timeout");
      }
      pollfd p{fd, POLLOUT, 0};
      int rv = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (rv > 0) break;
    }
    // Writable means just that the connect has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = std::string("connect: ") + std::strerror(err);
    close(fd);
  }
  return fail(last);
}

Response::Response(std::shared_ptr<Session> session, std::shared_ptr<StreamState> st, base::CallbackHandle on_cancel)
    : session_(std::move(session)), st_(std::move(st)), on_cancel_(std::move(on_cancel)) {}

Response::~Response() {
  on_cancel_.Release();
  st_->in->CloseRead();
  Session* s = session_.get();
  int32_t id = st_->id;
  s->Post([s, id] { s->ResetStream(id, NGHTTP2_CANCEL); });
}

Client::~Client() {
  std::lock_guard<std::mutex> l(mu_);
  // All sessions are closed before the first join, so they wind down together and not one after
  // the other.
  for (auto& [addr, e] : conns_) {
    if (e->session) e->session->Close();
  }
  for (auto& [addr, e] : conns_) {
    if (e->thread.joinable()) e->thread.join();
  }
}

base::Result<std::shared_ptr<Session>> Client::Connect(const base::ContextPtr& ctx, const std::string& authority) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = conns_[authority];
    if (!slot) slot = std::make_shared<Entry>();
    e = slot;
  }
  // One dial per peer at a time; a peer that hangs holds up only its own
  // requests, each for no longer than its context.
  base::CallbackHandle wake = ctx->OnCancel([e] {
    // Taking the lock keeps this wakeup from falling between a waiter's check of the context and
    // its sleep.
    std::lock_guard<std::mutex> l(e->mu);
    e->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(e->mu);
  e->cv.wait(l, [&] { return !e->dialing || ctx->Done(); });
  if (ctx->Done()) return ctx->Err();
  if (e->session && e->session->Alive()) return e->session;
  // The flag holds other callers in the wait above while the lock is dropped for the slow part.
  e->dialing = true;
  auto old_session = std::move(e->session);
  auto old_thread = std::move(e->thread);
  l.unlock();
  if (old_thread.joinable()) {
    old_session->Close();
    old_thread.join();
  }
  auto fd = Dial(ctx, authority, opts_.connect_timeout);
  l.lock();
  // Cleared before the error check, so after a failed dial a waiting caller wakes and tries for
  // itself.
  e->dialing = false;
  e->cv.notify_all();
  if (!fd.Ok()) return fd.Error();
  e->session = std::make_shared<Session>(*fd, Session::Role::kClient, opts_.session, authority);
  e->thread = std::thread([s = e->session] { s->Run(); });
  return e->session;
}

base::Result<std::unique_ptr<Response>> Client::Do(const base::ContextPtr& ctx, ClientRequest req) {
  auto session = Connect(ctx, req.authority);
  if (!session.Ok()) return session.Error();
  std::shared_ptr<Session> s = *session;

  auto st = std::make_shared<StreamState>();
  if (req.body_pipe) {
    st->out = req.body_pipe;
  } else {
    st->out = std::make_shared<Pipe>(req.body.size() + 1);
    if (!req.body.empty()) st->out->Append(req.body);
    st->out->CloseWrite();
  }
  // HTTP/2 requires the pseudo-headers to come before the ordinary ones.
  Headers headers{{":method", req.method}, {":scheme", req.scheme}, {":authority", req.authority}, {":path", req.path}};
  headers.insert(headers.end(), req.headers.begin(), req.headers.end());

  std::weak_ptr<Session> weak = s;
  base::Context* raw_ctx = ctx.get();
  // The weak pointer keeps a long-lived context from holding the session alive.
  base::CallbackHandle on_cancel = ctx->OnCancel([weak, st, raw_ctx] {
    base::Error err = raw_ctx->Err();
    st->in->CloseWrite(err);
    st->out->CloseRead(err);
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->cv.notify_all();
    }
    if (auto sp = weak.lock()) {
      Session* self = sp.get();
      self->Post([self, st] {
        // The id is negative until the request has been submitted; there is then no stream to
        // reset.
        if (st->id >= 0) self->ResetStream(st->id, NGHTTP2_CANCEL);
      });
    }
  });
  Session* self = s.get();
  uint64_t received_before = s->Received();
  s->Post([self, st, headers = std::move(headers)] { self->SubmitRequest(st, headers); });
  // A session that died before the post may not report on this stream, so the error is set here to
  // keep the wait below from lasting until the context ends.
  if (!s->Alive()) {
    std::lock_guard<std::mutex> l(st->mu);
    if (!st->got_response && !st->err) st->err = ConnectionClosed();
  }

  std::unique_lock<std::mutex> l(st->mu);
  st->cv.wait(l, [&] { return st->got_response || st->err || ctx->Done(); });
  if (ctx->Done()) {
    // Nothing at all came back while this request waited: the peer is hung
    // or gone, so the next request dials afresh instead of queueing on it.
    if (s->Received() == received_before) s->Close();
    return ctx->Err();
  }
  if (st->err) return base::Wrap("http2 request to " + req.authority, st->err);
  l.unlock();
  // The callback moves into the response, so ending the context also breaks off the reading of the
  // body.
  return std::make_unique<Response>(s, st, std::move(on_cancel));
}

}  // namespace dravel::h2c
