// A cleartext HTTP/2 client (prior knowledge, no TLS, no HTTP/1): one
// connection per peer address, reused while it lives; request and response
// bodies stream through pipes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "dravel/h2c/pipe.h"
#include "dravel/h2c/session.h"

namespace dravel::h2c {

struct ClientRequest {
  std::string method = "POST";
  std::string scheme = "http";
  std::string authority;  // "host:port" to connect to
  std::string path = "/";
  Headers headers;   // names in lower case
  std::string body;  // sent when body_pipe is null
  std::shared_ptr<Pipe> body_pipe;
};

// A response whose headers have arrived. Destroying it abandons the stream
// (reset when still open).
class Response {
 public:
  Response(std::shared_ptr<Session> session, std::shared_ptr<StreamState> st, base::CallbackHandle on_cancel);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const { return st_->status; }
  const Headers& GetHeaders() const { return st_->headers; }
  Pipe& Body() { return *st_->in; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  base::CallbackHandle on_cancel_;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  SessionOptions session;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {}) : opts_(opts) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response headers. ctx covers the
  // whole exchange: when it ends, the stream is reset and its bodies fail.
  base::Result<std::unique_ptr<Response>> Do(const base::ContextPtr& ctx, ClientRequest req);

 private:
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    bool dialing = false;
    std::shared_ptr<Session> session;
    std::thread thread;
  };

  base::Result<std::shared_ptr<Session>> Connect(const base::ContextPtr& ctx, const std::string& authority);

  ClientOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> conns_;
};

// Connects to host:port with a non-blocking connect bounded by ctx and
// timeout: "dial tcp ADDR: ..." on failure.
base::Result<int> Dial(const base::ContextPtr& ctx, const std::string& authority, std::chrono::milliseconds timeout);

}  // namespace dravel::h2c
