/*
 * Turns a check into the prober that runs it. A registry maps check types to constructor functions
 * and marks those that need a runner. The factory looks up the type found in the check's settings,
 * refuses what it cannot serve, and otherwise calls the constructor with its runner, probe id,
 * features and secret store. The built-in registry is filled once, on first use, and
 * NewProberFactory joins it with these dependencies.
 */
#include "prober/factory.h"

#include "error_types/error_types.h"
#include "pb/watchmere/enums.h"
#include "prober/browser/browser.h"
#include "prober/dns/dns.h"
#include "prober/grpc/grpc.h"
#include "prober/http/http.h"
#include "prober/icmp/icmp.h"
#include "prober/multihttp/multihttp.h"
#include "prober/scripted/scripted.h"
#include "prober/tcp/tcp.h"
#include "prober/traceroute/traceroute.h"

namespace prober {

const base::Error& ErrVexaNotEnabled() {
  static const base::Error kE = base::New("vexa checks are not enabled");
  return kE;
}

const Registry& BuiltinProbers() {
  // Initialising a function-local static is thread-safe, and the registry is never deleted, so
  // references to it hold until the process ends.
  static const Registry* const kRegistry = [] {
    auto* r = new Registry();
    r->MustRegister(watchmere::kCheckTypeHttp, http::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypePing, icmp::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypeTraceroute, traceroute::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypeDns, dns::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypeTcp, tcp::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypeGrpc, grpc::NewFromArgs);
    r->MustRegister(watchmere::kCheckTypeScripted, scripted::NewFromArgs, /*needs_runner=*/true);
    r->MustRegister(watchmere::kCheckTypeMultiHttp, multihttp::NewFromArgs, /*needs_runner=*/true);
    r->MustRegister(watchmere::kCheckTypeBrowser, browser::NewFromArgs, /*needs_runner=*/true);
    return r;
  }();
  return *kRegistry;
}

namespace {

// The runner check types stay refused as "vexa checks are not enabled"
// without a runner even before their probers exist in this build.
bool IsRunnerType(watchmere::CheckType type) {
  return type == watchmere::kCheckTypeScripted || type == watchmere::kCheckTypeMultiHttp ||
         type == watchmere::kCheckTypeBrowser;
}

}  // namespace

base::Result<NewProberResult> RegistryProberFactory::New(const base::ContextPtr& ctx, base::Logger logger,
                                                         const model::Check& check) const {
  auto type = watchmere::CheckTypeOf(check->settings());
  if (!type) return error_types::Basic("unsupported check type");
  const Registry::Entry* entry = registry_.Find(*type);
  // The runner test comes before the missing-entry test: without a runner a scripted check gets
  // ErrVexaNotEnabled whether or not it is registered, while with a runner but no entry it goes on
  // to "unsupported check type".
  if ((entry && entry->needs_runner) || IsRunnerType(*type)) {
    if (!runner_) return ErrVexaNotEnabled();
  }
  if (!entry) return error_types::Basic("unsupported check type");
  // The features pointer leads into this factory's own copy, or is null when there is none, so it
  // is valid only as long as the factory lives.
  return entry->make(NewProberArgs{
      .ctx = ctx,
      .logger = std::move(logger),
      .check = check,
      .probe_id = probe_id_,
      .features = features_ ? &*features_ : nullptr,
      .runner = runner_,
      .secret_store = secret_store_,
  });
}

std::shared_ptr<ProberFactory> NewProberFactory(std::shared_ptr<vexarunner::Runner> runner, int64_t probe_id,
                                                const feature::Collection* features,
                                                std::shared_ptr<interpolation::SecretProvider> secret_store) {
  // Because of the copy, the caller's collection need not outlive this call; a null pointer leaves
  // the optional empty.
  std::optional<feature::Collection> copy;
  if (features) copy = *features;
  return std::make_shared<RegistryProberFactory>(BuiltinProbers(), std::move(runner), probe_id, std::move(copy),
                                                 std::move(secret_store));
}

}  // namespace prober
