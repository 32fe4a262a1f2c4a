// Tests only: a store double on loopback that decodes what the publishers
// push (snappy block, then the remote-write or log-push message), records
// headers and credentials, and answers from a script.
#pragma once

#include <httplib.h>
#include <snappy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prom/remote.codec.h"
#include "prom/types.h"
#include "varn/push.codec.h"
#include "varn/push.h"

namespace pusher::testing {

struct Answer {
  int status = 200;
  std::string body;
  // Time before answering; long delays end when the store stops.
  std::chrono::milliseconds delay{0};
};

struct Received {
  std::string path;
  httplib::Headers headers;
  std::string raw;      // the body as sent
  std::string decoded;  // snappy-decoded; empty when that failed
  bool snappy_ok = false;
  prom::WriteRequest write;  // decoded as a remote-write request
  varn::PushRequest push;    // decoded as a log push request
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeStore {
 public:
  FakeStore() {
    svr_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() before the server runs would be lost.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeStore() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    svr_.stop();
    thread_.join();
  }

  // Base address for a tenant record; requests go to Base() + "/push".
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/store"; }

  // Answers used in order; afterwards the default answer.
  void Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> l(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  void SetDefault(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    default_ = std::move(a);
    cv_.notify_all();
  }

  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_.size();
  }
  // Requests seen so far, counting those still being answered.
  size_t Arrived() const { return arrived_.load(); }

  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return received_.size() >= n; });
  }
  bool WaitForArrived(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (arrived_.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    arrived_.fetch_add(1);
    Received r;
    r.path = req.path;
    r.headers = req.headers;
    r.raw = req.body;
    r.snappy_ok = snappy::Uncompress(req.body.data(), req.body.size(), &r.decoded);
    if (r.snappy_ok) {
      // A body is one of the two; tests read the one they sent.
      base::IgnoreError(watchmere::Unmarshal(r.decoded, &r.write), "a push body need not read as a write");
      base::IgnoreError(watchmere::Unmarshal(r.decoded, &r.push), "a write body need not read as a push");
    }
    Answer a;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      } else {
        a = default_;
      }
    }
    if (a.delay.count() > 0) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, a.delay, [&] { return stopped_; });
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(std::move(r));
      cv_.notify_all();
    }
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "text/plain");
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<Answer> script_;
  Answer default_;
  std::vector<Received> received_;
  std::atomic<size_t> arrived_{0};
};

}  // namespace pusher::testing
