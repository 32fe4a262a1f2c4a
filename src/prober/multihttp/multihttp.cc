/*
 * Turns a check's multi-step settings into a prober and runs it. NewProber does the work that
 * depends on the settings once, in a fixed order: validate, merge the reserved headers into a
 * copy, generate the script. Probe then needs just the secret store before it hands the stored
 * script to scripted::RunScript, so bad settings show up at construction and store or runner
 * trouble at run time.
 */
#include "prober/multihttp/multihttp.h"

#include "engine/prober/client.h"
#include "pb/watchmere/validate.h"
#include "prober/multihttp/script.h"

namespace prober::multihttp {

// Changes settings in place. The lookup below uses the canonical spelling of the entry's header
// name ("x-WM-id" is looked up as "X-Wm-Id"), so the keys of reserved must already be canonical or
// an own header of that name stays.
void AugmentHttpHeaders(watchmere::MultiHttpSettings& settings, const ReservedHeaders& reserved) {
  google::protobuf::RepeatedPtrField<watchmere::HttpHeader> reserved_list;
  for (const auto& [name, values] : reserved) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    auto* h = reserved_list.Add();
    h->set_name(name);
    h->set_value(std::move(joined));
  }
  for (auto& entry : *settings.mutable_entries()) {
    // A fresh copy per entry, because the Swap below gives the list away. The entry's remaining
    // headers are moved in behind it in their old order.
    google::protobuf::RepeatedPtrField<watchmere::HttpHeader> headers = reserved_list;
    for (auto& h : *entry.mutable_request()->mutable_headers()) {
      if (reserved.count(engine::prober::CanonicalHeaderKey(h.name()))) continue;
      *headers.Add() = std::move(h);
    }
    entry.mutable_request()->mutable_headers()->Swap(&headers);
  }
}

Prober::Prober(base::Logger logger, vexarunner::Script script, std::shared_ptr<vexarunner::Runner> runner,
               scripted::SecretsRetriever secrets_retriever)
    : logger_(std::move(logger)),
      processor_(std::move(script), std::move(runner)),
      secrets_retriever_(std::move(secrets_retriever)) {}

ProbeResult Prober::Probe(const base::ContextPtr& ctx, const std::string&, metrics::Registerer& registry,
                          probelog::Logger& logger, const std::string& execution_id) {
  // A store error ends the run before the runner is involved; the default result means no success
  // and no duration.
  auto store = secrets_retriever_(ctx);
  if (!store.Ok()) {
    logger_.Error("running probe", {{"error", store.Error()}});
    return {};
  }
  return scripted::RunScript(processor_, ctx, registry, logger, logger_, *store, execution_id);
}

base::Result<std::unique_ptr<Prober>> NewProber(const model::Check& check, base::Logger logger,
                                                std::shared_ptr<vexarunner::Runner> runner,
                                                const ReservedHeaders& reserved_headers,
                                                std::shared_ptr<interpolation::SecretProvider> provider) {
  // Must come first: protobuf returns a default instance for an unset message, so multihttp()
  // alone would not reveal that the settings are missing.
  if (!check->settings().has_multihttp()) return ErrUnsupportedCheck();
  if (auto err = watchmere::Validate(check->settings().multihttp())) return err;

  // Points at the check's own settings or at the local copy, so the copy has to live until the
  // script is generated. The caller's check is not modified.
  const watchmere::MultiHttpSettings* settings = &check->settings().multihttp();
  watchmere::MultiHttpSettings augmented;
  if (!reserved_headers.empty()) {
    augmented = *settings;
    AugmentHttpHeaders(augmented, reserved_headers);
    settings = &augmented;
  }
  auto text = SettingsToScript(*settings);
  if (!text.Ok()) return text.Error();

  vexarunner::Script script;
  script.script = std::move(*text);
  script.settings.timeout = check->timeout();
  script.check_info = vexarunner::CheckInfoFromWM(check);
  // Multi-step checks always run on the newest runner.
  // GCC 12 misreports this literal assignment as an overlapping copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  script.vexa_channel_manifest = "*";
#pragma GCC diagnostic pop

  logger.Debug("created prober", {{"tenantId", check->tenantid()},
                                  {"checkId", check->id()},
                                  {"target", check->target()},
                                  {"job", check->job()},
                                  {"script", "<redacted>"}});
  // The cast gives null for a null provider and for one that is no secrets::SecretProvider. The
  // logger is still needed here, so it is moved only in the return below.
  auto retriever = scripted::NewCredentialsRetriever(
      std::dynamic_pointer_cast<secrets::SecretProvider>(std::move(provider)), check.GlobalTenantID(), logger);
  return std::make_unique<Prober>(std::move(logger), std::move(script), std::move(runner), std::move(retriever));
}

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  auto p =
      NewProber(args.check, args.logger, args.runner, GetReservedHeaders(args.probe_id, args.check), args.secret_store);
  if (!p.Ok()) return p.Error();
  return NewProberResult{std::move(*p), args.check->target()};
}

}  // namespace prober::multihttp
