/*
 * Keeps a probe's session with the API going and the running scrapers in step with the checks the
 * API sends. Run repeats Loop, which registers, opens the change stream, then pings and reads
 * changes side by side until one fails; HandleError decides between another round and the end.
 * Change batches edit known_checks_, and ReconcileCheckWithLock brings scrapers_ into line with
 * that table and the node's ownership answers. mu_ guards both maps, probe_ and retired_; methods
 * ending in WithLock expect the caller to hold it. Stopped scrapers wait in retired_ until
 * ReleaseRetired drops them outside the lock.
 */
#include "checks/updater.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "checks/session/session.h"
#include "error_types/error_types.h"
#include "pb/watchmere/check.h"
#include "pb/watchmere/enums.h"
#include "pb/watchmere/log_forms.h"
#include "pb/watchmere/validate.h"
#include "version/version.h"

namespace checks {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPingInterval = 90s;
constexpr base::Duration kDisconnectPause = 1min;
constexpr base::Duration kReconcileInterval = 1s;
constexpr base::Duration kUsageReportTimeout = 30s;

// A readable name of the error's own type.
std::string ErrorTypeName(const base::Error& err) {
  if (!err) return "<nil>";
  const char* mangled = typeid(*err.Node()).name();
  int status = 0;
  // With a null buffer __cxa_demangle allocates the result with malloc, so it is copied into name
  // before it is freed. On failure the mangled name is used, and free(nullptr) does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string Join(const char* a, const std::string& b) { return std::string(a) + b; }

// Runs fn however the scope is left, which Loop needs for its early returns. Several guards run in
// reverse order of declaration. A copy would run fn a second time.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

}  // namespace

// Registering can fail, which a constructor could not return as an error, so it happens here; on
// failure the new Updater is destroyed and the caller gets just the error.
base::Result<std::unique_ptr<Updater>> Updater::New(UpdaterOptions opts) {
  std::unique_ptr<Updater> u(new Updater(std::move(opts)));
  if (auto err = u->RegisterMetrics()) return base::Wrap("registering metrics", err);
  return u;
}

// Reads opts_ and not opts, which has been moved from. Backoff and node get defaults, so later
// code uses them without a null check; options such as probe_ch, tenant_ch and usage_reporter may
// stay empty and are tested where they are used.
Updater::Updater(UpdaterOptions opts)
    : opts_(std::move(opts)), logger_(opts_.logger), clock_(opts_.clock ? *opts_.clock : base::RealClock()) {
  if (!opts_.backoff) opts_.backoff = base::NewConnectionBackoff();
  if (!opts_.node) opts_.node = std::make_shared<cluster::MonoNode>();
}

// Stops the reconcile loop and waits for it and for a usage report in flight.
Updater::~Updater() { background_.Close(); }

base::Error Updater::RegisterMetrics() {
  auto& m = metrics_;
  m.changes = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                      .subsystem = "updater",
                                      .name = "changes_total",
                                      .help = "Total number of changes processed."},
                                     {"type"});
  m.change_errors = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                            .subsystem = "updater",
                                            .name = "change_errors_total",
                                            .help = "Total number of errors during change processing."},
                                           {"type"});
  m.running_scrapers = metrics::NewGaugeVec({.namespace_ = "wm_agent",
                                             .subsystem = "updater",
                                             .name = "scrapers_total",
                                             .help = "Total number of running scrapers."},
                                            {"type"});
  m.scraper_operations = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                                 .subsystem = "scraper",
                                                 .name = "operations_total",
                                                 .help = "Total number of scrape operations performed by type."},
                                                {"type", "tenantId", "regionId"});
  // CurriedErrorsWithLock fixes type, tenantId and regionId, which leaves "source" open for the
  // scraper.
  m.scraper_errors = metrics::NewCounterVec({.namespace_ = "wm_agent",
                                             .subsystem = "scraper",
                                             .name = "errors_total",
                                             .help = "Total number of scraper errors by type and status."},
                                            {"type", "source", "tenantId", "regionId"});
  m.connection_status = metrics::NewGauge(
      {.namespace_ = "wm_agent", .subsystem = "api_connection", .name = "status", .help = "API connection status."});
  m.info = metrics::NewGaugeVec({.namespace_ = "wm_agent", .name = "info", .help = "Agent information."},
                                {"id", "name", "version", "commit", "buildstamp"});
  m.known_checks = metrics::NewGauge({.namespace_ = "wm_agent",
                                      .subsystem = "updater",
                                      .name = "known_checks",
                                      .help = "Total number of checks known to the agent, owned or not."});
  m.owned_checks = metrics::NewGauge({.namespace_ = "wm_agent",
                                      .subsystem = "updater",
                                      .name = "owned_checks",
                                      .help = "Number of checks the agent owns and is currently running."});
  // The collectors exist even without a registerer, so the rest of the class can update them
  // unconditionally.
  if (!opts_.prom_registerer) return {};
  auto& r = *opts_.prom_registerer;
  for (metrics::CollectorPtr c : std::vector<metrics::CollectorPtr>{
           m.changes, m.change_errors, m.running_scrapers, m.scraper_operations, m.scraper_errors, m.connection_status,
           m.info, m.known_checks, m.owned_checks}) {
    if (auto err = r.Register(c)) return err;
  }
  return {};
}

std::string Updater::ConnectionState() const { return session::ConnectionStateName(opts_.connection_state); }

// ---------------------------------------------------------------------------
// Session.

base::Error Updater::Run(const base::ContextPtr& ctx) {
  opts_.backoff->Reset();
  {
    std::lock_guard<std::mutex> l(background_mu_);
    // Derived from the context of Run and not from a session, so reconciling goes on while the
    // updater reconnects. A repeated Run first cancels the loop that the earlier one started.
    auto [bg, cancel] = base::WithCancel(ctx);
    if (cancel_background_) cancel_background_();
    cancel_background_ = cancel;
    background_.Start(
        "reconcile", [this, bg = bg] { RunReconcileLoop(bg); }, cancel);
  }
  while (true) {
    SessionResult r = Loop(ctx);
    logger_.Info("broke out of loop",
                 {{"error", r.err}, {"was_connected", r.was_connected}, {"connection_state", ConnectionState()}});
    base::Error out;
    // On false HandleError has already done the waiting, so the next session starts at once.
    if (HandleError(ctx, r.was_connected, r.err, &out)) return out;
  }
}

// One session from registration to its end. The flag in the result is false on each return up to
// the runner check and true after it; HandleError uses it to decide whether the backoff may start
// afresh.
Updater::SessionResult Updater::Loop(const base::ContextPtr& ctx) {
  logger_.Info("fetching check configuration from watchmere-api");

  const std::string action = "registering probe with watchmere-api";
  auto reply =
      opts_.conn->RegisterProbe(ctx, session::NewProbeInfo(opts_.supports_protocol_secrets, opts_.is_cluster_enabled));
  if (!reply.Ok()) return {false, Classify(action, reply.Error(), logger_)};
  if (auto err = session::ReplyError(*reply, action, error_types::Fatal(kProbeNotAuthorized))) return {false, err};

  const watchmere::Probe& probe = reply->probe();
  // True only when the probe reports capabilities and both flags are set. With just scripted
  // checks disabled, or without capabilities, the runner is needed and its absence is fatal.
  bool runner_not_needed = probe.has_capabilities() && probe.capabilities().disablescriptedchecks() &&
                           probe.capabilities().disablebrowserchecks();
  if (!runner_not_needed && !opts_.have_vexa_runner) return {false, error_types::Fatal(kVexaRequired)};

  {
    std::lock_guard<std::mutex> l(mu_);
    probe_ = probe;
  }
  // The first session to get this far publishes its probe and closes the channel; later sessions
  // skip this, so nothing is sent after the close.
  std::call_once(probe_once_, [&] {
    if (!opts_.probe_ch) return;
    opts_.probe_ch->TrySend(probe);
    opts_.probe_ch->Close();
  });

  base::Logger logger = logger_.With({{"probe_id", probe.id()}});
  logger.Info("registered probe with watchmere-api", {{"probe_name", probe.name()}});

  metrics_.connection_status->Set(1);
  if (opts_.is_connected) opts_.is_connected(true);
  // From here on each return has to undo the connected state. Declared before the task group and
  // the watch, so it runs after both are gone.
  ScopeExit disconnected{[this] {
    if (opts_.is_connected) opts_.is_connected(false);
    metrics_.connection_status->Set(0);
  }};

  // The id or name may differ from the last registration; without the reset the old label set
  // would stay at 1 beside the new one.
  metrics_.info->Reset();
  metrics_.info
      ->WithLabelValues(
          {std::to_string(probe.id()), probe.name(), version::Short(), version::Commit(), version::Buildstamp()})
      ->Set(1);

  // Session tasks: the first failure ends the session context. The watcher
  // context below it is what a disconnect cancels.
  base::TaskGroup session(ctx);
  auto [watch_ctx, watch_cancel] = base::WithCancel(session.Ctx());
  // Shared ownership, because Disconnect may still hold the record when this session has ended.
  auto watch = std::make_shared<Watch>();
  watch->cancel = watch_cancel;
  {
    std::lock_guard<std::mutex> l(watch_mu_);
    watch_ = watch;
  }
  ScopeExit unwatch{[this, watch] {
    std::lock_guard<std::mutex> l(watch_mu_);
    // Clears the member just when it still holds this session's record.
    if (watch_ == watch) watch_.reset();
  }};

  watchmere::ProbeState state;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Tells the API which checks are already held and in which version. On a new Updater the list
    // is empty; after a reconnect it lets the API answer with a delta, which HandleChangeBatch
    // recognizes by isdeltafirstbatch.
    for (const auto& [key, check] : known_checks_) {
      auto* ref = state.add_checks();
      ref->set_id(key);
      ref->set_lastmodified(check->modified());
    }
  }

  auto stream = opts_.conn->GetChanges(watch_ctx, state);
  if (!stream.Ok()) {
    // Looked at before Classify: the cancel made by Disconnect could otherwise read as our own
    // context ending, which stops Run for good instead of registering again.
    if (watch->fired.load()) return {true, error_types::Transient(kProbeNoLongerRegistered)};
    return {true, Classify("requesting changes from watchmere-api", stream.Error(), logger)};
  }
  std::shared_ptr<watchmere::ChecksGetChangesClient> changes = std::move(*stream);

  base::ContextPtr ping_ctx = watch_ctx;
  session.Go("ping", [this, ping_ctx, logger] { return Ping(ping_ctx, logger); });
  // Gets ctx and not the session's context, because scrapers are started with it and must keep
  // running over a reconnect. The end of the session reaches this task through the stream, which
  // was opened on watch_ctx.
  session.Go("changes", [this, ctx, changes, logger] { return ProcessChanges(ctx, *changes, logger); });

  if (opts_.usage_reporter) {
    // Hangs on ctx, so a report may outlast the session, though its context ends after 30 seconds.
    // The task copies what it uses, as Loop may have returned by then.
    auto [rctx, rcancel] = base::WithTimeout(ctx, kUsageReportTimeout);
    auto reporter = opts_.usage_reporter;
    feature::Collection features = opts_.features;
    base::Logger log = logger;
    background_.Start("usage-report", [rctx = rctx, rcancel = rcancel, reporter, probe, features, log] {
      if (auto err = reporter->ReportProbe(rctx, probe, features)) {
        log.Warn("reporting usage failed", {{"error", err}});
      }
      rcancel();
    });
  }

  base::Error err = session.Wait();
  if (!err) return {true, {}};
  if (watch->fired.load()) return {true, error_types::Transient(kProbeNoLongerRegistered)};
  return {true, Classify("getting changes from watchmere-api", err, logger)};
}

// Ends the current session so that Run pauses for kDisconnectPause and registers again. Between
// sessions there is no watch and the call does nothing.
void Updater::Disconnect() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> l(watch_mu_);
    watch = watch_;
  }
  if (!watch) return;
  // Set before the cancel: Loop reads the flag once the cancelled tasks have returned and must
  // find it true by then.
  watch->fired.store(true);
  watch->cancel();
}

// Sends sequence 0 at once, then 1, 2 and so on at each tick of 90 seconds, each call under its
// own ping_timeout. An error returned here ends the session through the task group. The inner
// lambda brings its several returns to one place for the log line.
base::Error Updater::Ping(const base::ContextPtr& ctx, const base::Logger& logger) {
  base::Error err = [&]() -> base::Error {
    watchmere::PingRequest req;
    req.set_sequence(0);
    watchmere::CallOptions fail_fast;
    // Makes a call fail while the connection is down instead of waiting for it to come back, so a
    // lost API shows up here.
    fail_fast.fail_fast = true;
    auto ping_once = [&] {
      auto [call_ctx, cancel] = base::WithTimeout(ctx, opts_.ping_timeout);
      base::ScopedCancel cancel_guard(cancel);
      return opts_.conn->Ping(call_ctx, req, fail_fast);
    };
    auto pong = ping_once();
    if (!pong.Ok()) {
      auto code = watchmere::RpcCode(pong.Error());
      // An API without Ping is accepted: no error ends just this task, and the session goes on
      // with the changes task. This holds for the first ping; later ones return whatever error
      // they get.
      if (code == grpc::StatusCode::UNIMPLEMENTED) return {};
      if (code) return pong.Error();
      return base::Wrap("sending ping", pong.Error());
    }
    req.set_sequence(req.sequence() + 1);
    base::Ticker ticker(clock_, kPingInterval);
    while (ticker.Next(ctx)) {
      pong = ping_once();
      if (!pong.Ok()) return pong.Error();
      req.set_sequence(req.sequence() + 1);
    }
    return ctx->Err();
  }();
  logger.Warn("health check ping stopped", {{"error", err}});
  return err;
}

// Applies batches one after the other in the order received. Each way out of the loop sets err, so
// the end of this task also ends the session.
base::Error Updater::ProcessChanges(const base::ContextPtr& ctx, watchmere::ChecksGetChangesClient& stream,
                                    const base::Logger& logger) {
  bool first = true;
  base::Error err;
  while (true) {
    if (ctx->Done()) {
      err = ctx->Err();
      break;
    }
    // Checked apart from ctx, which belongs to the whole updater: the stream's context also ends
    // when the ping task fails or Disconnect is called.
    if (auto sctx = stream.Context(); sctx && sctx->Done()) {
      err = sctx->Err();
      break;
    }
    auto batch = stream.Recv();
    if (!batch.Ok()) {
      if (base::Is(batch.Error(), watchmere::EndOfStream())) {
        logger.Warn("no more messages?");
        // Nothing more can arrive on this stream: staying in the session would
        // leave the agent connected yet deaf to changes. Reconnect instead.
        err = error_types::Transient(kChangeStreamEnded);
      } else {
        err = batch.Error();
      }
      break;
    }
    HandleChangeBatch(ctx, *batch, first);
    // Counts per stream, so the first batch after a reconnect may again replace the whole table.
    first = false;
  }
  logger.Warn("processing changes stopped", {{"error", err}});
  return err;
}

// Translates a failed call into the kinds HandleError acts on: transient to reconnect, fatal or
// Canceled to stop.
base::Error Updater::Classify(const std::string& action, const base::Error& err, const base::Logger& logger) {
  using session::Failure;
  const session::Classified c = session::Classify(action, err, logger, session::LogStyle::kEveryFailure);
  switch (c.failure) {
    // A connection that breaks or an API that goes away (UNAVAILABLE, or a
    // CANCELLED that only the API's side caused) may not stop the updater
    // for good.
    case Failure::kCancelledByPeer:
    case Failure::kUnavailable:
      return error_types::Transient(action + ": " + c.message);
    case Failure::kCancelled:
      return base::Canceled();
    case Failure::kTransportClosing:
      return error_types::Transient(kTransportClosing);
    case Failure::kNotAuthorized:
      return error_types::Fatal(kProbeNotAuthorized);
    case Failure::kNotSupported:
      return error_types::Fatal(kAPINotSupported);
    case Failure::kNone:
      return {};
    case Failure::kOther:
      // Has neither kind as a rule and so reaches the last branch of HandleError, a retry after
      // the backoff without a reset.
      return err;
    case Failure::kNoStatus:
      break;
  }
  // Wrapped and not replaced, since errors made by the tasks come through here too:
  // kChangeStreamEnded has no gRPC status, and HandleError must still find its kind in the chain.
  return base::Wrap(action, err);
}

// Returns true when Run is to end with *out as its result, and false, after the wait, when it is
// to start another session. For no error and for a cancel *out stays empty, so Run ends without an
// error.
bool Updater::HandleError(const base::ContextPtr& ctx, bool was_connected, const base::Error& err, base::Error* out) {
  logger_.Debug("handling error in handleError", {{"error", err}, {"error_type", ErrorTypeName(err)}});
  *out = {};
  if (!err) return true;

  // False means ctx ended during the sleep; *out then holds its error and the caller has to return
  // true.
  auto wait = [&](base::Duration d) {
    if (clock_.Sleep(ctx, d)) return true;
    *out = ctx->Err();
    return false;
  };

  // Must precede the general transient branch, which would match as well and use the backoff in
  // place of the fixed minute.
  if (error_types::IsKind<error_types::TransientError>(err, kProbeNoLongerRegistered)) {
    logger_.Warn("unregistered probe in API, sleeping for 1 minute...");
    if (!wait(kDisconnectPause)) return true;
    opts_.backoff->Reset();
    return false;
  }
  if (base::As<error_types::TransientError>(err)) {
    logger_.Warn("transient error, trying to reconnect", {{"error", err}});
    // The wait comes before the reset, so this delay still reflects the failures so far; the reset
    // counts for the next one.
    if (!wait(opts_.backoff->Duration())) return true;
    // A stream that the API ends at once is no sign of a healthy session:
    // restarting the backoff then would register every few seconds.
    if (was_connected && !error_types::IsKind<error_types::TransientError>(err, kChangeStreamEnded)) {
      opts_.backoff->Reset();
    }
    return false;
  }
  if (base::As<error_types::FatalError>(err)) {
    logger_.Error("fatal error, bailing out", {{"error", err}});
    *out = err;
    return true;
  }
  if (base::Is(err, base::Canceled())) {
    logger_.Error("context cancelled, closing updater", {{"error", err}});
    return true;
  }
  logger_.Warn("unhandled error type, treating as transient", {{"error", err}, {"error_type", ErrorTypeName(err)}});
  // The negation joins two opposite meanings: a completed wait is true, yet Run should go on,
  // which is false.
  return !wait(opts_.backoff->Duration());
}

// ---------------------------------------------------------------------------
// Known checks and reconciliation.

void Updater::HandleChangeBatch(const base::ContextPtr& ctx, const watchmere::Changes& changes, bool first_batch) {
  // A full first batch replaces the table, so checks it does not name are stopped. A delta first
  // batch takes the path of the later ones, where checks it does not name keep running.
  if (first_batch && !changes.isdeltafirstbatch()) {
    HandleFirstBatch(ctx, changes);
    ReleaseRetired();
    return;
  }

  for (const auto& tenant : changes.tenants()) {
    if (!opts_.tenant_ch) break;
    if (!opts_.tenant_ch->Send(ctx, tenant)) return;  // the agent is stopping
  }

  for (const auto& change : changes.checks()) {
    logger_.Debug("got check change", {{"check change", watchmere::LogForm(change)}});
    model::Check check;
    if (auto err = check.FromSM(change.check())) {
      logger_.Error("dropping check change", {{"error", err}, {"check_change", watchmere::LogForm(change)}});
      // One change that cannot be converted costs just itself; the rest of the batch is still
      // applied.
      continue;
    }
    base::Error err;
    const char* type = nullptr;
    switch (change.operation()) {
      case watchmere::CHECK_ADD:
        type = "add";
        err = HandleCheckAdd(ctx, check);
        break;
      case watchmere::CHECK_UPDATE:
        type = "update";
        err = HandleCheckUpdate(ctx, check);
        break;
      case watchmere::CHECK_DELETE:
        type = "delete";
        err = HandleCheckDelete(ctx, check);
        break;
      default:
        // Goes on with the next change and does not just leave the switch, so type is never null
        // below.
        continue;
    }
    // The handler has released mu_ by now. ReleaseRetired locks it again, and a std::mutex must
    // not be locked twice by one thread.
    ReleaseRetired();
    if (err) {
      metrics_.change_errors->WithLabelValues({type})->Inc();
      logger_.Error(Join("handling check ", type), {{"error", err}});
    }
  }
}

// Fills a table on the side, swaps it in and reconciles everything under one lock. With checks 1
// and 2 running and a batch of 2 in a new version and 3, a ready node that owns them stops 1,
// restarts 2 and starts 3. A change dropped here counts as absent, so a scraper it had is stopped
// too.
void Updater::HandleFirstBatch(const base::ContextPtr& ctx, const watchmere::Changes& changes) {
  std::lock_guard<std::mutex> l(mu_);
  std::map<int64_t, model::Check> table;
  for (const auto& change : changes.checks()) {
    logger_.Debug("got check change", {{"check change", watchmere::LogForm(change)}});
    if (change.operation() != watchmere::CHECK_ADD) {
      logger_.Warn("unexpected operation, dropping check change",
                   {{"check", watchmere::LogForm(change.check())},
                    {"operation", watchmere::CheckOperation_Name(change.operation())}});
      continue;
    }
    model::Check check;
    if (auto err = check.FromSM(change.check())) {
      logger_.Error("dropping check during add operation",
                    {{"error", err}, {"check_change", watchmere::LogForm(change)}});
      continue;
    }
    metrics_.changes->WithLabelValues({"add"})->Inc();
    if (auto err = watchmere::Validate(check.Api())) {
      metrics_.change_errors->WithLabelValues({"add"})->Inc();
      logger_.Error("adding check failed, dropping check",
                    {{"error", err}, {"check_id", check->id()}, {"region_id", check.RegionId()}});
      continue;
    }
    // The key is read before check is moved away. When an id comes twice, the later change wins.
    int64_t key = check.GlobalID();
    table.insert_or_assign(key, std::move(check));
  }
  known_checks_.swap(table);
  UpdateCheckGaugesWithLock();
  ReconcileAllWithLock(ctx);
}

// Counts the change before validating it, so refused ones are in the total as well; the error
// counter is raised by HandleChangeBatch.
base::Error Updater::HandleCheckAdd(const base::ContextPtr& ctx, const model::Check& check) {
  metrics_.changes->WithLabelValues({"add"})->Inc();
  if (auto err = watchmere::Validate(check.Api())) return base::Wrap("invalid check", err);
  std::lock_guard<std::mutex> l(mu_);
  int64_t key = check.GlobalID();
  // A second add is refused instead of overwriting, and the entry and its scraper stay as they
  // are.
  if (auto it = known_checks_.find(key); it != known_checks_.end()) {
    return base::New("check with id " + std::to_string(key) + " already exists (version " + it->second.ConfigVersion() +
                     ")");
  }
  known_checks_.emplace(key, check);
  UpdateCheckGaugesWithLock();
  return ReconcileCheckWithLock(ctx, key);
}

base::Error Updater::HandleCheckUpdate(const base::ContextPtr& ctx, const model::Check& check) {
  metrics_.changes->WithLabelValues({"update"})->Inc();
  if (auto err = watchmere::Validate(check.Api())) return base::Wrap("invalid check", err);
  std::lock_guard<std::mutex> l(mu_);
  return HandleCheckUpdateWithLock(ctx, check);
}

base::Error Updater::HandleCheckUpdateWithLock(const base::ContextPtr& ctx, const model::Check& check) {
  int64_t key = check.GlobalID();
  // Inserts an unknown key too, so an update without an earlier add still takes effect.
  known_checks_.insert_or_assign(key, check);
  UpdateCheckGaugesWithLock();
  return ReconcileCheckWithLock(ctx, key);
}

// Skips validation, as only the ids of the check are used.
base::Error Updater::HandleCheckDelete(const base::ContextPtr& ctx, const model::Check& check) {
  metrics_.changes->WithLabelValues({"delete"})->Inc();
  std::lock_guard<std::mutex> l(mu_);
  int64_t key = check.GlobalID();
  if (known_checks_.erase(key) == 0) {
    logger_.Warn("delete request for an unknown check", {{"check_id", check->id()}, {"region_id", check.RegionId()}});
    return base::New("check not found");
  }
  UpdateCheckGaugesWithLock();
  // The key has left the table, so reconciling finds nothing that should run and stops the
  // scraper.
  return ReconcileCheckWithLock(ctx, key);
}

// Makes the scraper of one key agree with the table and the ownership: unknown or not owned means
// stopped, owned and missing means started, owned with another ConfigVersion means restarted. When
// all agree it changes nothing, so it can be repeated freely. An error return may leave the key
// without a scraper until a later reconcile.
base::Error Updater::ReconcileCheckWithLock(const base::ContextPtr& ctx, int64_t key) {
  // Until the node is ready nothing starts or stops, not even for a deleted check; a later
  // ReconcileAll catches up.
  if (!opts_.node->Ready()) return {};
  bool should_run = false;
  auto known = known_checks_.find(key);
  if (known != known_checks_.end()) {
    auto owned = opts_.node->IsOwner(key);
    if (!owned.Ok()) {
      // With the owner unknown, a running scraper is left running.
      return base::WrapText("determining ownership of check " + std::to_string(key) + ": " + owned.Error().Text(),
                            owned.Error());
    }
    should_run = *owned;
  }
  auto running = scrapers_.find(key);
  if (should_run) {
    if (running == scrapers_.end()) return AddAndStartScraperWithLock(ctx, known->second);
    if (running->second->ConfigVersion() == known->second.ConfigVersion()) return {};
    // Erases the map entry, so running is no longer a valid iterator after this call and must not
    // be used.
    StopScraperWithLock(key, running->second);
    return AddAndStartScraperWithLock(ctx, known->second);
  }
  if (running != scrapers_.end()) StopScraperWithLock(key, running->second);
  return {};
}

// Gives scrapers of the same type, tenant and region one shared curried vector. The map holds weak
// pointers and so does not keep a vector alive once its users are gone.
base::Result<std::shared_ptr<metrics::CounterVec>> Updater::CurriedErrorsWithLock(const std::string& type,
                                                                                  const std::string& tenant,
                                                                                  const std::string& region) {
  // The separator keeps the parts apart: tenant 1 with region 23 and tenant 12 with region 3 would
  // otherwise both end in "123".
  std::weak_ptr<metrics::CounterVec>& slot = curried_errors_[type + '\xff' + tenant + '\xff' + region];
  if (auto shared = slot.lock()) return shared;
  auto curried = metrics_.scraper_errors->CurryWith({{"type", type}, {"tenantId", tenant}, {"regionId", region}});
  if (!curried.Ok()) return curried.Error();
  slot = *curried;
  // Sweeps expired entries when the map has grown well past its size after the last sweep, which
  // keeps the cost per insert low. With 10 entries left then, the limit is 2 * 10 + 64 = 84 and
  // the 85th entry triggers it. The new slot survives, because curried still owns its vector.
  if (curried_errors_.size() > 2 * curried_errors_swept_ + 64) {
    std::erase_if(curried_errors_, [](const auto& entry) { return entry.second.expired(); });
    curried_errors_swept_ = curried_errors_.size();
  }
  return *curried;
}

base::Error Updater::AddAndStartScraperWithLock(const base::ContextPtr& ctx, const model::Check& check) {
  watchmere::CheckType type = check.Type();
  // Without kVexa these two types are passed over with no error: the check counts as known but not
  // as owned.
  if ((type == watchmere::kCheckTypeScripted || type == watchmere::kCheckTypeMultiHttp) &&
      !opts_.features.IsSet(feature::kVexa)) {
    return {};
  }
  const std::string type_name = watchmere::String(type);
  const std::string tenant = std::to_string(check->tenantid());
  const std::string region = std::to_string(check.RegionId());
  // Metrics come before the factory, so a failure here leaves no scraper to undo.
  auto scrapes = metrics_.scraper_operations->GetMetricWithLabelValues({type_name, tenant, region});
  if (!scrapes.Ok()) return scrapes.Error();
  auto errors = CurriedErrorsWithLock(type_name, tenant, region);
  if (!errors.Ok()) return errors.Error();

  if (!opts_.scraper_factory) return base::New("cannot create new scraper: no scraper factory");
  watchmere::Probe probe = probe_ ? *probe_ : watchmere::Probe();
  auto scraper = opts_.scraper_factory(ctx, check, probe, logger_, ScraperMetrics{*scrapes, *errors});
  if (!scraper.Ok()) return base::Wrap("cannot create new scraper", scraper.Error());

  int64_t key = check.GlobalID();
  // Entered only after the factory has succeeded; after a failure the key is missing from the map,
  // and a later reconcile tries again.
  scrapers_[key] = *scraper;
  UpdateCheckGaugesWithLock();
  (*scraper)->Start(ctx);
  metrics_.running_scrapers->WithLabelValues({type_name})->Inc();
  return {};
}

void Updater::StopScraperWithLock(int64_t key, const std::shared_ptr<Scraper>& scraper) {
  std::shared_ptr<Scraper> keep = scraper;  // the map entry may be the caller's reference
  keep->Stop();
  scrapers_.erase(key);
  UpdateCheckGaugesWithLock();
  metrics_.running_scrapers->WithLabelValues({watchmere::String(keep->CheckType())})->Dec();
  // Parked, not released: dropping the last reference here would run the scraper's destructor with
  // mu_ held.
  retired_.push_back(std::move(keep));
}

// Sets both gauges from the map sizes, so they cannot drift as paired increments could. It has to
// follow each change to either map.
void Updater::UpdateCheckGaugesWithLock() {
  metrics_.known_checks->Set(static_cast<double>(known_checks_.size()));
  metrics_.owned_checks->Set(static_cast<double>(scrapers_.size()));
}

void Updater::ReconcileAll(const base::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ReconcileAllWithLock(ctx);
  }
  // Outside the block above, as it takes mu_ itself.
  ReleaseRetired();
}

// Goes over the known checks first and then over scrapers whose check has left the table. Keys are
// collected beforehand because reconciling erases from scrapers_, which would invalidate a running
// iteration. An error is logged for its key and the others still get their turn.
void Updater::ReconcileAllWithLock(const base::ContextPtr& ctx) {
  auto report = [&](int64_t key, const base::Error& err) {
    if (!err) return;
    auto ids = model::GetLocalAndRegionIDs(key);
    logger_.Error("reconciling check", {{"error", err}, {"check_id", ids.local}, {"region_id", ids.region}});
  };
  std::vector<int64_t> keys;
  keys.reserve(known_checks_.size());
  for (const auto& [key, check] : known_checks_) keys.push_back(key);
  for (int64_t key : keys) report(key, ReconcileCheckWithLock(ctx, key));
  keys.clear();
  for (const auto& [key, scraper] : scrapers_) {
    if (!known_checks_.count(key)) keys.push_back(key);
  }
  for (int64_t key : keys) report(key, ReconcileCheckWithLock(ctx, key));
}

void Updater::ReleaseRetired() {
  // Declared outside the locked block, so the scrapers it takes over are released at the end of
  // the method, when mu_ is free again.
  std::vector<std::shared_ptr<Scraper>> retired;
  {
    std::lock_guard<std::mutex> l(mu_);
    retired.swap(retired_);
  }
}

// Carries no key: the loop goes through all checks, so one pass can serve several requests.
void Updater::RequestReconcile() { reconcile_ch_.TrySend(true); }

void Updater::RunReconcileLoop(const base::ContextPtr& ctx) {
  // Token bucket of rate 1/s and burst 1, full at the start.
  std::optional<base::MonoTime> last;
  while (true) {
    if (!reconcile_ch_.Recv(ctx)) return;
    // The first request runs at once. After a pass that began at 10.0 s, a request at 10.3 s waits
    // until 11.0 s, and one at 12.0 s does not wait.
    if (last &&
        !clock_.SleepUntil(ctx, *last + std::chrono::duration_cast<base::MonoTime::duration>(kReconcileInterval))) {
      return;
    }
    // Taken before the pass, so the interval runs from start to start and a slow pass is not
    // followed by a further full second.
    last = clock_.Mono();
    ReconcileAll(ctx);
  }
}

size_t Updater::KnownChecks() const {
  std::lock_guard<std::mutex> l(mu_);
  return known_checks_.size();
}

// Stopped scrapers that still wait in retired_ are not counted.
size_t Updater::RunningScrapers() const {
  std::lock_guard<std::mutex> l(mu_);
  return scrapers_.size();
}

}  // namespace checks
