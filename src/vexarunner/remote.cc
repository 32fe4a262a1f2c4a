/*
 * Sends a script to a remote runner over HTTP and sorts each answer into a result, a final error
 * or an error worth another try. Run loops around Request, which encodes the call, sends it and
 * decodes the reply; the verdict travels between them as ErrRetryable joined into the error.
 * Versions starts a background task that fetches the version list at each tick and offers it on a
 * channel. Copies of a runner share the metrics, the clock and the set of polling tasks.
 */
#include "vexarunner/remote.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/backoff.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "http/curl.h"

namespace vexarunner {

using namespace std::chrono_literals;

// Built on first use and returned by reference, so the code that wraps this error and the code
// that tests for it with base::Is use the same object.
const base::Error& ErrUnexpectedStatus() {
  static const base::Error kE = base::New("unexpected status code");
  return kE;
}

const base::Error& ErrRetryable() {
  static const base::Error kE = base::New("retryable");
  return kE;
}

std::shared_ptr<HTTPMetrics> NewHTTPMetrics(metrics::Registerer& registerer, base::Duration grace_time) {
  auto m = std::make_shared<HTTPMetrics>();
  m->requests = metrics::NewCounterVec(
      {.namespace_ = "wm_agent",
       .subsystem = "vexarunner",
       .name = "requests_total",
       .help = "Total number of requests made to remote vexa runners, which may be more than one per run. The "
               "'success' label is 1 if this single request succeeded, 0 otherwise. The 'retriable' label is 1 if "
               "the request failed with a retriable error, 0 otherwise. Successful requests do not have the "
               "'retriable' label."},
      {"success", "retriable"});
  m->requests_per_run = metrics::NewHistogramVec(
      {.namespace_ = "wm_agent",
       .subsystem = "vexarunner",
       .name = "requests_per_run",
       .help = "Number of requests attempted per run operation. The 'success' label is 1 if one ultimately "
               "succeeded potentially including retries, 0 otherwise.",
       .buckets = {1, 2, 3, 4, 5, 10, 20, 50}},
      {"success"});
  m->grace_time = metrics::NewGauge({.namespace_ = "wm_agent",
                                     .subsystem = "vexarunner",
                                     .name = "grace_time_seconds",
                                     .help = "Grace time added to remote vexa runner request timeouts"});
  registerer.MustRegister(m->requests, m->requests_per_run, m->grace_time);
  // Converted to floating-point seconds, so 1500 ms would show as 1.5 and the default grace time
  // as 20.
  m->grace_time->Set(std::chrono::duration<double>(grace_time).count());
  return m;
}

std::string TrimRunSuffix(const std::string& address) {
  http::InitCurlOnce();
  // The handle is freed on every return path by the deleter; the strings curl_url_get hands out
  // are separate allocations and need their own curl_free.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // The flag admits schemes libcurl cannot transfer. An address with no scheme at all still fails
  // to parse here and goes back unchanged.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return address;
  }
  char* raw = nullptr;
  std::string path;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw) {
    path = raw;
    curl_free(raw);
  }
  // The two tests run one after the other, so "/run/run/" first becomes "/run" and then an empty
  // path. The slash in the suffix matters: "/api/runner" and "/api/dryrun" are left alone.
  if (path.ends_with("/run/")) path.resize(path.size() - 5);
  if (path.ends_with("/run")) path.resize(path.size() - 4);
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return address;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw) return address;
  std::string out = raw;
  curl_free(raw);
  return out;
}

// Members appear in the order of the calls below. The script goes in as base64, so its quotes,
// markup and non-text bytes need no JSON escaping. The url and token members are written even when
// they are empty.
std::string EncodeRunRequest(const Script& script, const SecretStore& secret_store, base::TimePoint not_after,
                             const std::string& execution_id) {
  std::string out;
  base::JsonWriter w(&out, /*escape_html=*/true);
  w.BeginObject().Member("script", base::Base64Encode(script.script));
  w.Key("settings").BeginObject().Member("timeout", script.settings.timeout).EndObject();
  w.Key("check");
  script.check_info.WriteJson(w);
  w.Member("vexaChannelManifest", script.vexa_channel_manifest)
      .Member("url", secret_store.url)
      .Member("token", secret_store.token)
      .Member("notAfter", base::FormatRFC3339Nano(not_after))
      .Member("executionId", execution_id)
      .EndObject();
  return out;
}

namespace {

// A text member; absent and null read as empty.
base::Error ReadText(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // Success without touching *out: the caller's initial value stands for a missing member.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::New(fmt::format("\"{}\" is not a string but {}", key, it->type_name()));
  *out = it->get<std::string>();
  return {};
}

// Reads the text first and then decodes it, so a wrong JSON type and bad base64 both come back as
// errors that name the member. *out is written only once decoding has succeeded.
base::Error ReadBytes(const nlohmann::json& obj, const char* key, std::string* out) {
  std::string text;
  if (auto err = ReadText(obj, key, &text)) return err;
  auto decoded = base::Base64Decode(text);
  if (!decoded.Ok()) return base::Wrap(fmt::format("\"{}\"", key), decoded.Error());
  *out = std::move(*decoded);
  return {};
}

}  // namespace

base::Result<RunResponse> DecodeRunResponse(std::string_view body) {
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // anything else is asked of j.
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON");
  // Needed because find() on a non-object just returns end(): without this test "[]" would pass as
  // a reply with every member missing.
  if (!j.is_object()) return base::New(fmt::format("expected an object, got {}", j.type_name()));
  RunResponse r;
  if (auto err = ReadText(j, "error", &r.error)) return err;
  if (auto err = ReadText(j, "errorCode", &r.error_code)) return err;
  if (auto err = ReadBytes(j, "metrics", &r.metrics)) return err;
  if (auto err = ReadBytes(j, "logs", &r.logs)) return err;
  return r;
}

base::Result<std::vector<std::string>> DecodeVersionsResponse(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON");
  if (!j.is_object()) return base::New(fmt::format("expected an object, got {}", j.type_name()));
  std::vector<std::string> out;
  auto it = j.find("versions");
  // A missing or null list is a valid answer meaning no versions, unlike a list of the wrong type.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::New("\"versions\" is not an array");
  for (const auto& v : *it) {
    // A null entry still takes a place in the result, as does an object without "version": [null,
    // {"version":"1.0.0"}] gives an empty string and then "1.0.0".
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_object()) return base::New("an entry of \"versions\" is not an object");
    std::string version;
    if (auto err = ReadText(v, "version", &version)) return err;
    out.push_back(std::move(version));
  }
  return out;
}

// clock_ is bound from opts_, so opts_ must stay declared before it in the class. The defaults for
// client and random are stored back into opts_, where copies of the runner and the polling tasks
// pick them up.
HttpRunner::HttpRunner(HttpRunnerOpts opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      pollers_(std::make_shared<base::TaskSet>()) {
  if (!opts_.client) opts_.client = http::DefaultClient();
  if (!opts_.random) opts_.random = base::UniformRandom;
}

std::shared_ptr<Runner> HttpRunner::WithLogger(base::Logger logger) const {
  // The copy shares pollers_ with this runner, so tasks started through either one belong to the
  // same set. Tasks already running hold their own options and keep the old logger.
  auto copy = std::make_shared<HttpRunner>(*this);
  copy->opts_.logger = std::move(logger);
  return copy;
}

// Repeats Request until it gives a result, a final error, or the context ends. Each attempt counts
// once in requests, and the whole call counts once in requests_per_run, on whichever path it
// leaves.
base::Result<RunResponse> HttpRunner::Run(const base::ContextPtr& parent, const Script& script,
                                          const SecretStore& secret_store, const std::string& execution_id) {
  const auto& log = opts_.logger;
  if (script.vexa_channel_manifest.empty() || script.vexa_channel_manifest == "*") {
    log.Debug("Check does not define a channel, latest vexa version will be used and it may change without warning");
  }
  const base::Duration timeout = std::chrono::milliseconds(script.settings.timeout);
  base::ContextPtr ctx = parent;
  std::function<void()> cancel;
  if (auto deadline = parent->Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*deadline - clock_.Mono());
    // Only logs; the run goes ahead. With a timeout of 1000 ms, having 1.5 s left triggers the
    // message.
    if (left < 2 * timeout) {
      log.Debug("time until next execution is too close to script timeout, there might not be room for retries",
                {{"timeUntilNext", base::FormatDuration(left)}, {"timeout", base::FormatDuration(timeout)}});
    }
  } else {
    log.Error(
        "vexa runner does not have a deadline for all retries. This is a bug. Defaulting to twice the timeout to "
        "avoid retrying forever",
        {{"allRetriesTimeout", base::FormatDuration(2 * timeout)}});
    // Without a bound here, a service that keeps answering 503 would hold the loop for as long as
    // the parent lives. A timeout of 500 ms gives 1 s for all attempts and waits together.
    std::tie(ctx, cancel) = base::WithTimeout(parent, 2 * timeout);
  }
  // cancel is still an empty function when the parent brought its own deadline, since no context
  // was made here in that case.
  base::ScopedCancel scoped(cancel);

  // Unlike client and random, metrics gets no default in the constructor, so it must be set before
  // Run is called.
  auto& m = *opts_.metrics;
  base::Duration backoff = opts_.backoff;
  int attempts = 0;
  for (;;) {
    const auto start = clock_.Mono();
    auto resp = Request(ctx, script, secret_store, execution_id);
    ++attempts;
    if (resp.Ok()) {
      log.Debug("script result", {{"metrics", resp->metrics}, {"logs", resp->logs}});
      // Success means that a readable reply arrived. A script that failed, with its error inside
      // the reply, is counted here too.
      m.requests->WithLabelValues({"1", ""})->Inc();
      m.requests_per_run->WithLabelValues({"1"})->Observe(attempts);
      return resp;
    }
    base::Error err = resp.Error();
    if (!base::Is(err, ErrRetryable())) {
      log.Error("non-retryable error running vexa", {{"error", err}});
      m.requests->WithLabelValues({"0", "0"})->Inc();
      m.requests_per_run->WithLabelValues({"0"})->Observe(attempts);
      return err;
    }
    m.requests->WithLabelValues({"0", "1"})->Inc();
    // The backoff is measured from the start of the attempt, so the time spent on the request is
    // taken off: with 10 s and a request of 4 s the wait is 6 s, and after a 12 s request it is
    // zero.
    base::Duration wait = backoff - std::chrono::duration_cast<base::Duration>(clock_.Mono() - start);
    if (wait < base::Duration::zero()) wait = base::Duration::zero();
    log.Warn("retrying retryable error", {{"error", err}, {"after", base::FormatDuration(wait)}});
    // A context that has ended stops the loop before any sleep, and one that ends during the sleep
    // cuts it short. The returned error joins the last attempt's error with the context's, so
    // callers can match either.
    if (ctx->Done() || !clock_.Sleep(ctx, wait)) {
      log.Error("retries exhausted", {{"error", err}, {"checkInfo", script.check_info.LogForm()}});
      m.requests_per_run->WithLabelValues({"0"})->Observe(attempts);
      return base::Wrap("cannot retry further", base::Join({err, ctx->Err()}));
    }
    // Growth is by addition, not doubling: each round adds one base backoff plus a random share of
    // another. With a base of 10 s and a draw of 0.5 the values run 10 s, 25 s, 40 s.
    backoff += opts_.backoff + std::chrono::duration_cast<base::Duration>(opts_.backoff * opts_.random());
  }
}

base::Result<RunResponse> HttpRunner::Request(const base::ContextPtr& parent, const Script& script,
                                              const SecretStore& secret_store, const std::string& execution_id) const {
  // Carries no ErrRetryable, so Run gives up at once and nothing is sent.
  if (script.settings.timeout == 0) return ErrNoTimeout();
  const base::Duration limit = std::chrono::milliseconds(script.settings.timeout) + opts_.grace_time;
  // The same limit is applied twice: as a wall-clock time the service is told, and as the timeout
  // of the local context. A script timeout of 5000 ms with 20 s of grace gives 25 s for both.
  const base::TimePoint not_after = clock_.Now() + std::chrono::duration_cast<base::TimePoint::duration>(limit);
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  base::ScopedCancel scoped(cancel);

  http::ClientRequest req;
  req.method = "POST";
  req.body = EncodeRunRequest(script, secret_store, not_after, execution_id);
  auto url = http::JoinPath(opts_.url, {"run"});
  if (!url.Ok()) return base::Wrap("building URL", url.Error());
  req.url = std::move(*url);
  req.headers = {"Content-Type: application/json"};
  req.max_body_bytes = kMaxRunReplyBytes;

  auto resp = opts_.client->Do(ctx, req);
  // Any failure to get a reply counts as retryable, including this attempt's own timeout. If the
  // parent context has ended as well, Run notices that before its next attempt.
  if (!resp.Ok()) {
    opts_.logger.Error("sending request", {{"error", resp.Error()}});
    return base::Join({base::Wrap("making request", resp.Error()), ErrRetryable()});
  }
  // These four statuses are expected to carry a run reply, so a script failure reported under 500
  // is returned as a result and not repeated.
  switch (resp->status) {
    case 200:
    case 408:
    case 422:
    case 500: {
      // A body cut off at the limit is refused without parsing, and the error then states the
      // length instead of a misleading syntax error.
      base::Result<RunResponse> decoded =
          resp->body_truncated
              ? base::Result<RunResponse>(base::New(fmt::format("reply body longer than {} bytes", kMaxRunReplyBytes)))
              : DecodeRunResponse(resp->body);
      if (!decoded.Ok()) {
        opts_.logger.Error("decoding script result", {{"error", decoded.Error()}});
        return base::Wrap("decoding script result", decoded.Error());
      }
      return decoded;
    }
    case 400:
      return base::WrapText(fmt::format("{} {}", ErrUnexpectedStatus().Text(), resp->status), ErrUnexpectedStatus());
    // Everything else is worth another try, 404 as much as 503. The text names the status, while
    // base::Is still matches both joined errors.
    default:
      return base::Join(
          {base::WrapText(fmt::format("{} {}", ErrUnexpectedStatus().Text(), resp->status), ErrUnexpectedStatus()),
           ErrRetryable()});
  }
}

namespace {

// Fetches the list once and offers it to the reader. An error is returned only if the fetch fails;
// a report nobody takes is logged and counts as success.
base::Error PollVersionsOnce(const HttpRunnerOpts& opts, base::Clock& clock, const base::ContextPtr& parent,
                             VersionsChan& ch) {
  // Declared outside the block so that the request's 3 s context is cancelled before the offer
  // starts; the offer gets its own 3 s.
  std::vector<std::string> versions;
  {
    auto [ctx, cancel] = base::WithTimeout(parent, 3s);
    base::ScopedCancel scoped(cancel);
    auto url = http::JoinPath(opts.url, {"versions"});
    if (!url.Ok()) return base::Wrap("building URL", url.Error());
    http::ClientRequest req;
    req.url = std::move(*url);
    req.headers = {"Accept: application/json"};
    req.max_body_bytes = kMaxVersionsReplyBytes;
    auto resp = opts.client->Do(ctx, req);
    if (!resp.Ok()) return base::Wrap("making request", resp.Error());
    if (resp->status != 200) return base::New(fmt::format("unexpected status {}", resp->status));
    auto decoded = resp->body_truncated ? base::Result<std::vector<std::string>>(base::New(
                                              fmt::format("reply body longer than {} bytes", kMaxVersionsReplyBytes)))
                                        : DecodeVersionsResponse(resp->body);
    if (!decoded.Ok()) return base::Wrap("decoding response", decoded.Error());
    versions = std::move(*decoded);
  }
  opts.logger.Debug("Polled remote runner for versions", {{"versions", versions}});

  // Offer the list for 3 s on the runner's clock.
  auto [offer, stop_offer] = base::WithCancel(parent);
  const auto give_up = clock.Mono() + 3s;
  // Send blocks until the list is taken or its context ends, so this thread ends the context when
  // the time is up. It borrows clock by reference, which holds because it is joined before the
  // function returns.
  base::Thread timer("vexa-versions-offer", [&clock, offer = offer, stop_offer = stop_offer, give_up] {
    if (clock.SleepUntil(offer, give_up)) stop_offer();
  });
  bool taken = ch.Send(offer, std::move(versions));
  // Wakes the timer thread if the list was taken early; otherwise the join would wait out the rest
  // of the 3 s.
  stop_offer();
  timer.Join();
  // When the parent has ended, the list was dropped because polling is stopping, which deserves no
  // warning.
  if (!taken && !parent->Done()) {
    opts.logger.Warn("Version report went unconsumed, discarding report and continuing");
  }
  return {};
}

}  // namespace

std::shared_ptr<VersionsChan> HttpRunner::Versions(const base::ContextPtr& parent) {
  auto ch = std::make_shared<VersionsChan>();
  auto [ctx, cancel] = base::WithCancel(parent);
  // The task holds copies, not this runner: a copy may outlive the original.
  // The first tick is one interval from now, not from when the task runs.
  base::Ticker first(clock_, opts_.version_poll_interval);
  // The copied options keep the client alive for the task, while the clock is only pointed to.
  auto poll = [clock = &clock_, ctx = ctx, ch, opts = opts_, ticker = first]() mutable {
    opts.logger.Debug("Starting to poll for versions", {{"url", opts.url}});
    while (ticker.Next(ctx)) {
      // A failed poll is logged and the loop goes on with the next tick; only the end of ctx
      // leaves the loop.
      if (auto err = PollVersionsOnce(opts, *clock, ctx, *ch))
        opts.logger.Error("requesting versions", {{"error", err}});
    }
    opts.logger.Error("polling for versions stopped", {{"error", ctx->Err()}});
    ch->Close();
  };
  // Handing over cancel lets the task set end this task's context. If the set does not start the
  // task, nobody else would close the channel and a reader would wait for nothing.
  if (!pollers_->Start("vexa-versions", std::move(poll), cancel)) ch->Close();
  return ch;
}

}  // namespace vexarunner
