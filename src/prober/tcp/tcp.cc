/*
 * Translates a check's TCP settings into an engine module and wraps it in a prober. Patterns are
 * compiled and TLS material is prepared at construction, so bad settings give an error there
 * instead of a failing probe later.
 */
#include "prober/tcp/tcp.h"

#include "pb/watchmere/enums.h"
#include "tls/tls.h"

namespace prober::tcp {

base::Result<engine::tcp::Module> SettingsToModule(const base::ContextPtr& ctx, const watchmere::TcpSettings& settings,
                                                   const base::Logger& logger) {
  engine::tcp::Module m;
  m.prober = "tcp";
  auto proto = watchmere::ToIpProtocol(settings.ipversion());
  m.tcp.ip_protocol = proto.name;
  m.tcp.ip_protocol_fallback = proto.fallback;
  m.tcp.source_ip_address = settings.sourceipaddress();
  m.tcp.tls = settings.tls();
  for (const auto& qr : settings.queryresponse()) {
    engine::tcp::QueryResponse step;
    step.send = qr.send();
    step.start_tls = qr.starttls();
    // An empty pattern leaves the step's expect without a value, so a step may just send or start
    // TLS.
    if (!qr.expect().empty()) {
      auto re = engine::config::NewRegexp(qr.expect());
      if (!re.Ok()) return re.Error();
      step.expect = std::move(*re);
    }
    m.tcp.query_response.push_back(std::move(step));
  }
  // Without a TLS section the module keeps its default TLS configuration, even when tls is set.
  if (settings.has_tlsconfig()) {
    auto tls = ::tls::WMtoProm(ctx, logger.With({{"prober", "tcp"}}), settings.tlsconfig());
    if (!tls.Ok()) return tls.Error();
    m.tcp.tls_config = std::move(*tls);
  }
  return m;
}

base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr& ctx, const model::Check& check,
                                                base::Logger logger) {
  if (!check->settings().has_tcp()) return ErrUnsupportedCheck();
  auto m = SettingsToModule(ctx, check->settings().tcp(), logger);
  if (!m.Ok()) return m.Error();
  // The timeout belongs to the check, not to its TCP settings, so it is added after the
  // conversion: 3000 becomes three seconds.
  m->timeout = std::chrono::milliseconds(check->timeout());
  return std::make_unique<Prober>(std::move(*m));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  return ForCheckTarget(NewProber(args.ctx, args.check, args.logger), args.check);
}

}  // namespace prober::tcp
