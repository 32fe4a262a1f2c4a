#include "prober/factory.h"

#include "error_types/error_types.h"
#include "pb/watchmere/enums.h"
#include "prober/http/http.h"

namespace prober {

const base::Error& ErrVexaNotEnabled() {
  static const base::Error e = base::New("vexa checks are not enabled");
  return e;
}

namespace {

// Types whose prober is not part of this build are refused like types the
// factory does not know.
base::Error unsupportedCheckType() { return error_types::Basic("unsupported check type"); }

}  // namespace

base::Result<NewProberResult> proberFactory::New(const base::ContextPtr& ctx, base::Logger logger,
                                                 const model::Check& check) const {
  auto type = watchmere::checkType(check->settings());
  if (!type) return unsupportedCheckType();
  switch (*type) {
    case watchmere::CheckTypeHttp: {
      auto p = http::NewProber(ctx, check, std::move(logger), getReservedHeaders(probeId_, check), secretStore_);
      if (!p.ok()) return p.error();
      return NewProberResult{std::move(*p), check->target()};
    }
    case watchmere::CheckTypeScripted:
    case watchmere::CheckTypeMultiHttp:
    case watchmere::CheckTypeBrowser:
      if (!runner_) return ErrVexaNotEnabled();
      return unsupportedCheckType();
    case watchmere::CheckTypeDns:
    case watchmere::CheckTypePing:
    case watchmere::CheckTypeTcp:
    case watchmere::CheckTypeTraceroute:
    case watchmere::CheckTypeGrpc:
    default:
      return unsupportedCheckType();
  }
}

std::shared_ptr<ProberFactory> NewProberFactory(std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                                                const feature::Collection* features,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store) {
  std::optional<feature::Collection> copy;
  if (features) copy = *features;
  return std::make_shared<proberFactory>(std::move(runner), probe_id, std::move(copy), std::move(secret_store));
}

}  // namespace prober
