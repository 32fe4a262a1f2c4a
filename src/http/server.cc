#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "base/task_group.h"
#include "http/hostport.h"

namespace http {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void WriteError(Response& res, int code, const std::string& body) {
  res.status = code;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = body;
}

void WriteError(Response& res, int code) { WriteError(res, code, StatusText(code) + "\n"); }

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  auto fail = [&](const std::string& what) { return base::New("listen tcp " + address + ": " + what); };
  auto split = SplitHostPort(address);
  if (!split.Ok()) return fail(split.Error().Text());
  auto [host, port] = *split;
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail("lookup " + (host.empty() ? port : host) + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Named hosts listen on their first IPv4 address when there is one; an
  // empty host listens on every interface, both IPv6 and IPv4 where possible.
  std::vector<addrinfo*> order;
  int first_family = host.empty() ? AF_INET6 : AF_INET;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == first_family) order.push_back(ai);
  }
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != first_family) order.push_back(ai);
  }
  int last_err = EADDRNOTAVAIL;
  std::string last_op = "socket";
  for (auto* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      last_op = "socket";
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_err = errno;
      last_op = "bind";
      ::close(fd);
      // An address in use is the answer, not a reason to try another family.
      if (last_err == EADDRINUSE || last_err == EACCES) break;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      last_op = "listen";
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::make_unique<Listener>(fd, FormatAddr(ss));
  }
  return fail(last_op + ": " + ErrnoText(last_err));
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A request head (request line and headers) larger than this is refused.
constexpr size_t kMaxHeadBytes = 1 << 20;
// Request bodies above this are refused before any of it is read.
constexpr size_t kMaxBodyBytes = 8 << 20;
// Threads that serve requests whose head has arrived.
constexpr int kWorkers = 16;
// How long and how much a refused request's remaining input is drained
// before its connection closes, so the client reads the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

int MillisUntil(SteadyClock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// The end of the request head in buf ("\r\n\r\n", or "\n\n" from lax
// clients), or npos.
size_t HeadEnd(const std::string& buf) {
  size_t crlf = buf.find("\r\n\r\n");
  size_t lf = buf.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 <= lf)) return crlf + 4;
  return lf + 2;
}

// The Content-Length the head declares, or -1 when it has none or it does
// not parse (then the request parser decides).
int64_t DeclaredLength(std::string_view head) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t next = head.find('\n', pos + 1);
    std::string_view line =
        head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    constexpr std::string_view kName = "content-length:";
    if (!base::EqualFold(line.substr(0, kName.size()), kName)) continue;
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 18) return v.empty() ? -1 : INT64_MAX;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

std::string PeerIp(const sockaddr_storage& ss, int* port) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    *port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    *port = ntohs(a->sin_port);
  }
  return host;
}

}  // namespace

int MaxConnections() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  auto quarter = static_cast<int64_t>(rl.rlim_cur / 4);
  return static_cast<int>(std::clamp<int64_t>(quarter, 16, 1024));
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// One accepted connection. While it waits for a request head it belongs to
// the event loop (no thread waits on it); once the head is in, one worker
// serves the request.
struct Server::Conn {
  int fd = -1;
  uint64_t id = 0;
  std::string buf;  // read but not yet consumed
  std::string remote_ip;
  int remote_port = 0;
  SteadyClock::time_point deadline;
  bool draining = false;  // refused: input is dropped until the deadline
  size_t drained = 0;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The stream a worker serves one request on: bytes already read first, then
// the socket, within the request's read deadline and the response's write
// deadline. Records why reading failed.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Server::Conn& c, SteadyClock::time_point read_deadline, SteadyClock::time_point write_deadline)
      : c_(c), read_deadline_(read_deadline), write_deadline_(write_deadline) {}

  bool is_readable() const override { return !c_.buf.empty() || Wait(POLLIN, read_deadline_); }
  bool is_writable() const override { return Wait(POLLOUT, write_deadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!c_.buf.empty()) {
      size_t n = std::min(size, c_.buf.size());
      std::memcpy(ptr, c_.buf.data(), n);
      c_.buf.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    while (true) {
      if (!Wait(POLLIN, read_deadline_)) {
        read_error_ = "i/o timeout";
        return -1;
      }
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n > 0) return n;
      if (n == 0) {
        read_error_ = "unexpected EOF";
        return 0;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      read_error_ = ErrnoText(errno);
      return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (!Wait(POLLOUT, write_deadline_)) return done ? static_cast<ssize_t>(done) : -1;
      ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        write_failed_ = true;
        return done ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = PeerIp(ss, &port);
  }
  socket_t socket() const override { return c_.fd; }

  // Why the last read failed ("" when none did).
  const std::string& ReadError() const { return read_error_; }
  bool Broken() const { return write_failed_ || !read_error_.empty(); }

 private:
  bool Wait(short events, SteadyClock::time_point deadline) const {
    while (true) {
      pollfd p{c_.fd, events, 0};
      int rc = ::poll(&p, 1, MillisUntil(deadline));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  Server::Conn& c_;
  SteadyClock::time_point read_deadline_;
  SteadyClock::time_point write_deadline_;
  std::string read_error_;
  bool write_failed_ = false;
};

// The stream of the request the current worker thread serves, for the
// handler's body reader to report why reading failed.
thread_local ConnStream* t_stream = nullptr;
thread_local bool t_body_failed = false;

}  // namespace

class Server::Impl : public httplib::Server {
 public:
  // Serves the one request whose head is in c.buf; true when the connection
  // may carry another request.
  bool ServeOne(http::Server::Conn& c, SteadyClock::duration read_timeout, SteadyClock::duration write_timeout,
                bool closing) {
    auto now = SteadyClock::now();
    ConnStream strm(c, now + read_timeout, now + write_timeout);
    t_stream = &strm;
    t_body_failed = false;
    bool connection_closed = false;
    bool ok = process_request(strm, closing, connection_closed, nullptr);
    t_stream = nullptr;
    return ok && !connection_closed && !closing && !t_body_failed && !strm.Broken();
  }
};

Server::Server(base::ContextPtr ctx, Handler handler, Config config)
    : ctx_(std::move(ctx)), handler_(std::move(handler)), config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  if (config_.max_connections <= 0) config_.max_connections = MaxConnections();
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(config_.idle_timeout).count();
  if (idle > 0) impl_->set_keep_alive_timeout(idle);
  impl_->set_keep_alive_max_count(1000);
  impl_->set_payload_max_length(kMaxBodyBytes);

  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.remote_addr = hreq.remote_addr;
    req.ctx = ctx_;
    bool consumed = false;
    auto failure = [] {
      t_body_failed = true;
      std::string why = t_stream ? t_stream->ReadError() : std::string();
      return base::New(why.empty() ? "http: request body too large" : why);
    };
    if (reader) {
      req.read_body = [&](const BodyReceiver& receive) -> base::Error {
        if (consumed) return base::New("http: invalid Read on closed Body");
        consumed = true;
        if (!(*reader)([&](const char* data, size_t n) { return receive(data, n); })) return failure();
        return {};
      };
    } else {
      req.read_body = [&](const BodyReceiver& receive) -> base::Error {
        if (consumed) return base::New("http: invalid Read on closed Body");
        consumed = true;
        if (!hreq.body.empty()) receive(hreq.body.data(), hreq.body.size());
        return {};
      };
    }
    Response res;
    handler_(req, res);
    // An unread body would be taken for the next request on the connection.
    if (reader && !consumed && !(*reader)([](const char*, size_t) { return true; })) t_body_failed = true;
    hres.status = res.status ? res.status : 200;
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      has_type = has_type || base::EqualFold(k, "Content-Type");
      hres.set_header(k, v);
    }
    if (!has_type && !res.body.empty()) hres.set_header("Content-Type", "text/plain; charset=utf-8");
    hres.body = std::move(res.body);
  };
  const std::string all = ".*";
  impl_->Get(all, [dispatch](const httplib::Request& q, httplib::Response& s) { dispatch(q, s, nullptr); });
  impl_->Options(all, [dispatch](const httplib::Request& q, httplib::Response& s) { dispatch(q, s, nullptr); });
  impl_->Post(all, [dispatch](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& r) {
    dispatch(q, s, &r);
  });
  impl_->Put(all, [dispatch](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& r) {
    dispatch(q, s, &r);
  });
  impl_->Patch(all, [dispatch](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& r) {
    dispatch(q, s, &r);
  });
  impl_->Delete(all, [dispatch](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& r) {
    dispatch(q, s, &r);
  });
  impl_->set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    config_.logger.Print("http: panic serving request: " + what);
    res.status = 500;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(StatusText(500) + "\n", "text/plain; charset=utf-8");
  });
}

Server::~Server() {
  // A server still running is stopped; Run's caller joins its thread.
  Stop(/*force=*/true);
}

void Server::Wake() {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::Stop(bool force) {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    // Requests still being served fail at once. Under the lock: a
    // connection leaves busy_fds_ before its descriptor is closed.
    if (force) {
      for (const auto& [id, fd] : busy_fds_) ::shutdown(fd, SHUT_RDWR);
    }
  }
  Wake();
}

base::Error Server::Run(std::unique_ptr<Listener> listener) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_) return {};
    running_ = true;
  }
  config_.logger.Print("Starting HTTP server on " + config_.listen_addr + "...");
  base::Error err = Loop(listener->Release());
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
  cv_.notify_all();
  if (shutdown_) return {};
  if (!err) err = base::New("server stopped");
  return base::WrapText("could not serve HTTP on " + config_.listen_addr + ": " + err.Text(), err);
}

base::Error Server::Loop(int listen_fd) {
  const auto read_timeout = std::chrono::duration_cast<SteadyClock::duration>(config_.read_timeout);
  const auto write_timeout = std::chrono::duration_cast<SteadyClock::duration>(config_.write_timeout);
  const auto idle_timeout = std::chrono::duration_cast<SteadyClock::duration>(config_.idle_timeout);
  // A zero timeout means none; a day stands in for that.
  auto or_day = [](SteadyClock::duration d) { return d > d.zero() ? d : std::chrono::hours(24); };

  struct Fds {
    int listen, epoll, wake;
    ~Fds() {
      if (listen >= 0) ::close(listen);
      if (epoll >= 0) ::close(epoll);
    }
  } fds{listen_fd, ::epoll_create1(EPOLL_CLOEXEC), -1};
  if (fds.epoll < 0) return base::New("epoll: " + ErrnoText(errno));
  int flags = fcntl(listen_fd, F_GETFL);
  fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::New("eventfd: " + ErrnoText(errno));
  {
    std::lock_guard<std::mutex> l(mu_);
    wake_fd_ = wake;
  }
  struct CloseWake {
    Server* s;
    ~CloseWake() {
      std::lock_guard<std::mutex> l(s->mu_);
      ::close(s->wake_fd_);
      s->wake_fd_ = -1;
    }
  } close_wake{this};

  // Connections waiting for a request head, by id, and ordered by deadline.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> waiting;
  std::set<std::pair<SteadyClock::time_point, uint64_t>> by_deadline;
  uint64_t next_id = 2;  // 0: the listener, 1: the wake-up
  constexpr uint64_t kListenTag = 0, kWakeTag = 1;

  // Workers take connections whose head is in and hand them back.
  std::deque<std::unique_ptr<Conn>> ready;
  std::vector<std::unique_ptr<Conn>> returned;
  std::vector<std::pair<std::unique_ptr<Conn>, bool>> done;  // bool: keep
  std::condition_variable work_cv;
  bool workers_stop = false;
  int busy = 0;

  auto add = [&](uint64_t tag, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(fds.epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  add(kListenTag, listen_fd);
  add(kWakeTag, wake);
  bool listening = true;
  SteadyClock::time_point accept_resume{};

  // Takes a waiting connection out of the loop.
  auto take = [&](uint64_t id) -> std::unique_ptr<Conn> {
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    std::unique_ptr<Conn> c = std::move(it->second);
    waiting.erase(it);
    by_deadline.erase({c->deadline, id});
    ::epoll_ctl(fds.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    return c;
  };
  auto drop = [&](uint64_t id) { take(id); };
  auto wait_for_head = [&](std::unique_ptr<Conn> c, SteadyClock::time_point deadline) {
    c->deadline = deadline;
    if (!add(c->id, c->fd)) return;
    by_deadline.insert({deadline, c->id});
    uint64_t id = c->id;
    waiting.emplace(id, std::move(c));
  };
  auto refuse = [&](std::unique_ptr<Conn> c, int code) {
    std::string body = StatusText(code) + "\n";
    std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(c->fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd, SHUT_WR);
    c->buf.clear();
    c->draining = true;
    wait_for_head(std::move(c), SteadyClock::now() + kLingerTime);
  };
  // A connection whose head is complete goes to a worker, unless the body it
  // announces is too large.
  auto dispatch = [&](std::unique_ptr<Conn> c) {
    size_t end = HeadEnd(c->buf);
    if (DeclaredLength(std::string_view(c->buf).substr(0, end)) > static_cast<int64_t>(kMaxBodyBytes)) {
      refuse(std::move(c), 413);
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    busy_fds_[c->id] = c->fd;
    ready.push_back(std::move(c));
    ++busy;
    work_cv.notify_one();
  };
  auto on_input = [&](uint64_t id) {
    auto it = waiting.find(id);
    if (it == waiting.end()) return;
    Conn& c = *it->second;
    char chunk[16384];
    while (true) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (c.draining) {
          c.drained += static_cast<size_t>(n);
          if (c.drained > kLingerBytes) return drop(id);
          continue;
        }
        c.buf.append(chunk, static_cast<size_t>(n));
        if (c.buf.size() > kMaxHeadBytes && HeadEnd(c.buf) == std::string::npos) {
          refuse(take(id), 431);
          return;
        }
        if (static_cast<size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      return drop(id);  // closed or failed
    }
    if (c.draining || HeadEnd(c.buf) == std::string::npos) return;
    dispatch(take(id));
  };
  // Makes room for one more connection: the waiting one closest to its
  // deadline goes. False when every connection is busy.
  auto make_room = [&]() {
    if (by_deadline.empty()) return false;
    drop(by_deadline.begin()->second);
    return true;
  };

  std::vector<base::Thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back("http-worker", [&, this] {
      while (true) {
        std::unique_ptr<Conn> c;
        bool closing;
        {
          std::unique_lock<std::mutex> l(mu_);
          work_cv.wait(l, [&] { return workers_stop || !ready.empty(); });
          if (ready.empty()) return;
          c = std::move(ready.front());
          ready.pop_front();
          closing = stopping_;
        }
        bool keep = impl_->ServeOne(*c, or_day(read_timeout), or_day(write_timeout), closing);
        std::lock_guard<std::mutex> l(mu_);
        busy_fds_.erase(c->id);
        done.emplace_back(std::move(c), keep);
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
      }
    });
  }
  struct StopWorkers {
    std::function<void()> fn;
    ~StopWorkers() { fn(); }
  } stop_workers{[&] {
    {
      std::lock_guard<std::mutex> l(mu_);
      workers_stop = true;
      for (const auto& c : ready) busy_fds_.erase(c->id);
      ready.clear();
      for (const auto& [id, fd] : busy_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    work_cv.notify_all();
    for (auto& w : workers) w.Join();
  }};

  base::Error failure;
  std::vector<epoll_event> events(256);
  while (true) {
    bool stopping;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping = stopping_;
      for (auto& [c, keep] : done) {
        --busy;
        if (keep && !stopping) returned.push_back(std::move(c));
      }
      done.clear();
    }
    for (auto& c : returned) {
      if (HeadEnd(c->buf) != std::string::npos) {
        dispatch(std::move(c));
        continue;
      }
      // Between requests the idle timeout applies; once a request has
      // begun, the read timeout.
      auto deadline = SteadyClock::now() + (c->buf.empty() ? or_day(idle_timeout) : or_day(read_timeout));
      wait_for_head(std::move(c), deadline);
    }
    returned.clear();
    if (stopping) {
      if (listening) {
        ::epoll_ctl(fds.epoll, EPOLL_CTL_DEL, fds.listen, nullptr);
        ::close(fds.listen);
        fds.listen = -1;
        listening = false;
      }
      while (!waiting.empty()) drop(waiting.begin()->first);
      std::lock_guard<std::mutex> l(mu_);
      if (busy == 0) break;
    }
    if (failure) break;

    auto now = SteadyClock::now();
    while (!by_deadline.empty() && by_deadline.begin()->first <= now) drop(by_deadline.begin()->second);
    if (listening && accept_resume != SteadyClock::time_point{} && now >= accept_resume) {
      accept_resume = {};
      add(kListenTag, fds.listen);
    }
    int timeout = -1;
    if (!by_deadline.empty()) timeout = MillisUntil(by_deadline.begin()->first);
    if (accept_resume != SteadyClock::time_point{}) {
      int t = MillisUntil(accept_resume);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    int n = ::epoll_wait(fds.epoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::New("epoll_wait: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
        continue;
      }
      if (tag != kListenTag) {
        on_input(tag);
        continue;
      }
      // Accept what is pending, keeping the number of open connections
      // under the cap: the waiting connection nearest its deadline gives
      // way to a new one.
      for (int k = 0; k < 1024 && listening; ++k) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(fds.listen, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) break;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (make_room()) continue;
            // Out of descriptors with nothing to give up: pause accepting.
            ::epoll_ctl(fds.epoll, EPOLL_CTL_DEL, fds.listen, nullptr);
            accept_resume = SteadyClock::now() + std::chrono::milliseconds(50);
            break;
          }
          failure = base::New("accept: " + ErrnoText(errno));
          break;
        }
        int total;
        {
          std::lock_guard<std::mutex> l(mu_);
          total = static_cast<int>(waiting.size()) + busy;
        }
        if (total >= config_.max_connections && !make_room()) {
          ::close(fd);
          continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = next_id++;
        c->remote_ip = PeerIp(ss, &c->remote_port);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t id = c->id;
        wait_for_head(std::move(c), SteadyClock::now() + or_day(read_timeout));
        // The head is often there already.
        on_input(id);
      }
    }
  }
  return failure;
}

base::Error Server::Shutdown(const base::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    shutdown_ = true;
    if (!running_ || finished_) return {};
  }
  auto wake = ctx->OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  // Stop accepting and close idle connections; requests being served finish.
  Stop(/*force=*/false);
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return finished_ || ctx->Done(); });
  if (finished_) return {};
  l.unlock();
  Stop(/*force=*/true);
  return ctx->Err();
}

}  // namespace http
