/*
 * Accepts connections on one thread and runs one session thread per connection and one worker
 * thread per request. A session reports a new request to Dispatch on its own thread; Dispatch
 * builds the Request and starts a worker, whose ResponseWriter posts the headers back to the
 * session and streams the body through a pipe. Finished threads are joined by Reap, from the
 * accept loop and once more from Shutdown. mu_ guards the connection list and stopped_, and each
 * Conn's mu guards its workers.
 */
#include "dravel/h2c/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/hostport.h"

namespace dravel::h2c {

namespace {

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return base::JoinHostPort(host, std::to_string(port));
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// Header gives "" both for a missing header and for an empty value; this tells the two apart.
bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

// The submission is posted because nghttp2 may be touched by the session thread alone. The task
// owns the headers, and holds a plain Session pointer because it sits in that session's own queue,
// where a shared_ptr would form a cycle.
void ResponseWriter::WriteHeader(int status, Headers headers) {
  if (wrote_header_) return;
  wrote_header_ = true;
  Session* s = session_.get();
  s->Post([s, st = st_, status, headers = std::move(headers)] { s->SubmitResponse(st, status, headers); });
}

base::Error ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  return st_->out->Write(data, st_->ctx);
}

void ResponseWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  WriteHeader(200);
  st_->out->CloseWrite();
}

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(opts) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Server::~Server() { Shutdown(); }

void Server::Start(int listen_fd) {
  listen_fd_ = listen_fd;
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The one-second timeout lets Reap run while no connections arrive. Reaping before the limit
    // check also keeps ended connections from counting.
    int rv = poll(fds, 2, 1000);
    Reap(false);
    if (rv < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The lock can be dropped after this check because no other thread adds to conns_.
      if (conns_.size() >= opts_.max_connections) {
        close(fd);
        continue;
      }
    }
    auto conn = std::make_shared<Conn>();
    // The session owns the callback below and the Conn owns the session, so a strong pointer would
    // be a cycle.
    std::weak_ptr<Conn> weak = conn;
    conn->session = std::make_shared<Session>(fd, Session::Role::kServer, opts_.session, PeerAddr(fd),
                                              [this, weak](const std::shared_ptr<StreamState>& st) {
                                                if (auto c = weak.lock()) Dispatch(c, st);
                                              });
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    conns_.push_back(conn);
    conn->thread = std::thread([conn] {
      conn->session->Run();
      conn->done = true;
    });
  }
}

void Server::Dispatch(const std::shared_ptr<Conn>& conn, const std::shared_ptr<StreamState>& st) {
  // fetch_add returns the count before this request: with max_handlers 1 the first gets 0 and
  // runs, a second gets 1 and is refused. A refused stream has no out pipe and no cancel function,
  // which the session checks for.
  if (handlers_.fetch_add(1) >= opts_.max_handlers) {
    handlers_.fetch_sub(1);
    // With the read side closed, Append returns false, so body bytes still in flight are credited
    // back at once.
    st->in->CloseRead();
    conn->session->ResetStream(st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  std::tie(st->ctx, st->cancel) = base::WithCancel(ctx_);
  st->out = std::make_shared<Pipe>();
  // Wired before the worker starts, so the bytes it reads from in are credited even before it
  // writes a header.
  conn->session->Wire(st);
  auto req = std::make_shared<Request>();
  for (const auto& [k, v] : st->headers) {
    if (k == ":method") {
      req->method = v;
    } else if (k == ":scheme") {
      req->scheme = v;
    } else if (k == ":authority") {
      req->authority = v;
    } else if (k == ":path") {
      req->path = v;
    } else if (!k.empty() && k[0] != ':') {
      req->headers.emplace_back(k, v);
    }
  }
  req->remote_addr = conn->session->RemoteAddr();
  req->ctx = st->ctx;
  req->body = st->in;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(conn->mu);
  conn->workers.push_back(Conn::Worker{std::thread([this, session = conn->session, st, req, done] {
                                         ResponseWriter w(session, st);
                                         handler_(*req, w);
                                         w.Finish();
                                         st->in->CloseRead();
                                         handlers_.fetch_sub(1);
                                         *done = true;
                                       }),
                                       done});
}

void Server::JoinWorkers(Conn& c, bool all) {
  std::list<Conn::Worker> done;
  {
    std::lock_guard<std::mutex> l(c.mu);
    for (auto it = c.workers.begin(); it != c.workers.end();) {
      if (all || *it->done) {
        done.push_back(std::move(*it));
        it = c.workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A worker sets done as its last step, so with all false these joins don't wait for a running
  // handler.
  for (auto& w : done) w.thread.join();
}

void Server::Reap(bool all) {
  std::list<std::shared_ptr<Conn>> finished, live;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        live.push_back(*it);
        ++it;
      }
    }
  }
  for (auto& c : live) JoinWorkers(*c, false);
  // A connection's end fails its streams and ends their contexts, so its
  // handlers return.
  for (auto& c : finished) {
    c->session->Close();
    c->thread.join();
    JoinWorkers(*c, true);
  }
}

void Server::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  // The accept thread goes first: after that nothing else adds to conns_ or reaps. Then contexts
  // and sessions end, so handlers blocked in a pipe or on ctx can return before Reap(true) joins
  // them.
  if (accept_thread_.joinable()) accept_thread_.join();
  cancel_();
  {
    std::lock_guard<std::mutex> l(mu_);
    // The sessions are all told to close before the first join, so they wind down side by side.
    for (auto& c : conns_) c->session->Close();
  }
  Reap(true);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

}  // namespace dravel::h2c
