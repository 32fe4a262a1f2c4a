// Path discovery in the manner of traceroute: ICMP echo requests with a
// growing TTL (hop limit), several passes, statistics per TTL. One Tracer
// serves one run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "tracer/hop/hop.h"
#include "tracer/icmp/icmp.h"

namespace tracer {

// "timed out before trace could complete": the run's context ended.
const base::Error& ErrTimeout();
// "max unknown hops exceeded": too many unanswered probes in a row.
const base::Error& ErrMaxUnknownHops();

// One per probe sent.
struct Notification {};
using NotificationChan = base::Chan<Notification>;

// What a probe needs; the engine fills it for every TTL.
struct ProbeArgs {
  bool v6 = false;
  std::string src;
  std::string dst;
  int ttl = 0;
  int id = 0;
  base::Duration timeout{0};
  int seq = 0;
};
using ProbeFunc = std::function<icmp::ProbeResult(const ProbeArgs&)>;

// Replaceable parts, for tests: the probe and the random draw of the run's
// starting sequence number and identifier (0 to 65534 each).
struct Hooks {
  ProbeFunc probe;
  std::function<int()> draw;
};

struct NewTracerResult;

class Tracer {
 public:
  // Runs the discovery, then closes the notification channel whatever the
  // outcome. The caller keeps receiving from the channel until it is closed:
  // every probe waits until its notification is taken.
  base::Error RunWithContext(const base::ContextPtr& ctx, int64_t count);

  const std::string& SrcAddress() const { return src_address_; }
  // The destination's address in the form answers are compared in.
  const std::string& Address() const { return address_; }

  // Per TTL, from 1. Complete once RunWithContext has returned; a reader
  // during the run holds StatisticLock() shared.
  std::map<int64_t, hop::HopStatistic>& Statistic() { return statistic_; }
  std::shared_mutex& StatisticLock() { return mutex_; }

 private:
  friend base::Result<NewTracerResult> NewTracer(const base::ContextPtr&, const std::string&, const std::string&,
                                                 base::Duration, base::Duration, base::Duration, int64_t, int64_t,
                                                 Hooks);
  Tracer() = default;

  base::Error Discover(const base::ContextPtr& ctx, int64_t count);
  hop::HopStatistic& RegisterStatistic(int64_t ttl, const icmp::ICMPReturn& ret);

  std::string src_address_;
  std::shared_mutex mutex_;
  base::Duration timeout_{0};
  base::Duration interval_{0};
  std::string address_;
  bool v6_ = false;
  base::Duration hopsleep_{0};
  std::map<int64_t, hop::HopStatistic> statistic_;
  int64_t max_hops_ = 0;
  int64_t max_unknown_hops_ = 0;
  std::shared_ptr<NotificationChan> channel_;
  Hooks hooks_;
};

struct NewTracerResult {
  std::unique_ptr<Tracer> tracer;
  std::shared_ptr<NotificationChan> channel;
};

// destination is a host name or an IP address; a name is looked up within
// ctx's deadline ("invalid host or ip provided: %s" on failure). An empty
// src_address means the wildcard address of the destination's family.
// A pass probes TTLs 1 to max_hops - 1.
base::Result<NewTracerResult> NewTracer(const base::ContextPtr& ctx, const std::string& destination,
                                        const std::string& src_address, base::Duration timeout, base::Duration interval,
                                        base::Duration hop_sleep, int64_t max_hops, int64_t max_unknown_hops,
                                        Hooks hooks = {});

// The first address the system resolver gives for host, in icmp::IPText
// form; the wait ends with ctx.
base::Result<std::string> LookupHost(const base::ContextPtr& ctx, const std::string& host);

}  // namespace tracer
