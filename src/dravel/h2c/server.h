// A cleartext HTTP/2 server (prior knowledge only) whose handlers stream
// request and response bodies, one thread per request.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "dravel/h2c/pipe.h"
#include "dravel/h2c/session.h"

namespace dravel::h2c {

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  Headers headers;  // regular headers, names in lower case
  std::string remote_addr;
  int proto_major = 2;
  // Ends when the stream ends (reset, connection gone) or the server stops.
  base::ContextPtr ctx;
  // The request body; Read it with a deadline where a stall matters.
  std::shared_ptr<Pipe> body;

  // The first value of the header (name in lower case), "" when absent.
  std::string Header(std::string_view name) const;
  // Whether the header is present at all.
  bool HasHeader(std::string_view name) const;
};

class ResponseWriter {
 public:
  ResponseWriter(std::shared_ptr<Session> session, std::shared_ptr<StreamState> st)
      : session_(std::move(session)), st_(std::move(st)) {}
  // Sends the status and headers at once; later calls do nothing.
  void WriteHeader(int status, Headers headers = {});
  // Sends bytes (after a 200 header when none was written); every write
  // is handed to the connection at once.
  base::Error Write(std::string_view data);
  // Ends the response (200 when nothing was written).
  void Finish();
  // The response body and the stream's context, for writers on other
  // threads once the header is written; the pipe fails after the stream ends.
  const std::shared_ptr<Pipe>& Body() const { return st_->out; }
  const base::ContextPtr& Ctx() const { return st_->ctx; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  bool wrote_header_ = false;
  bool finished_ = false;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  SessionOptions session;
  // Connections beyond this are closed as soon as they are accepted, so a
  // flood of idle connections cannot take a thread each without bound.
  size_t max_connections = 1024;
  // Requests handled at once across all connections; more are refused
  // (REFUSED_STREAM), which a client may retry.
  size_t max_handlers = 2048;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections accepted on the listening socket (taken over) on a
  // thread of its own until Shutdown.
  void Start(int listen_fd);
  // Stops accepting, closes every connection, ends every handler's context
  // and waits for all of them.
  void Shutdown();

 private:
  struct Conn {
    std::shared_ptr<Session> session;
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex mu;
    struct Worker {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
  };

  void AcceptLoop();
  void Dispatch(const std::shared_ptr<Conn>& conn, const std::shared_ptr<StreamState>& st);
  void Reap(bool all);
  static void JoinWorkers(Conn& c, bool all);

  Handler handler_;
  ServerOptions opts_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread accept_thread_;
  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::atomic<size_t> handlers_{0};
  bool stopped_ = false;
};

}  // namespace dravel::h2c
