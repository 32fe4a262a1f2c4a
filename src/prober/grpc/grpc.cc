/*
 * Builds the module for a gRPC health check once, when the prober is constructed. NewFromArgs
 * calls NewProber, which refuses other check types, has SettingsToModule translate the settings
 * and then adds the check's timeout.
 */
#include "prober/grpc/grpc.h"

#include "pb/watchmere/enums.h"
#include "tls/tls.h"

namespace prober::grpc {

base::Result<engine::grpc::Module> SettingsToModule(const base::ContextPtr& ctx,
                                                    const watchmere::GrpcSettings& settings,
                                                    const base::Logger& logger) {
  engine::grpc::Module m;
  m.prober = "grpc";
  auto proto = watchmere::ToIpProtocol(settings.ipversion());
  m.grpc.preferred_ip_protocol = proto.name;
  m.grpc.ip_protocol_fallback = proto.fallback;
  m.grpc.service = settings.service();
  m.grpc.tls = settings.tls();
  // Without TLS settings the module keeps the default TLS config. The tls switch is copied
  // separately, so it can be on without any of them.
  if (settings.has_tlsconfig()) {
    auto tls = ::tls::WMtoProm(ctx, logger.With({{"prober", "grpc"}}), settings.tlsconfig());
    if (!tls.Ok()) return tls.Error();
    m.grpc.tls_config = std::move(*tls);
  }
  return m;
}

base::Result<std::unique_ptr<Prober>> NewProber(const base::ContextPtr& ctx, const model::Check& check,
                                                base::Logger logger) {
  if (!check->settings().has_grpc()) return ErrUnsupportedCheck();
  auto m = SettingsToModule(ctx, check->settings().grpc(), logger);
  if (!m.Ok()) return m.Error();
  // The timeout belongs to the check, not to its gRPC settings, and is in milliseconds: 3000 gives
  // three seconds.
  m->timeout = std::chrono::milliseconds(check->timeout());
  return std::make_unique<Prober>(std::move(*m));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  return ForCheckTarget(NewProber(args.ctx, args.check, args.logger), args.check);
}

}  // namespace prober::grpc
