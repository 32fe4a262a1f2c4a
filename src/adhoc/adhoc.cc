/*
 * Holds a session with the AdHocChecks service, runs the requests it streams and publishes their
 * results as JSON lines. Handler::Run repeats Loop, which registers the probe, opens the stream
 * and reads requests from it; the error Loop returns decides whether Run stops, reconnects at once
 * or waits first. A valid request becomes a Runner, started as a task in runs_ so that a slow
 * check does not hold up the stream. Registration comes first because the probe name it stores,
 * guarded by probe_mu_, labels the results. The Runner collects the prober's metrics and log
 * records and builds the line from them.
 */
#include "adhoc/adhoc.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "checks/session/session.h"
#include "metrics/model.h"
#include "model/check.h"
#include "pb/watchmere/check.h"
#include "pb/watchmere/enums.h"
#include "pb/watchmere/log_forms.h"

namespace adhoc {
namespace {

using namespace std::chrono_literals;

// Extra time on top of the request's timeout for scripted, multi-HTTP and browser checks; New also
// exports it as a gauge, in seconds.
constexpr base::Duration kVexaGrace = 20s;
constexpr base::Duration kDefaultBackoff = 60s;

base::Error MakeError(const char* text) { return base::Make<Error>(text); }

// Writes the gathered metrics as a JSON array. Optional parts that are not set, and empty label,
// quantile or bucket lists, are left out instead of being written as null or []; an empty families
// list still gives [].
void WriteFamilies(base::JsonWriter& w, const std::vector<metrics::model::MetricFamily>& families) {
  w.BeginArray();
  for (const auto& f : families) {
    w.BeginObject();
    // The type goes out as the enum's number, not its name, so renumbering the enum would change
    // the output.
    w.Member("name", f.name).Member("help", f.help).Member("type", static_cast<int>(f.type));
    w.Key("metric").BeginArray();
    for (const auto& m : f.metrics) {
      w.BeginObject();
      if (!m.labels.empty()) {
        w.Key("label").BeginArray();
        for (const auto& l : m.labels) w.BeginObject().Member("name", l.name).Member("value", l.value).EndObject();
        w.EndArray();
      }
      if (m.gauge) w.Key("gauge").BeginObject().Member("value", *m.gauge).EndObject();
      if (m.counter) w.Key("counter").BeginObject().Member("value", *m.counter).EndObject();
      if (m.summary) {
        w.Key("summary").BeginObject();
        w.Key("sample_count").Uint(m.summary->sample_count).Member("sample_sum", m.summary->sample_sum);
        if (!m.summary->quantiles.empty()) {
          w.Key("quantile").BeginArray();
          for (const auto& q : m.summary->quantiles) {
            w.BeginObject().Member("quantile", q.quantile).Member("value", q.value).EndObject();
          }
          w.EndArray();
        }
        w.EndObject();
      }
      if (m.untyped) w.Key("untyped").BeginObject().Member("value", *m.untyped).EndObject();
      if (m.histogram) {
        w.Key("histogram").BeginObject();
        w.Key("sample_count").Uint(m.histogram->sample_count).Member("sample_sum", m.histogram->sample_sum);
        if (!m.histogram->buckets.empty()) {
          w.Key("bucket").BeginArray();
          for (const auto& b : m.histogram->buckets) {
            // Bucket counts are cumulative as gathered: with 2 observations up to 0.1 and 3 more
            // up to 0.5, the second bucket holds 5.
            w.BeginObject().Key("cumulative_count").Uint(b.cumulative_count).Member("upper_bound", b.upper_bound);
            w.EndObject();
          }
          w.EndArray();
        }
        w.EndObject();
      }
      if (m.timestamp_ms) w.Key("timestamp_ms").Int(*m.timestamp_ms);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

bool IsError(const base::Error& err, std::string_view text) { return error_types::IsKind<Error>(err, text); }

// ---------------------------------------------------------------------------
// Log collector and result line.

base::Error JsonLogger::Log(const std::vector<std::string>& keyvals) {
  // An odd count leaves a key without a value, so the whole record is refused and nothing is
  // stored. An empty list passes and adds an empty record.
  if (keyvals.size() % 2 != 0) {
    return base::New("expected even number of keyvals, got " + std::to_string(keyvals.size()));
  }
  std::map<std::string, std::string> record;
  for (size_t i = 0; i + 1 < keyvals.size(); i += 2) record[keyvals[i]] = keyvals[i + 1];
  // The record is complete before the lock is taken, so the mutex covers only the append.
  std::lock_guard<std::mutex> l(mu_);
  entries_.push_back(std::move(record));
  return {};
}

std::vector<std::map<std::string, std::string>> JsonLogger::Entries() const {
  // Returns a copy made under the lock, so the caller can walk it while a prober thread may still
  // be logging.
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

std::string ResultLine(const std::string& gather_error, const std::string& id, const std::string& target,
                       const std::string& probe, const std::string& check_name,
                       const std::vector<std::map<std::string, std::string>>& logs,
                       const std::vector<metrics::model::MetricFamily>& families) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Member("level", "warn");
  // Left out on success, so the presence of "error" tells a reader that gathering the metrics
  // failed.
  if (!gather_error.empty()) w.Member("error", gather_error);
  w.Member("id", id).Member("target", target).Member("probe", probe).Member("check_name", check_name);
  w.Key("logs");
  // No records gives null and not []; readers of the line have to accept both null and an array
  // here.
  if (logs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& record : logs) {
      w.BeginObject();
      // The record is a std::map, so its members come out sorted by key and not in the order they
      // were logged.
      for (const auto& [k, v] : record) w.Member(k, v);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("timeseries");
  WriteFamilies(w, families);
  w.Member("msg", "ad-hoc check done");
  w.EndObject();
  out.push_back('\n');
  return out;
}

varn::Stream ResultStream(const std::string& probe, base::TimePoint start, const std::string& line,
                          const std::string& execution_id) {
  varn::Stream s;
  // The probe name is quoted because it becomes part of a label expression, where a bare quote
  // character in the name would break the syntax.
  s.set_labels("{probe=" + base::Quote(probe) + ",source=\"watchmere\",type=\"adhoc\"}");
  auto* e = s.add_entries();
  varn::SetTimestamp(e, start);
  e->set_line(line);
  // The execution id differs from run to run, so it is attached to the entry and kept out of the
  // labels, which stay the same for all runs of one probe.
  auto* md = e->add_structuredmetadata();
  md->set_name("execution_id");
  md->set_value(execution_id);
  return s;
}

// ---------------------------------------------------------------------------
// One run.

void Runner::Run(const base::ContextPtr& ctx, int64_t tenant, pusher::Publisher& publisher, base::Clock& clock) {
  logger_.Info("running ad-hoc check");

  JsonLogger logs;
  // Registry and log collector belong to this one run, so concurrent runs cannot mix their metrics
  // or records.
  metrics::Registry registry;
  auto success = metrics::NewGauge({.name = "probe_success", .help = "whether the check was successful"});
  auto duration = metrics::NewGauge({.name = "probe_duration_seconds", .help = "duration of the check in seconds"});
  registry.MustRegister(success, duration);

  const std::string execution_id = base::NewUUIDv4();
  const base::TimePoint start = clock.Now();  // the result line's stamp
  // The elapsed time comes from the monotonic clock, since the wall clock used for the stamp can
  // be set back or forward during the run.
  const base::MonoTime mono_start = clock.Mono();
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::ScopedCancel cancel_guard(cancel);

  const prober::ProbeResult result = prober_->Probe(run_ctx, target_, registry, logs, execution_id);
  success->Set(result.success ? 1 : 0);
  // A duration reported by the prober wins. Otherwise the time around Probe is used, cut to whole
  // microseconds: 1.2345678 s becomes 1234567 and is set as 1.234567.
  if (result.duration_seconds) {
    duration->Set(*result.duration_seconds);
  } else {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.Mono() - mono_start).count();
    duration->Set(static_cast<double>(micros) / 1e6);
  }

  std::vector<metrics::model::MetricFamily> families;
  // Gathering has to follow the two Set calls above, or the line would carry unset gauges. An
  // error here does not stop the run: its text goes into the line beside whatever families were
  // gathered.
  base::Error gather_err = registry.Gather(&families);

  const std::string check_name = prober_->Name();
  std::string line = ResultLine(gather_err.Text(), id_, target_, probe_, check_name, logs.Entries(), families);
  logger_.Debug("ad-hoc check done", {{"id", id_}, {"target", target_}, {"probe", probe_}, {"check_name", check_name}});

  std::vector<varn::Stream> streams;
  streams.push_back(ResultStream(probe_, start, line, execution_id));
  publisher.Publish(std::make_shared<AdhocData>(tenant, std::move(streams)));
  logger_.Debug("ad-hoc result sent to publisher",
                {{"id", id_}, {"target", target_}, {"probe", probe_}, {"check_name", check_name}});
}

// ---------------------------------------------------------------------------
// Handler.

base::Result<std::unique_ptr<Handler>> Handler::New(HandlerOpts opts) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Handler> h(new Handler(std::move(opts)));
  h->ops_total_ = metrics::NewCounterVec(
      {.namespace_ = "wm", .subsystem = "adhoc", .name = "ops_total", .help = "Total number of adhoc operations"},
      {"type"});
  h->vexa_grace_ = metrics::NewGauge({.namespace_ = "wm",
                                      .subsystem = "adhoc",
                                      .name = "vexa_grace_time_seconds",
                                      .help = "Grace time added to ad-hoc vexa check timeouts"});
  h->vexa_grace_->Set(std::chrono::duration<double>(kVexaGrace).count());
  // Without a registerer the metrics still exist and are updated, so the rest of the handler needs
  // no null checks for them.
  if (h->opts_.prom_registerer) {
    if (auto err = h->opts_.prom_registerer->Register(h->ops_total_)) return err;
    if (auto err = h->opts_.prom_registerer->Register(h->vexa_grace_)) return err;
  }
  return h;
}

// The initialisers read opts_ and not the moved-from parameter, which relies on opts_ being
// declared before logger_ and clock_ in the class. clock_ is a reference, so a clock passed in
// must outlive the handler.
Handler::Handler(HandlerOpts opts)
    : opts_(std::move(opts)), logger_(opts_.logger), clock_(opts_.clock ? *opts_.clock : base::RealClock()) {
  if (!opts_.prober_factory) {
    opts_.prober_factory = prober::NewProberFactory(opts_.vexa_runner, 0, &opts_.features, opts_.secret_provider);
  }
  if (!opts_.runner_factory) {
    // Captures this, which holds because the handler can be neither copied nor moved.
    opts_.runner_factory = [this](const base::ContextPtr& ctx, const watchmere::AdHocRequest& req) {
      return DefaultRunnerFactory(ctx, req);
    };
  }
  if (!opts_.grpc_adhoc_checks_client_factory) {
    // The lambda shares ownership of the connection. A null one is no failure at construction: it
    // surfaces as an error in Loop, and Run then retries after the backoff.
    auto conn = opts_.conn;
    opts_.grpc_adhoc_checks_client_factory = [conn]() -> base::Result<std::shared_ptr<watchmere::AdHocChecksClient>> {
      if (!conn) return base::New("unexpected type of connection: <nil>");
      return conn;
    };
  }
  if (!opts_.backoff) opts_.backoff = std::make_shared<base::ConstantBackoff>(kDefaultBackoff);
}

// Closing in the destructor's body ends the runs while all members still exist.
Handler::~Handler() { runs_.Close(); }

std::string Handler::ConnectionState() const { return checks::session::ConnectionStateName(opts_.connection_state); }

// Repeats sessions until one ends without error, the context is cancelled or the API refuses the
// probe for good. The order of the tests matters, as the last branch takes whatever the earlier
// ones did not.
base::Error Handler::Run(const base::ContextPtr& ctx) {
  while (true) {
    base::Error err = Loop(ctx);
    if (!err) return {};
    if (IsError(err, kProbeNotAuthorized) || IsError(err, kAPINotSupported)) {
      logger_.Error("cannot connect, bailing out", {{"error", err}, {"connection_state", ConnectionState()}});
      return err;
    }
    if (IsError(err, kTransportClosing)) {
      logger_.Warn("the other end closed the connection, trying to reconnect",
                   {{"error", err}, {"connection_state", ConnectionState()}});
      // Reconnects without sleeping; the reset makes a later failure start from the first backoff
      // step again.
      opts_.backoff->Reset();
      continue;
    }
    if (IsError(err, kConnectionIdleTimeout)) {
      logger_.Info("connection idle timeout, reconnecting", {{"connection_state", ConnectionState()}});
      // Reset comes before Duration, so this wait is the first backoff step however many failures
      // came before; with the default backoff it is 60 s.
      opts_.backoff->Reset();
      if (!clock_.Sleep(ctx, opts_.backoff->Duration())) return ctx->Err();
      continue;
    }
    // Cancellation counts as a normal end, so the caller gets no error. A context that ends during
    // one of the sleeps is instead returned as its own error.
    if (base::Is(err, base::Canceled())) {
      logger_.Error("context cancelled, closing updater", {{"error", err}, {"connection_state", ConnectionState()}});
      return {};
    }
    logger_.Warn("handling check changes", {{"error", err}, {"connection_state", ConnectionState()}});
    // No reset here, so a backoff that grows keeps growing over repeated failures.
    if (!clock_.Sleep(ctx, opts_.backoff->Duration())) return ctx->Err();
  }
}

// One session from client to end of stream. Nothing is carried over from the last session, so a
// reconnect registers the probe afresh.
base::Error Handler::Loop(const base::ContextPtr& ctx) {
  logger_.Info("fetching ad-hoc checks from watchmere-api");
  auto client = opts_.grpc_adhoc_checks_client_factory();
  if (!client.Ok()) return base::Wrap("cannot create adhoc checks client", client.Error());

  const std::string action = "registering ad-hoc probe with watchmere-api";
  auto reply = (*client)->RegisterProbe(
      ctx, checks::session::NewProbeInfo(opts_.supports_protocol_secrets, opts_.is_cluster_enabled));
  if (!reply.Ok()) return Classify(action, reply.Error());
  // A call that went through can still carry a refusal in its reply, so the reply is checked apart
  // from the call's error.
  if (auto err = checks::session::ReplyError(*reply, action, MakeError(kProbeNotAuthorized))) return err;
  {
    // Runs are built from this probe's name in DefaultRunnerFactory, which takes the same mutex.
    std::lock_guard<std::mutex> l(probe_mu_);
    probe_ = reply->probe();
  }
  logger_.Info("registered ad-hoc probe with watchmere-api",
               {{"probe id", reply->probe().id()}, {"probe name", reply->probe().name()}});

  auto stream = (*client)->GetAdHocChecks(ctx, watchmere::Void());
  if (!stream.Ok()) return Classify("requesting ad-hoc checks from watchmere-api", stream.Error());
  return ProcessAdHocChecks(ctx, **stream);
}

// Maps a failed call to the errors Run branches on: transport closing reconnects at once,
// unavailable becomes the idle timeout and waits, and the two refusals stop Run.
base::Error Handler::Classify(const std::string& action, const base::Error& err) {
  using checks::session::Failure;
  const auto c = checks::session::Classify(action, err, logger_, checks::session::LogStyle::kRefusalsOnly);
  switch (c.failure) {
    // An API killed or restarted with a call in flight is no reason to stop
    // for good; a new session starts at once.
    case Failure::kCancelledByPeer:
    case Failure::kTransportClosing:
      return MakeError(kTransportClosing);
    case Failure::kCancelled:
      return base::Canceled();
    case Failure::kUnavailable:
      return MakeError(kConnectionIdleTimeout);
    case Failure::kNotAuthorized:
      return MakeError(kProbeNotAuthorized);
    case Failure::kNotSupported:
      return MakeError(kAPINotSupported);
    case Failure::kNone:
      return {};
    case Failure::kOther:
      return err;
    case Failure::kNoStatus:
      break;
  }
  return base::Wrap(action, err);
}

base::Error Handler::ProcessAdHocChecks(const base::ContextPtr& ctx,
                                        watchmere::AdHocChecksGetAdHocChecksClient& stream) {
  while (true) {
    // Tested before each receive. The handler's own context ending is returned as an error, while
    // the stream's context ending counts as a normal end, which also ends Run.
    if (ctx->Done()) return ctx->Err();
    if (auto sctx = stream.Context(); sctx && sctx->Done()) return {};
    auto req = stream.Recv();
    if (!req.Ok()) {
      if (base::Is(req.Error(), watchmere::EndOfStream())) {
        logger_.Warn("no more messages?");
        return {};
      }
      logger_.Error("receiving ad-hoc check", {{"error", req.Error()}});
      return req.Error();
    }
    // A bad request is logged and dropped; the session goes on with the next one.
    if (auto err = HandleAdHocCheck(ctx, *req)) {
      logger_.Error("handling ad-hoc check", {{"error", err}, {"request", watchmere::LogForm(*req)}});
    }
  }
}

base::Error Handler::HandleAdHocCheck(const base::ContextPtr& ctx, const watchmere::AdHocRequest& req) {
  logger_.Debug("got ad-hoc check request", {{"request", watchmere::LogForm(req)}});
  // Without a settings member there is no type to count or run.
  auto type = watchmere::CheckTypeOf(req.adhoccheck().settings());
  if (!type) return MakeError(kInvalidAdHocRequest);
  // Counted before the runner is built, so a request whose prober cannot be made is counted too.
  ops_total_->WithLabelValues({watchmere::String(*type)})->Inc();

  auto run = opts_.runner_factory(ctx, req);
  if (!run.Ok()) return run.Error();
  StartRun(ctx, *run, req.adhoccheck().tenantid());

  // The run has already been started, so it does not wait for the tenant to be passed on.
  if (req.has_tenant() && opts_.tenant_ch) opts_.tenant_ch->Send(ctx, req.tenant());
  return {};
}

base::Result<std::shared_ptr<Runner>> Handler::DefaultRunnerFactory(const base::ContextPtr& ctx,
                                                                    const watchmere::AdHocRequest& req) {
  const watchmere::AdHocCheck& ac = req.adhoccheck();
  // Reading tenantid through ac is fine without the member, as protobuf then returns a default
  // instance; tenant 0 is refused because the result would have no owner.
  if (!req.has_adhoccheck() || ac.tenantid() == 0) return MakeError(kInvalidAdHocRequest);
  auto type = watchmere::CheckTypeOf(ac.settings());
  // Tested again here because this factory can be called directly, without HandleAdHocCheck.
  if (!type) return MakeError(kInvalidAdHocRequest);

  model::Check check;
  // The request is dressed as an ordinary check so that the common prober factory can be used. Its
  // timeout is copied as received, without the clamp or grace applied below.
  watchmere::Check& c = check.MutableApi();
  c.set_id(0);
  c.set_tenantid(ac.tenantid());
  c.set_timeout(ac.timeout());
  c.set_enabled(true);
  *c.mutable_settings() = ac.settings();
  c.set_target(ac.target());
  if (ac.has_channels()) *c.mutable_channels() = ac.channels();

  auto made = opts_.prober_factory->New(ctx, logger_, check);
  if (!made.Ok()) return made.Error();

  // Ad-hoc checks are not validated: the timeout is held within +-100 years
  // so that neither the conversion to nanoseconds nor the deadline overflows.
  constexpr int64_t kLimitMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  // The limit is 3153600000000 ms, about 3.15e18 ns against an int64_t maximum of about 9.22e18,
  // which leaves room for the grace. A timeout of 5000 gives 5 s, or 25 s for a scripted check.
  base::Duration timeout = std::chrono::milliseconds(std::clamp(ac.timeout(), -kLimitMs, kLimitMs));
  if (*type == watchmere::kCheckTypeScripted || *type == watchmere::kCheckTypeMultiHttp ||
      *type == watchmere::kCheckTypeBrowser) {
    timeout += kVexaGrace;
  }
  std::string probe_name;
  {
    std::lock_guard<std::mutex> l(probe_mu_);
    // Copied now, so a later registration does not change the label of a run already made.
    probe_name = probe_.name();
  }
  // The target is the one the prober factory returned, which need not equal the request's.
  return std::make_shared<Runner>(logger_, std::move(made->prober), ac.id(), made->target, probe_name, timeout);
}

void Handler::StartRun(const base::ContextPtr& ctx, std::shared_ptr<Runner> r, int64_t tenant) {
  // cancel goes both to the task, which calls it when done to release the context, and to runs_,
  // which can stop the run early. The lambda names both again in its captures because C++17 does
  // not allow structured bindings to be captured directly.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // The task holds its own reference to the publisher, but only a plain pointer to the clock,
  // which must therefore outlast the run.
  auto publisher = opts_.publisher;
  base::Clock* clock = &clock_;
  runs_.Start(
      "adhoc-run",
      [r, run_ctx = run_ctx, cancel = cancel, tenant, publisher, clock] {
        // Without a publisher the prober is not run at all, though the request has been counted.
        if (publisher) r->Run(run_ctx, tenant, *publisher, *clock);
        cancel();
      },
      cancel);
}

}  // namespace adhoc
