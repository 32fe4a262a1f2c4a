/*
 * Runs one traceroute per probe and reports it twice over: as a log record for each TTL and as
 * three gauges for the whole path. NewProber turns a check's settings into a Module, whose values
 * Probe hands to a tracer. While the tracer runs, a second thread empties its notification
 * channel. Once both have ended, the statistics are walked to write the records, add up the totals
 * and build the route text that RouteHash reduces to a number. If the tracer cannot be made there
 * is an error record and no gauge, whereas a failed run still reports what it gathered.
 */
#include "prober/traceroute/traceroute.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "metrics/value.h"
#include "tracer/tracer.h"

namespace prober::traceroute {

namespace {

std::shared_ptr<metrics::Gauge> RegisterGauge(metrics::Registerer& registry, const char* name, const char* help,
                                              double value) {
  auto g = metrics::NewGauge({.name = name, .help = help});
  registry.MustRegister(g);
  g->Set(value);
  return g;
}

}  // namespace

base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check, base::Logger logger) {
  if (!check->settings().has_traceroute()) return ErrUnsupportedCheck();
  const auto& s = check->settings().traceroute();
  Module m;
  m.ptr_lookup = s.ptrlookup();
  if (s.maxhops() > 0) m.max_hops = s.maxhops();
  // A value of 1 is treated like an unset one and leaves the default of 15; 2 is the smallest that
  // is taken over.
  if (s.maxunknownhops() > 1) m.max_unknown_hops = s.maxunknownhops();
  // The setting counts nanoseconds: 250000000 gives 250 ms.
  if (s.hoptimeout() > 0) m.hop_timeout = base::Duration(s.hoptimeout());
  return std::make_unique<Prober>(std::move(m), std::move(logger));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  return ForCheckTarget(NewProber(args.check, args.logger), args.check);
}

std::string HostText(tracer::hop::HopStatistic& hop, bool ptr_lookup) {
  // Sorting makes the text, and with it the route hash, independent of the order in which the
  // addresses answered.
  std::sort(hop.targets.begin(), hop.targets.end());
  std::string text;
  for (size_t i = 0; i < hop.targets.size(); ++i) {
    if (i > 0) text += ',';
    text += hop.LookupAddr(ptr_lookup, i);
  }
  return text;
}

uint32_t RouteHash(std::string_view route) {
  // An empty route returns this starting value unchanged. The unsigned product wraps modulo 2^32,
  // as the hash requires.
  uint32_t h = 2166136261u;
  for (unsigned char c : route) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

void Prober::Log(probelog::Logger& logger, const std::vector<std::string>& keyvals) const {
  if (auto err = logger.Log(keyvals)) logger_.Error("logging error", {{"error", err}});
}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string& /*execution_id*/) {
  const Module& m = config_;
  auto made = tracer::NewTracer(ctx, target, m.src_addr, m.hop_timeout, m.interval, m.hop_sleep, m.max_hops,
                                m.max_unknown_hops);
  if (!made.Ok()) {
    Log(logger, {"Level", "error", "msg", made.Error().Text()});
    return {.success = false, .duration_seconds = std::nullopt};
  }
  auto& tr = *made->tracer;
  base::Error err;
  {
    // Every probe waits until its notification is taken.
    auto channel = made->channel;
    // Recv waits on the background context, so the end of ctx does not stop the draining; the loop
    // ends when Recv yields a false value, and the join waits for that.
    std::thread drain([channel] {
      while (channel->Recv(base::Background())) {
      }
    });
    err = tr.RunWithContext(ctx, m.count);
    drain.join();
  }
  if (err) Log(logger, {"Level", "error", "msg", err.Text()});

  const std::string traceroute_id = base::NewUUIDv4();
  int64_t total_lost = 0;
  int64_t total_sent = 0;
  std::string route;
  for (auto& [ttl, hop] : tr.Statistic()) {
    total_lost += hop.lost;
    total_sent += hop.sent;
    // Cut to whole milliseconds, so an average below 1 ms is logged as 0s.
    auto elapsed = std::chrono::milliseconds(static_cast<int64_t>(hop.Avg()));
    std::string hosts = HostText(hop, m.ptr_lookup);
    // A TTL that never answered adds nothing to the route text.
    route += hosts;
    Log(logger, {"Level", "info", "Destination", tr.Address(), "Hosts", hosts, "TTL", std::to_string(ttl),
                 "ElapsedTime", base::FormatDuration(elapsed), "LossPercent", base::FormatFloat(hop.Loss()), "Sent",
                 std::to_string(hop.sent), "TracerouteID", traceroute_id});
  }

  // A fraction: 3 lost of 4 sent gives 0.75. With nothing sent it is NaN, since 0 would read as a
  // run without loss.
  double loss = total_sent > 0 ? static_cast<double>(total_lost) / static_cast<double>(total_sent)
                               : std::numeric_limits<double>::quiet_NaN();
  RegisterGauge(registry, "probe_traceroute_route_hash",
                "Hash of all the hosts in a traceroute path. Used to determine route volatility.", RouteHash(route));
  RegisterGauge(registry, "probe_traceroute_total_hops", "Total hops to reach a traceroute destination",
                static_cast<double>(tr.Statistic().size()));
  RegisterGauge(registry, "probe_traceroute_packet_loss_percent",
                "Overall percentage of packet loss during the traceroute", loss);
  return {.success = !err, .duration_seconds = std::nullopt};
}

}  // namespace prober::traceroute
