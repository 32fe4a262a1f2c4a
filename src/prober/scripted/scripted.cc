/*
 * Builds probers that hand a check's script to the vexa runner. Construction copies script,
 * timeout, check identity and channel manifest into a processor and binds a retriever to the
 * tenant's global id. Each probe then calls the retriever first and runs the processor only if
 * that succeeded, passing the store along. Failures at either step are logged and become an
 * unsuccessful result, so no error value reaches the prober's caller.
 */
#include "prober/scripted/scripted.h"

#include <chrono>

namespace prober::scripted {

SecretsRetriever NewCredentialsRetriever(std::shared_ptr<secrets::SecretProvider> provider, int64_t tenant_id,
                                         base::Logger logger) {
  logger = logger.With({{"tenantId", tenant_id}});
  // The closure owns its provider and logger, so it can outlive the call that made it.
  return [provider = std::move(provider), tenant_id,
          logger = std::move(logger)](const base::ContextPtr& ctx) -> base::Result<vexarunner::SecretStore> {
    logger.Debug("credentials retriever: getting secret credentials");
    if (!provider) {
      logger.Debug("credentials retriever: no secret store configuration");
      return vexarunner::SecretStore{};
    }
    auto store = provider->GetSecretCredentials(ctx, tenant_id);
    if (!store.Ok()) {
      logger.Error("credentials retriever: failed to get secret credentials", {{"error", store.Error()}});
      return store.Error();
    }
    // A successful answer may still hold a null store. That means the tenant has none configured,
    // which is no error: the script runs with an empty store.
    if (!*store) {
      logger.Debug("credentials retriever: no secret store configuration");
      return vexarunner::SecretStore{};
    }
    // The first star unwraps the result and the second the pointer inside it, so both checks above
    // must come first.
    const watchmere::SecretStore& s = **store;
    logger.Debug(
        "credentials retriever: secret store configured",
        {{"secretStoreUrl", s.url()}, {"hasSecretStoreToken", !s.token().empty()}, {"secretStoreExpiry", s.expiry()}});
    return vexarunner::SecretStore{s.url(), s.token()};
  };
}

ProbeResult RunScript(const vexarunner::Processor& processor, const base::ContextPtr& ctx,
                      metrics::Registerer& registry, probelog::Logger& probe_log, const base::Logger& logger,
                      const vexarunner::SecretStore& store, const std::string& execution_id) {
  auto result = processor.Run(ctx, registry, probe_log, logger, store, execution_id);
  // An error here means the run gave no usable outcome, so the result is the default one, without
  // success or duration. A script that merely failed passes this test and keeps its duration.
  if (result.err) {
    logger.Error("running probe", {{"error", result.err}});
    return {};
  }
  ProbeResult out{.success = result.success, .duration_seconds = std::nullopt};
  // No duration from the runner: the caller's own measurement stands.
  if (result.duration.count() != 0) out.duration_seconds = std::chrono::duration<double>(result.duration).count();
  return out;
}

Prober::Prober(Kind kind, base::Logger logger, vexarunner::Script script, std::shared_ptr<vexarunner::Runner> runner,
               SecretsRetriever secrets_retriever)
    : kind_(kind),
      logger_(std::move(logger)),
      processor_(std::move(script), std::move(runner)),
      secrets_retriever_(std::move(secrets_retriever)) {}

std::string Prober::Name() const { return kind_ == Kind::kScripted ? "scripted" : "browser"; }

// The target appears only in the debug line for scripted checks. It is not passed to the
// processor, so changing it does not change what the script does.
ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string& execution_id) {
  // Asked on each run rather than kept from construction. If it fails, the script is not started.
  auto store = secrets_retriever_(ctx);
  if (!store.Ok()) {
    logger_.Error("failed to retrieve secret store", {{"error", store.Error()}});
    return {};
  }
  if (kind_ == Kind::kScripted) {
    logger_.Debug("secret store retrieved for scripted probe", {{"target", target},
                                                                {"secretStoreIsConfigured", store->IsConfigured()},
                                                                {"secretStoreUrl", store->url},
                                                                {"hasSecretStoreToken", !store->token.empty()}});
  }
  return RunScript(processor_, ctx, registry, logger, logger_, *store, execution_id);
}

base::Result<std::unique_ptr<Prober>> NewProber(Kind kind, const model::Check& check, base::Logger logger,
                                                std::shared_ptr<vexarunner::Runner> runner,
                                                std::shared_ptr<interpolation::SecretProvider> provider) {
  const auto& settings = check->settings();
  // The kind selects which settings member must be present; the check's own type is not consulted.
  // A browser prober given scripted settings is therefore refused.
  const bool has_settings = kind == Kind::kScripted ? settings.has_scripted() : settings.has_browser();
  if (!has_settings) return ErrUnsupportedCheck();

  vexarunner::Script script;
  script.script = kind == Kind::kScripted ? settings.scripted().script() : settings.browser().script();
  script.settings.timeout = check->timeout();
  // Must be filled before the channel test, because the warning there logs it.
  script.check_info = vexarunner::CheckInfoFromWM(check);
  if (check->has_channels() && check->channels().has_vexa()) {
    script.vexa_channel_manifest = check->channels().vexa().manifest();
  } else {
    logger.Warn("Channel manifest unexpectedly empty for check. Please select a version for it.",
                {{"checkInfo", script.check_info.LogForm()}});
  }
  // The cast yields null when the provider is null or does not implement the secret store
  // interface, and the retriever treats null as no store. The logger is copied here because the
  // return below still moves it.
  auto retriever = NewCredentialsRetriever(std::dynamic_pointer_cast<secrets::SecretProvider>(std::move(provider)),
                                           check.GlobalTenantID(), logger);
  return std::make_unique<Prober>(kind, std::move(logger), std::move(script), std::move(runner), std::move(retriever));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  auto p = NewProber(Kind::kScripted, args.check, args.logger, args.runner, args.secret_store);
  if (!p.Ok()) return p.Error();
  return NewProberResult{std::move(*p), args.check->target()};
}

}  // namespace prober::scripted
