// The agent's local HTTP server: a small request/response model that the
// router works on, and a server wrapper that serves it on a listener with
// fixed timeouts and shuts down gracefully.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace http {

// Receives body bytes; returning false stops the reading.
using BodyReceiver = std::function<bool(const char* data, size_t size)>;

struct Request {
  std::string method;
  // The request target as sent: path and query.
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote_addr;
  // The server's base context: ends when the agent stops.
  base::ContextPtr ctx;
  // Streams the body to the receiver; the read error, if any ("unexpected
  // EOF", "i/o timeout", ...). Read at most once.
  std::function<base::Error(const BodyReceiver&)> read_body;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  // 0 until the handler sets one; served as 200.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(const std::string& name, const std::string& value);
  std::string Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// The standard reason phrase of a status code ("" for unknown codes).
std::string StatusText(int code);

// A plain-text error answer: the body (by default the reason phrase and a
// line feed), "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void WriteError(Response& res, int code);
void WriteError(Response& res, int code, const std::string& body);

// A bound and listening TCP socket. Closes it unless a server took it over.
class Listener {
 public:
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The address actually bound, host:port (the port resolved when 0 was asked).
  const std::string& Addr() const { return addr_; }
  int Release();

 private:
  int fd_;
  std::string addr_;
};

// Listens on host:port ("" host: every interface; "localhost" resolves).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& address);

struct Config {
  std::string listen_addr;
  base::Logger logger;
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  // Open connections at most; 0: a quarter of the descriptor limit, at
  // most 1024, so that probes keep descriptors of their own.
  int max_connections = 0;
};

// The connection cap that a MaxConnections of 0 stands for.
int MaxConnections();

// Raises the soft limit of open descriptors to the hard limit.
void RaiseFileLimit();

// Serves requests with a few worker threads. Connections wait for their
// request head in one event loop, within the read timeout (a new request)
// or the idle timeout (between requests), so slow and idle clients hold no
// thread; at the connection cap the waiting connection nearest its deadline
// gives way to a new one. A body declared larger than 8 MiB is answered 413
// without being read.
class Server {
 public:
  struct Conn;

  // ctx is the base context of every request.
  Server(base::ContextPtr ctx, Handler handler, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown. The end that Shutdown causes is no error; any
  // other end is "could not serve HTTP on <addr>: <cause>".
  base::Error Run(std::unique_ptr<Listener> listener);
  // Stops accepting, closes idle connections and waits for open requests
  // until ctx ends.
  base::Error Shutdown(const base::ContextPtr& ctx);
  const std::string& ListenAddr() const { return config_.listen_addr; }

 private:
  class Impl;
  base::ContextPtr ctx_;
  Handler handler_;
  Config config_;
  std::unique_ptr<Impl> impl_;

  base::Error Loop(int listen_fd);
  // Ends the loop; force also cuts requests being served.
  void Stop(bool force);
  void Wake();

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  bool running_ = false;
  bool finished_ = false;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::map<uint64_t, int> busy_fds_;  // connections being served
};

}  // namespace http
