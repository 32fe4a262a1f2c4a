#include "http/server.h"

#include "http/hostport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <thread>

namespace http {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

void Response::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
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

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return -1;
}

// Shuts down every accepted connection of the listener on `port`, so that
// connections idling in keep-alive end at once instead of at their timeout.
void ShutdownConnections(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd != dirfd(d)) fds.push_back(static_cast<int>(fd));
  }
  closedir(d);
  for (int fd : fds) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    if (LocalPort(fd) != port) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(const std::string& address) {
  auto fail = [&](const std::string& what) { return base::New("listen tcp " + address + ": " + what); };
  auto split = SplitHostPort(address);
  if (!split.ok()) return fail(split.error().Text());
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

class Server::Impl : public httplib::Server {
 public:
  // Serves on an already listening socket, which the server then owns.
  bool ServeOn(int fd) {
    svr_sock_ = fd;
    return listen_after_bind();
  }
  std::atomic<int> in_flight{0};
};

namespace {

template <typename Rep, typename Period>
std::pair<time_t, time_t> SecUsec(std::chrono::duration<Rep, Period> d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

}  // namespace

Server::Server(base::ContextPtr ctx, Handler handler, Config config)
    : ctx_(std::move(ctx)), handler_(std::move(handler)), config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  auto [rs, ru] = SecUsec(config_.ReadTimeout);
  if (rs || ru) impl_->set_read_timeout(rs, ru);
  auto [ws, wu] = SecUsec(config_.WriteTimeout);
  if (ws || wu) impl_->set_write_timeout(ws, wu);
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(config_.IdleTimeout).count();
  if (idle > 0) impl_->set_keep_alive_timeout(idle);
  impl_->set_keep_alive_max_count(1000);
  // Bodies the handlers do not stream are read into memory; keep that bounded.
  impl_->set_payload_max_length(8 << 20);

  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres,
                         const httplib::ContentReader* reader) {
    impl_->in_flight.fetch_add(1);
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{impl_->in_flight};
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.remote_addr = hreq.remote_addr;
    req.ctx = ctx_;
    bool consumed = false;
    if (reader) {
      req.read_body = [&](const BodyReceiver& receive) {
        if (consumed) return false;
        consumed = true;
        return (*reader)([&](const char* data, size_t n) { return receive(data, n); });
      };
    } else {
      req.read_body = [&](const BodyReceiver& receive) {
        if (consumed) return false;
        consumed = true;
        if (!hreq.body.empty()) receive(hreq.body.data(), hreq.body.size());
        return true;
      };
    }
    Response res;
    handler_(req, res);
    // An unread body would be taken for the next request on the connection.
    if (reader && !consumed) (*reader)([](const char*, size_t) { return true; });
    hres.status = res.status ? res.status : 200;
    bool has_type = false;
    for (const auto& [k, v] : res.headers) {
      has_type = has_type || strcasecmp(k.c_str(), "Content-Type") == 0;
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
    config_.Logger.Print("http: panic serving request: " + what);
    res.status = 500;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(StatusText(500) + "\n", "text/plain; charset=utf-8");
  });
}

Server::~Server() {
  // A server still running is stopped; Run's caller joins its thread.
  impl_->stop();
}

base::Error Server::Run(std::unique_ptr<Listener> listener) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_) return {};
    running_ = true;
  }
  config_.Logger.Print("Starting HTTP server on " + config_.ListenAddr + "...");
  int fd = listener->Release();
  listen_port_.store(LocalPort(fd));
  bool ok = impl_->ServeOn(fd);
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
  cv_.notify_all();
  if (shutdown_) return {};
  return base::WrapText("could not serve HTTP on " + config_.ListenAddr + ": " + (ok ? "server stopped" : "accept failed"),
                        base::New(ok ? "server stopped" : "accept failed"));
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
  // Run may not have reached the accept loop yet.
  while (!impl_->is_running()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (finished_) return {};
    }
    if (ctx->WaitFor(std::chrono::milliseconds(1))) return ctx->Err();
  }
  int port = listen_port_.load();
  impl_->stop();
  // Let open requests finish, then end the idle connections.
  while (impl_->in_flight.load() > 0 && !ctx->WaitFor(std::chrono::milliseconds(5))) {
  }
  if (port > 0) ShutdownConnections(port);
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return finished_ || ctx->Done(); });
  if (!finished_) return ctx->Err();
  return {};
}

}  // namespace http
