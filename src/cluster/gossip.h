// The gossip port's HTTP/2 server and client, and the advertise address
// chosen from network interfaces.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dravel/h2c/client.h"
#include "dravel/h2c/server.h"

namespace cluster {

// Cleartext HTTP/2 only, TCP connects bounded by 30 s, no overall request
// time-out (the transport sets one per request).
std::shared_ptr<dravel::h2c::Client> NewGossipClient();

// Serves handler under route (a subtree: the route ends in "/"); anything
// else gets 404.
class GossipServer {
 public:
  GossipServer(std::string route, dravel::h2c::Handler handler);
  ~GossipServer();
  // Serves the listening socket (taken over) until Shutdown; addr names it
  // in errors.
  base::Error Run(int listen_fd, const std::string& addr);
  base::Error Shutdown(const base::ContextPtr& ctx);

 private:
  std::unique_ptr<dravel::h2c::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_down_ = false;
};

// "host:port" of the best address of the interfaces (kDefaultInterfaces
// when none are named); IPv6 in brackets.
base::Result<std::string> AdvertiseAddress(const std::vector<std::string>& interfaces, int64_t port);

}  // namespace cluster
