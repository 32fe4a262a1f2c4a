/*
 * Turns a check's DNS settings into an engine module and a server address once, at construction,
 * and hands both to the engine on each run. The name to query comes from the check's target, while
 * the address to ask comes from the settings' server and port. The experimental form differs only
 * at run time: it derives a retry budget from the context's deadline and puts it into a copy of
 * the module.
 */
#include "prober/dns/dns.h"

#include "base/strings.h"
#include "base/timefmt.h"
#include "feature/feature.h"
#include "pb/watchmere/enums.h"
#include "prober/dns/engine/engine.h"

namespace prober::dns {

namespace {

constexpr char kExperimentalFeature[] = "experimental-dns-prober";
constexpr std::chrono::seconds kMinBudgetWindow{15};

// An absent validator becomes two empty pattern lists; a present one has its patterns copied.
engine::DNSRRValidator Validator(bool present, const watchmere::DNSRRValidator& v) {
  if (!present) return {};
  return {{v.failifmatchesregexp().begin(), v.failifmatchesregexp().end()},
          {v.failifnotmatchesregexp().begin(), v.failifnotmatchesregexp().end()}};
}

}  // namespace

engine::Module SettingsToModule(const watchmere::DnsSettings& s, const std::string& check_target) {
  engine::Module m;
  m.prober = "dns";
  auto ip = watchmere::ToIpProtocol(s.ipversion());
  m.dns.ip_protocol = ip.name;
  m.dns.ip_protocol_fallback = ip.fallback;
  m.dns.query_name = check_target;
  m.dns.query_type = watchmere::String(s.recordtype());
  m.dns.source_ip_address = s.sourceipaddress();
  m.dns.transport_protocol = base::AsciiLower(watchmere::String(s.protocol()));
  m.dns.recursion = true;
  m.dns.valid_rcodes.assign(s.validrcodes().begin(), s.validrcodes().end());
  m.dns.validate_answer = Validator(s.has_validateanswer(), s.validateanswer());
  m.dns.validate_authority = Validator(s.has_validateauthority(), s.validateauthority());
  m.dns.validate_additional = Validator(s.has_validateadditional(), s.validateadditional());
  return m;
}

std::string ServerAddr(const watchmere::DnsSettings& s) {
  const std::string& server = s.server();
  // Port 0 returns the server exactly as configured, so an IPv6 address stays without brackets.
  if (s.port() == 0) return server;
  std::string port = std::to_string(s.port());
  if (server.find(':') == std::string::npos) return server + ":" + port;
  // A server already written in brackets is not bracketed again.
  if (server.size() > 2 && server.front() == '[' && server.back() == ']') return server + ":" + port;
  // The brackets keep the address's own colons apart from the port: "2001:db8::53" with 53 gives
  // "[2001:db8::53]:53".
  return "[" + server + "]:" + port;
}

RetryBudget ExperimentalBudget(std::optional<base::MonoTime> deadline, base::MonoTime now) {
  if (!deadline) return {};
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  // Exactly 15 s still qualifies. A deadline already past leaves a negative duration and gets no
  // retries either.
  if (left < kMinBudgetWindow) return {};
  // In 128 bits: left * 99 cannot overflow.
  auto part = static_cast<int64_t>(static_cast<__int128>(left.count()) * 99 / 300);
  // The division truncates: 15 s left gives 4.95 s for each try.
  return {3, std::chrono::nanoseconds(part)};
}

base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check) {
  if (!check->settings().has_dns()) return ErrUnsupportedCheck();
  const auto& s = check->settings().dns();
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use.
  std::unique_ptr<Prober> p(new Prober());
  p->config_ = SettingsToModule(s, check->target());
  // Set here because SettingsToModule receives only the settings and the target, not the check's
  // timeout.
  p->config_.timeout = std::chrono::milliseconds(check->timeout());
  p->target_ = ServerAddr(s);
  return p;
}

base::Result<std::unique_ptr<Prober>> NewExperimentalProber(const model::Check& check) {
  auto p = NewProber(check);
  if (!p.Ok()) return p.Error();
  (*p)->experimental_ = true;
  return p;
}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string& /*execution_id*/) {
  const engine::Module* module = &config_;
  // Declared outside the branch because module may point to it until the engine call below.
  engine::Module budgeted;
  if (experimental_) {
    auto budget = ExperimentalBudget(ctx->Deadline(), std::chrono::steady_clock::now());
    // Copying keeps config_ unchanged, so each run's budget starts from the configured module.
    budgeted = config_;
    budgeted.dns.retries = budget.retries;
    budgeted.dns.retry_timeout = budget.retry_timeout;
    module = &budgeted;
    base::IgnoreError(logger.Log({"msg", "probing DNS", "target", target, "retries", std::to_string(budget.retries),
                                  "retry_timeout", base::FormatDuration(budget.retry_timeout)}),
                      "a refused record is lost; the run goes on");
  }
  // The engine's records say why a run failed; only the outcome is reported.
  base::Error err = engine::ProbeDNSWithError(ctx, target_, *module, registry, logger);
  return ProbeResult{err.Ok(), std::nullopt};
}

base::Result<::prober::NewProberResult> NewFromArgs(const ::prober::NewProberArgs& args) {
  auto p =
      feature::IsSet(args.features, kExperimentalFeature) ? NewExperimentalProber(args.check) : NewProber(args.check);
  if (!p.Ok()) return p.Error();
  // Reports the server as configured, without the port or brackets that Target() may carry.
  return ::prober::NewProberResult{std::move(*p), args.check->settings().dns().server()};
}

}  // namespace prober::dns
