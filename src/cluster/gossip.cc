/*
 * Run starts the server and then blocks its thread until Shutdown, called from another thread or
 * the destructor, wakes it. The two share a flag under the mutex that is never cleared, so a
 * stopped server cannot run again. The client factory and address lookup keep no state here.
 */
#include "cluster/gossip.h"

#include "base/hostport.h"
#include "dravel/advertise/advertise.h"

namespace cluster {

std::shared_ptr<dravel::h2c::Client> NewGossipClient() {
  dravel::h2c::ClientOptions opts;
  opts.connect_timeout = std::chrono::seconds(30);
  return std::make_shared<dravel::h2c::Client>(opts);
}

GossipServer::GossipServer(std::string route, dravel::h2c::Handler handler) {
  srv_ = std::make_unique<dravel::h2c::Server>([route = std::move(route), handler = std::move(handler)](
                                                   dravel::h2c::Request& req, dravel::h2c::ResponseWriter& w) {
    std::string_view path = req.path;
    // Drops the query before matching: "/a/?x=1" becomes "/a/". With no '?', find returns npos and
    // the whole path stays.
    path = path.substr(0, path.find('?'));
    if (path.substr(0, route.size()) != route) {
      w.WriteHeader(404, {{"content-type", "text/plain; charset=utf-8"}});
      base::IgnoreError(w.Write("404 page not found\n"), "a peer that has gone cannot be told");
      w.Finish();
      return;
    }
    handler(req, w);
  });
}

GossipServer::~GossipServer() { base::IgnoreError(Shutdown(base::Background()), "nobody is left to tell"); }

base::Error GossipServer::Run(int listen_fd, const std::string&) {
  {
    // Starting under the lock means a concurrent Shutdown either sets the flag first, so nothing
    // starts, or finds the server started.
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return {};
    srv_->Start(listen_fd);
  }
  std::unique_lock<std::mutex> l(mu_);
  // The predicate catches a Shutdown that came between the two locks, whose notification would
  // otherwise be missed.
  cv_.wait(l, [&] { return shut_down_; });
  return {};
}

base::Error GossipServer::Shutdown(const base::ContextPtr&) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return {};
    shut_down_ = true;
  }
  srv_->Shutdown();
  cv_.notify_all();
  return {};
}

base::Result<std::string> AdvertiseAddress(const std::vector<std::string>& interfaces, int64_t port) {
  auto ip = dravel::advertise::FirstAddress(interfaces.empty() ? dravel::advertise::kDefaultInterfaces : interfaces);
  if (!ip.Ok()) return base::Wrap("cluster: resolving advertise address", ip.Error());
  return base::JoinHostPort(*ip, std::to_string(port));
}

}  // namespace cluster
