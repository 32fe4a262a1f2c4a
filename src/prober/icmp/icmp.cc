/*
 * Runs a ping check: it resolves the target to one address, sends echoes through the ping library
 * and judges the run by the packets counted. NewProber turns the check's settings into a Module,
 * and each probe passes that to ProbeICMP, which calls ChooseProtocol and then ping::Run. The
 * hooks given to ping::Run fill gauges, log and statistics through references to ProbeICMP's
 * locals, so they are valid only during that call. The choice of socket type comes from a
 * self-test that takes the same ProbeICMP path, and its answer is kept for the process.
 */
#include "prober/icmp/icmp.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "engine/prober/http.h"
#include "pb/watchmere/enums.h"
#include "ping/ping.h"

namespace prober::icmp {

namespace {

using engine::prober::IPAddr;
using engine::prober::MetricSet;
using namespace std::chrono_literals;

// The echo run ends this long before the run's deadline, so that it
// completes and is judged by its counts rather than cut off by the deadline.
constexpr auto kDeadlineMargin = 10ms;

// This gauge carries a "phase" label (resolve, setup, rtt); the others have a single value.
constexpr std::string_view kDuration = "probe_icmp_duration_seconds";
constexpr std::string_view kRttMax = "probe_icmp_duration_rtt_max_seconds";
constexpr std::string_view kRttMin = "probe_icmp_duration_rtt_min_seconds";
constexpr std::string_view kRttStddev = "probe_icmp_duration_rtt_stddev_seconds";
constexpr std::string_view kSent = "probe_icmp_packets_sent_count";
constexpr std::string_view kReceived = "probe_icmp_packets_received_count";
constexpr std::string_view kHopLimit = "probe_icmp_reply_hop_limit";
constexpr std::string_view kIPProtocol = "probe_ip_protocol";
constexpr std::string_view kLookupTime = "probe_dns_lookup_time_seconds";
constexpr std::string_view kAddrHash = "probe_ip_addr_hash";

// One record: "level", level, "msg", msg, then the pairs.
void Record(probelog::Logger& log, std::string_view level, std::string_view msg,
            std::initializer_list<std::string_view> pairs = {}) {
  std::vector<std::string> kv;
  kv.reserve(4 + pairs.size());
  kv.emplace_back("level");
  kv.emplace_back(level);
  kv.emplace_back("msg");
  kv.emplace_back(msg);
  for (auto p : pairs) kv.emplace_back(p);
  base::IgnoreError(log.Log(kv), "a refused record is lost; the probe goes on");
}

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The ping library's diagnostics as records of the check's log.
class IcmpLogger : public ping::Logger {
 public:
  explicit IcmpLogger(probelog::Logger& logger) : logger_(logger) {}
  // Only recorded, at level error: a fatal message from the library doesn't end the process.
  void Fatalf(std::string_view text) override { Record(logger_, "error", text); }
  void Errorf(std::string_view text) override { Record(logger_, "error", text); }
  void Warnf(std::string_view text) override { Record(logger_, "warn", text); }
  void Infof(std::string_view text) override { Record(logger_, "info", text); }
  void Debugf(std::string_view text) override { Record(logger_, "debug", text); }

 private:
  probelog::Logger& logger_;
};

// Accepts and drops records, for the self-test, which has no check log to write to.
class Discard : public probelog::Logger {
 public:
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

// The echo run's time limit: the module's, cut to the time left before the
// run's deadline.
std::chrono::nanoseconds EchoTimeLimit(const base::ContextPtr& ctx, std::chrono::nanoseconds timeout) {
  auto deadline = ctx->Deadline();
  // Without a deadline the module's limit stands alone.
  if (!deadline) return timeout;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now()) -
              kDeadlineMargin;
  // With a timeout of 5 s and a deadline 3 s away the result is 2.99 s. A deadline already past,
  // or less than 10 ms away, gives 0 instead of a negative limit. The timeout must not be
  // negative, since std::clamp needs ordered bounds.
  return std::clamp(left, std::chrono::nanoseconds(0), timeout);
}

}  // namespace

// Leaves timeout and privileged at their defaults; NewProber sets both afterwards.
Module SettingsToModule(const watchmere::PingSettings& s) {
  Module m;
  m.prober = "ping";
  auto protocol = watchmere::ToIpProtocol(s.ipversion());
  m.icmp.ip_protocol = protocol.name;
  m.icmp.ip_protocol_fallback = protocol.fallback;
  m.icmp.source_ip_address = s.sourceipaddress();
  m.icmp.payload_size = s.payloadsize();
  m.icmp.dont_fragment = s.dontfragment();
  if (s.packetcount() == 0) {
    m.packet_count = 3;
    m.req_success_count = 1;
  } else {
    m.packet_count = s.packetcount();
    m.req_success_count = s.packetcount();
  }
  // Retries come on top of the first attempt, so up to four lookups are made.
  m.max_resolve_retries = 3;
  return m;
}

bool IsRetryableError(const base::Error& err) {
  if (!err) return false;
  // Errors that aren't DNS errors give null here and count as final.
  auto* dns = base::As<engine::prober::DNSError>(err);
  return dns && (dns->IsTimeout() || dns->IsTemporary());
}

// With fallback, one lookup asks for both families and the answer is searched for the preferred
// one. Without it, only the preferred family is asked for and the first address is taken.
Resolution ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                          const std::string& target, int64_t retries, MetricSet& metrics, probelog::Logger& logger,
                          const LookupFn& lookup) {
  metrics.Register(kIPProtocol, "Specifies whether probe ip protocol is IP4 or IP6");
  metrics.Register(kLookupTime, "Returns the time taken for probe dns lookup in seconds");
  metrics.Register(kAddrHash, "Specifies the hash of IP address. It's useful to detect if the IP address changes.");
  // Anything other than "ip6" or empty counts as IPv4.
  const std::string preferred = (ip_protocol == "ip6" || ip_protocol.empty()) ? "ip6" : "ip4";
  Record(logger, "info", "Resolving target address", {"ip_protocol", preferred});
  const auto start = std::chrono::steady_clock::now();
  Resolution res;
  auto take = [&](const IPAddr& ip) {
    std::string text = ip.String();
    Record(logger, "info", "Resolved target address", {"ip", text});
    metrics.Set(kIPProtocol, ip.Is4() ? 4 : 6);  // the family of the address used
    metrics.Set(kAddrHash, engine::prober::IpHash(ip));
    res.ip = ip;
  };
  bool found = false;
  // The bound includes zero because retries counts further attempts: 3 allows four lookups, 0
  // allows one, and a negative value none, which ends in "unable to find ip". Attempts follow each
  // other without a pause.
  for (; retries >= 0 && !found; --retries) {
    auto addrs = lookup(ctx, target, fallback ? "" : preferred);
    if (!addrs.Ok()) {
      Record(logger, "warn", "Resolution with IP protocol failed", {"err", addrs.Error().Text()});
      if (!IsRetryableError(addrs.Error())) break;
      continue;
    }
    if (!fallback) {
      if (addrs->empty()) {
        // An empty answer is not worth asking again.
        Record(logger, "warn", "Resolution with IP protocol failed", {"err", ""});
        break;
      }
      take(addrs->front());
      found = true;
      break;
    }
    // Points into this attempt's answer, so it must not be used after the iteration; take copies
    // the address.
    const IPAddr* last_other = nullptr;
    for (const auto& ip : *addrs) {
      if (ip.Is4() == (preferred == "ip4")) {
        take(ip);
        found = true;
        break;
      }
      // Overwritten at each step, so the last address of the other family wins: with "ip6"
      // preferred and two IPv4 addresses in the answer, the second is used.
      last_other = &ip;
    }
    if (found) break;
    // Reached only for an empty answer, since any address would have been taken or remembered.
    if (!last_other) {
      Record(logger, "error", "unable to find ip; no fallback");
      break;
    }
    take(*last_other);
    found = true;
  }
  // Measured for failed resolutions too, so the lookup gauge is filled in either case.
  res.lookup_seconds = Seconds(std::chrono::steady_clock::now() - start);
  metrics.Add(kLookupTime, res.lookup_seconds);
  if (!found) res.err = base::New("unable to find ip");
  return res;
}

// Each early return gives an empty result: no success and no duration, even when resolution had
// already taken time. The gauges set so far are still registered.
ProbeResult ProbeICMP(const base::ContextPtr& ctx, const std::string& target, const Module& module,
                      metrics::Registerer& registry, probelog::Logger& logger) {
  MetricSet metrics;
  metrics.Register(kDuration, "Duration of icmp request by phase", {"phase"});
  // Creates all three phases up front, so a run that fails early still reports the ones it never
  // reached.
  for (auto phase : {"resolve", "setup", "rtt"}) metrics.With(kDuration, {phase});
  metrics.Register(kRttMax, "Maximum duration of round trip time phase");
  metrics.Register(kRttMin, "Minimum duration of round trip time phase");
  metrics.Register(kRttStddev, "Standard deviation of round trip time phase");
  metrics.Register(kSent, "Number of ICMP packets sent");
  metrics.Register(kReceived, "Number of ICMP packets received");
  // Whatever way the run ends, its gauges reach the registry.
  struct RegisterAtEnd {
    // A reference, so gauges set later are included. The object has to be declared after metrics:
    // it is then destroyed first and can still move the set out.
    MetricSet& set;
    metrics::Registerer& registry;
    ~RegisterAtEnd() { engine::prober::RegisterMetricSet(std::move(set), registry); }
  } register_at_end{metrics, registry};

  double duration = 0;
  auto resolved = ChooseProtocol(ctx, module.icmp.ip_protocol, module.icmp.ip_protocol_fallback, target,
                                 module.max_resolve_retries, metrics, logger);
  if (resolved.err) {
    Record(logger, "error", "Error resolving address", {"err", resolved.err.Text()});
    return {};
  }
  metrics.With(kDuration, {"resolve"}) += resolved.lookup_seconds;
  duration += resolved.lookup_seconds;

  // The resolver and the ping library have their own address types, so the address is passed on as
  // text.
  auto dst = ping::ParseAddress(resolved.ip.String());
  if (!dst.Ok()) {
    Record(logger, "error", "Error resolving address", {"err", dst.Error().Text()});
    return {};
  }

  IcmpLogger echo_logger(logger);
  ping::Options o;
  o.privileged = module.privileged;
  // Bounds the 64-bit count before it is narrowed to int: 5000000000 becomes 1073741824 instead of
  // an arbitrary remainder, and values below -1 become -1. The payload size gets the same
  // treatment.
  o.count = static_cast<int>(std::clamp<int64_t>(module.packet_count, -1, 1 << 30));
  o.interval = 50ms;
  o.size = module.icmp.payload_size != 0 ? static_cast<int>(std::clamp<int64_t>(module.icmp.payload_size, -1, 1 << 30))
                                         : ping::kMinPayloadSize;
  o.dont_fragment = module.icmp.dont_fragment;
  o.source = module.icmp.source_ip_address;
  o.logger = &echo_logger;
  bool setup_done = false;
  std::chrono::steady_clock::time_point setup_start;
  o.hooks.on_setup = [&] {
    // Only the first call is timed; a repeated one would count the earlier set-up again.
    if (!setup_done) {
      setup_done = true;
      double d = Seconds(std::chrono::steady_clock::now() - setup_start);
      metrics.With(kDuration, {"setup"}) += d;
      duration += d;
    }
    Record(logger, "info", "Using source address", {"srcIP", module.icmp.source_ip_address});
  };
  o.hooks.on_send = [&](int seq) {
    Record(logger, "info", "Creating ICMP packet", {"seq", std::to_string(seq)});
    Record(logger, "info", "Waiting for reply packets");
  };
  o.hooks.on_recv = [&](const ping::Packet& p) {
    // Only the first echo's reply sets the hop limit. The gauge is registered here, not with the
    // others, so it is absent when that reply is missing or its hop limit is negative.
    if (p.seq == 0 && p.hop_limit >= 0) {
      metrics.Register(kHopLimit, "Replied packet hop limit (TTL for ipv4)");
      metrics.Set(kHopLimit, p.hop_limit);
    }
    Record(logger, "info", "Found matching reply packet", {"seq", std::to_string(p.seq)});
  };
  o.hooks.on_duplicate_recv = [&](const ping::Packet& p) {
    Record(logger, "info", "Duplicate packet received", {"seq", std::to_string(p.seq)});
  };
  // Stays at its defaults unless on_finish runs; the verdict below is read from this copy.
  ping::Statistics stats;
  o.hooks.on_finish = [&](const ping::Statistics& s) {
    stats = s;
    double avg = Seconds(s.avg_rtt);
    // The average, not the sum: replies after 10, 20 and 30 ms give 0.02 here and add 0.02 to the
    // duration.
    metrics.With(kDuration, {"rtt"}) = avg;
    duration += avg;
    metrics.Set(kRttMax, Seconds(s.max_rtt));
    metrics.Set(kRttMin, Seconds(s.min_rtt));
    metrics.Set(kRttStddev, Seconds(s.std_dev_rtt));
    metrics.Set(kSent, s.packets_sent);
    metrics.Set(kReceived, s.packets_recv);
    Record(logger, "info", "Probe finished",
           {"packets_sent", std::to_string(s.packets_sent), "packets_received", std::to_string(s.packets_recv)});
  };

  // on_setup measures from here, so this has to be set before ping::Run.
  setup_start = std::chrono::steady_clock::now();
  Record(logger, "info", "Creating socket");
  // Worked out after resolution, so time spent on lookups shortens the echo run instead of pushing
  // it past the deadline.
  o.timeout = EchoTimeLimit(ctx, module.timeout);
  if (auto err = ping::Run(ctx, *dst, o)) {
    Record(logger, "info", "failed to run ping", {"err", err.Text()});
    return {};
  }
  // Both counts matter. With 3 packets and 1 required, a single reply is enough; with 5 required,
  // 4 replies fail, and so does a run whose time limit let only 4 requests out.
  bool success = stats.packets_sent >= module.req_success_count && stats.packets_recv >= module.req_success_count;
  return {success, duration};
}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string&) {
  return ProbeICMP(ctx, target, config_, registry, logger);
}

bool PrivilegeSelfTest() {
  Module m;
  m.prober = "test-unprivileged";
  m.timeout = 1s;
  m.packet_count = 1;
  // With zero required, a lost reply doesn't fail the test; only an error from resolving or from
  // ping::Run does, which is what decides for raw sockets.
  m.req_success_count = 0;
  m.max_resolve_retries = 0;
  m.icmp.ip_protocol = "ip4";
  m.privileged = false;
  metrics::Registry registry;
  Discard discard;
  return !ProbeICMP(base::Background(), "127.0.0.1", m, registry, discard).success;
}

bool IsPrivilegedRequired() {
  static std::mutex mu;
  static bool done = false;
  static bool required = false;
  // Held during the self-test as well, so concurrent first callers wait for the one result instead
  // of each sending an echo.
  std::lock_guard<std::mutex> lock(mu);
  if (!done) {
    required = PrivilegeSelfTest();
    done = true;
  }
  return required;
}

base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check) {
  // Checked first, so a check without ping settings never triggers the self-test.
  if (!check->settings().has_ping()) return ErrUnsupportedCheck();
  Module m = SettingsToModule(check->settings().ping());
  m.timeout = std::chrono::milliseconds(check->timeout());
  m.privileged = IsPrivilegedRequired();
  return std::make_unique<Prober>(std::move(m));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  return ForCheckTarget(NewProber(args.check), args.check);
}

}  // namespace prober::icmp
