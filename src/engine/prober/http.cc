/*
 * Runs one HTTP check: the target gets a scheme if it has none, is parsed and resolved, the
 * request and its redirects go through a Client, and the final response is validated while gauges
 * and log records are written. ProbeHTTPInto does this on a caller's MetricSet; ProbeHTTP wraps it
 * with pooled storage and registers the result. RunGauges presents the finished set as one
 * collector that reads it at gather time, so a set must be complete before it is registered. Runs
 * share a check's target cache, the descriptor cache under its mutex, and the pool of gauge
 * storage.
 */
#include "engine/prober/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/idle_pool.h"
#include "base/strings.h"
#include "engine/prober/body.h"
#include "engine/prober/client.h"
#include "engine/prober/decompress.h"
#include "engine/prober/memo.h"
#include "engine/prober/tls_info.h"
#include "engine/prober/utils.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace engine::prober {

namespace {

const char* k_duration = "probe_http_duration_seconds";

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The later time goes first; swapped arguments give a negative duration.
double Seconds(const probelog::Time& a, const probelog::Time& b) {
  return std::chrono::duration<double>(a.t - b.t).count();
}

// Header conditions; false when one of them fails.
bool MatchRegularExpressionsOnHeaders(const Response& resp, const config::HTTPProbe& cfg,
                                      const probelog::StructuredLogger& log) {
  // One matching value is enough to fail here, and a missing header fails too unless allow_missing
  // is set.
  for (const auto& m : cfg.fail_if_header_matches_regexp) {
    // The name may be configured in any case: "content-type" is looked up as "Content-Type".
    auto values = resp.Values(CanonicalHeaderKey(m.header));
    if (values.empty()) {
      if (m.allow_missing) continue;
      log.Error("Missing required header", {{"header", m.header}});
      return false;
    }
    for (const auto& v : values) {
      if (m.regexp.Match(v)) {
        log.Error("Header matched regular expression",
                  {{"header", m.header}, {"regexp", m.regexp.String()}, {"value_count", values.size()}});
        return false;
      }
    }
  }
  for (const auto& m : cfg.fail_if_header_not_matches_regexp) {
    auto values = resp.Values(CanonicalHeaderKey(m.header));
    if (values.empty()) {
      if (m.allow_missing) continue;
      log.Error("Missing required header", {{"header", m.header}});
      return false;
    }
    // Here one matching value is enough to pass: with the values "a" and "b", the expression "b"
    // is satisfied.
    bool any = false;
    for (const auto& v : values) any = any || m.regexp.Match(v);
    if (!any) {
      log.Error("Header did not match regular expression",
                {{"header", m.header}, {"regexp", m.regexp.String()}, {"value_count", values.size()}});
      return false;
    }
  }
  return true;
}

// A read error fails before any expression is tried, so a body cut short is never judged as if it
// were whole. The first expression that fails ends the check, so one call logs one record.
bool MatchRegularExpressions(const std::string& body, const base::Error& read_err, const config::HTTPProbe& cfg,
                             const probelog::StructuredLogger& log) {
  if (read_err) {
    log.Error("Error reading HTTP body", {{"err", read_err}});
    return false;
  }
  for (const auto& re : cfg.fail_if_body_matches_regexp) {
    if (re.Match(body)) {
      log.Error("Body matched regular expression", {{"regexp", re.String()}});
      return false;
    }
  }
  for (const auto& re : cfg.fail_if_body_not_matches_regexp) {
    if (!re.Match(body)) {
      log.Error("Body did not match regular expression", {{"regexp", re.String()}});
      return false;
    }
  }
  return true;
}

// A target as libcurl reads it: its normalised form and its host.
struct ParsedTarget {
  // The other two fields stay empty unless this is CURLUE_OK.
  CURLUcode uc = CURLUE_OK;
  std::string url;       // empty when libcurl gave none
  std::string hostname;  // as in the URL (brackets kept)
};

// A parse failure is returned as a value, not logged, so ParseTargetOnce can pass it through the
// cache like a success and the caller logs it.
ParsedTarget ParseTarget(const std::string& target) {
  ParsedTarget p;
  CURLU* u = curl_url();
  // The flag lets libcurl parse a scheme it was not built to speak, so such a target does not fail
  // at this step.
  p.uc = curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (p.uc == CURLUE_OK) {
    char* h = nullptr;
    // Strings handed out by curl_url_get belong to the caller and must be released with curl_free.
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      p.hostname = h;
      curl_free(h);
    }
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      p.url = full;
      curl_free(full);
    } else {
      // The target as given stands in, so a successful parse always leaves a URL to request.
      p.url = target;
    }
  }
  curl_url_cleanup(u);
  return p;
}

// One check's memory across runs: its target parsed and its first hop.
struct HTTPTargetCache : config::TargetCache {
  LastValue<ParsedTarget> target;
  std::shared_ptr<FirstHopCache> first_hop = NewFirstHopCache();
};

// Both paths return shared ownership: the caller's result stays valid even if the cache moves on
// to another target during the run.
std::shared_ptr<const ParsedTarget> ParseTargetOnce(HTTPTargetCache* cache, const std::string& target) {
  if (!cache) return std::make_shared<const ParsedTarget>(ParseTarget(target));
  return cache->target.Get(target, [&] { return ParseTarget(target); });
}

// {200, 204} becomes "[200 204]" in the log record.
std::string ListText(const std::vector<int>& v) {
  std::vector<std::string> items;
  for (int i : v) items.push_back(std::to_string(i));
  return base::FormatList(items);
}

}  // namespace

// Failures before the request return at once. After it, a failed condition clears success and the
// run goes on, so the gauges are still filled in and one run may log several failures.
bool ProbeHTTPInto(const base::ContextPtr& ctx, const std::string& target_in, MetricSet& metrics,
                   const probelog::StructuredLogger& log, const config::Module& module) {
  const config::HTTPProbe& cfg = module.http;
  // Room for all five phases' series, so none of them moves when another is
  // added (the timings below keep pointers to them).
  metrics.Register(k_duration, "Duration of http request by phase, summed over all redirects", {"phase"})
      .samples.reserve(5);
  // These gauges have no labels, so from here on they read 0 whichever later step fails.
  metrics.Register("probe_http_content_length", "Length of http content response");
  metrics.Register("probe_http_uncompressed_body_length", "Length of uncompressed response body");
  metrics.Register("probe_http_redirects", "The number of redirects");
  metrics.Register("probe_http_ssl", "Indicates if SSL was used for the final redirect");
  metrics.Register("probe_http_status_code", "Response HTTP status code");
  metrics.Register("probe_http_version", "Returns the version of HTTP of the probe response");
  metrics.Register("probe_failed_due_to_regex", "Indicates if probe failed due to regex");

  std::string prefixed;
  const std::string* given = &target_in;
  if (!HasPrefixFold(target_in, "http://") && !HasPrefixFold(target_in, "https://")) {
    prefixed = "http://" + target_in;
    given = &prefixed;
  }

  // Null when the module has no cache or one of another type; everything is then derived anew. The
  // module owns the cache and must keep it for the whole run.
  auto* cache = dynamic_cast<HTTPTargetCache*>(cfg.cache.get());
  auto parsed = ParseTargetOnce(cache, *given);
  if (parsed->uc != CURLUE_OK || parsed->hostname.empty()) {
    std::string why = parsed->uc != CURLUE_OK ? curl_url_strerror(parsed->uc) : "missing host";
    // After a successful parse without a host the normalised URL is shown; after a failed one
    // there is none, so the text as given is.
    const std::string& shown = parsed->uc == CURLUE_OK ? parsed->url : *given;
    log.Error("Could not parse target URL", {{"err", "parse " + base::Quote(shown) + ": " + why}});
    return false;
  }
  const std::string& target = parsed->url;
  std::string hostname = parsed->hostname;
  // "[::1]" becomes "::1" for the lookup and the server name; the URL keeps its brackets.
  if (hostname.size() >= 2 && hostname.front() == '[') hostname = hostname.substr(1, hostname.size() - 2);

  const config::HTTPClientConfig& client_cfg = cfg.http_client_config;
  std::string connect_address;
  // The lookup is skipped only with both the setting and a proxy. connect_address then stays
  // empty, leaving the target's name to the proxy.
  if (!(cfg.skip_resolve_phase_with_proxy && !client_cfg.proxy_url.empty())) {
    IPAddr ip;
    double lookup = 0;
    auto err = ChooseProtocol(ctx, cfg.ip_protocol, cfg.ip_protocol_fallback, hostname, metrics, log, &ip, &lookup);
    // Added before the error is looked at, so a failed lookup still shows the time it took.
    metrics.With(k_duration, {"resolve"}) += lookup;
    if (err) {
      log.Error("Error resolving address", {{"err", err}});
      return false;
    }
    connect_address = ip.String();
  }

  std::string host_header;
  std::vector<Header> headers;
  headers.reserve(cfg.headers.size());
  for (const auto& [name, value] : cfg.headers) {
    std::string canon = CanonicalHeaderKey(name);
    // Host has its own field in the request and also feeds the server name below, so it stays out
    // of the list.
    if (canon == "Host") {
      host_header = value;
      continue;
    }
    bool replaced = false;
    // Names that differ only in case, such as "x-a" and "X-A", become one header; the one met
    // later in the map replaces the value.
    for (auto& h : headers) {
      if (h.name == canon) {
        h.value = value;
        replaced = true;
      }
    }
    if (!replaced) headers.push_back({canon, value});
  }
  // The TLS server name comes from the settings, else from the Host header, else from the URL's
  // host.
  std::string server_name = client_cfg.tls_config.server_name;
  if (server_name.empty()) {
    std::string sni = host_header.empty() ? hostname : host_header;
    // A Host header may carry a port; the server name never does.
    if (!host_header.empty()) {
      if (sni.front() == '[') {
        // "[::1]:8443" gives "::1": the bracket closes at index 4, so three characters are taken
        // from index 1.
        sni = sni.substr(1, sni.find(']') - 1);
      } else if (auto colon = sni.rfind(':'); colon != std::string::npos && sni.find(':') == colon) {
        // A single colon marks a port: "example.test:8443" becomes "example.test". A bare IPv6
        // address has several colons and is kept whole.
        sni = sni.substr(0, colon);
      }
    }
    server_name = std::move(sni);
  }

  // Unusable TLS material already fails here, before any connection is made and whatever the
  // target's scheme.
  auto client = Client::New(client_cfg, std::move(server_name), log);
  if (!client.Ok()) {
    log.Error("Error generating HTTP client", {{"err", client.Error()}});
    return false;
  }
  int redirects = 0;
  // The count is stored before the decision, so a refused redirect counts as well: 1 when
  // redirects are not followed at all. Returning an error makes the client stop, and the redirect
  // response itself is then validated below.
  auto check_redirect = [&](size_t requests_made, const Response& resp) -> base::Error {
    log.Info("Received redirect", {{"location", resp.Get("Location")}});
    redirects = static_cast<int>(requests_made);
    // Ten redirects are followed; the eleventh arrives with requests_made at 11 and is refused.
    if (requests_made > 10 || !client_cfg.follow_redirects) {
      log.Info("Not following redirect");
      return base::New("don't follow redirects");
    }
    return {};
  };

  Request req;
  req.method = cfg.method.empty() ? "GET" : cfg.method;
  req.url = target;
  // host_header, connect_address and headers are moved into the request and must not be read after
  // this.
  req.host = std::move(host_header);
  req.connect_address = std::move(connect_address);
  req.headers = std::move(headers);
  req.body = cfg.body;
  if (cache) req.first_hop_cache = cache->first_hop.get();
  // Tells the body sink whether its bytes are needed for expressions; Kept() is read below only
  // when this is true.
  const bool body_check = !cfg.fail_if_body_matches_regexp.empty() || !cfg.fail_if_body_not_matches_regexp.empty();
  ResponseBody body(cfg.compression, body_check);
  req.body_sink = &body;

  // The phases' series, created here and kept for the timings below. A
  // redirect may add the resolve series later; they are found again then.
  enum { kConnect, kTLS, kProcessing, kTransfer };
  // Indexed by the enum above, so the names in find_phases must stay in the enum's order.
  double* phase[4];
  auto find_phases = [&] {
    int i = 0;
    for (const char* name : {"connect", "tls", "processing", "transfer"})
      phase[i++] = &metrics.With(k_duration, {name});
  };
  // Creates the four series before the request, so they are there with 0 even when it fails.
  find_phases();

  bool success = true;
  // A result may carry a response and an error together, as after a refused redirect; without a
  // response only the error is left.
  ClientResult result = (*client)->Do(ctx, req, check_redirect);
  // Must come before the body's errors and length are read: an incomplete coded stream can only be
  // told once the body has ended.
  body.End();
  int64_t body_length = 0;
  bool final_tls = false;
  if (result.response) {
    Response& resp = *result.response;
    // True for a refused redirect. The body length then stays 0, and a read error of that body
    // does not fail the run by itself.
    bool request_errored = static_cast<bool>(result.err);
    log.Debug("Received HTTP response", {{"status_code", resp.status}});
    // A configured list replaces the 2xx rule rather than adding to it: with {404}, a 200 fails.
    if (!cfg.valid_status_codes.empty()) {
      bool ok = false;
      for (int c : cfg.valid_status_codes) ok = ok || c == resp.status;
      if (!ok) {
        log.Error("Invalid HTTP response status code",
                  {{"status_code", resp.status}, {"valid_status_codes", ListText(cfg.valid_status_codes)}});
        success = false;
      }
    } else if (resp.status < 200 || resp.status > 299) {
      log.Error("Invalid HTTP response status code, wanted 2xx", {{"status_code", resp.status}});
      success = false;
    }
    // Runs only while success still holds, so a 1 in the gauge means that the header conditions
    // failed and not the status code.
    if (success && (!cfg.fail_if_header_matches_regexp.empty() || !cfg.fail_if_header_not_matches_regexp.empty())) {
      success = MatchRegularExpressionsOnHeaders(resp, cfg, log);
      metrics.Set("probe_failed_due_to_regex", success ? 0 : 1);
    }

    // The body was decoded and counted as it arrived; a body check sees at
    // most kMaxCheckedBody bytes of it.
    if (body.DecoderError()) {
      log.Error("Failed to get decompressor for HTTP response body", {{"err", body.DecoderError()}});
      success = false;
      // Nothing could be decoded, so the bytes as received are counted instead.
      if (!request_errored) body_length = resp.body_bytes;
    } else {
      // The transfer error goes first, since a cut transfer can itself be what leaves the coded
      // stream incomplete.
      base::Error read_err = resp.body_error ? resp.body_error : body.DecodeError();
      if (success && body_check) {
        // CheckError counts for the expressions alone; the read failure reported below does not
        // look at it.
        base::Error check_err = read_err ? read_err : body.CheckError();
        success = MatchRegularExpressions(body.Kept(), check_err, cfg, log);
        // This may overwrite the header result, but only a 0, as a header failure has already
        // cleared success. An unreadable body also sets 1.
        metrics.Set("probe_failed_due_to_regex", success ? 0 : 1);
      }
      // What the body check did not read was still read (and counted);
      // after a refused redirect the body is not read.
      if (!request_errored) {
        if (read_err) {
          log.Error("Failed to read HTTP response body", {{"err", read_err}});
          success = false;
        }
        body_length = body.Length();
      }
    }
    // Set after the body checks, so the time they take falls into the last hop's transfer phase.
    if (!result.traces.empty()) result.traces.back().end = probelog::Time::Now();

    // The first value counts. The gauge is registered only for a date that parses, so its absence
    // means no usable date.
    if (auto lm = resp.Values("Last-Modified"); !lm.empty()) {
      if (auto t = ParseHTTPDate(lm.front())) {
        metrics.Register("probe_http_last_modified_timestamp_seconds",
                         "Returns the Last-Modified HTTP response header in unixtime");
        metrics.Set("probe_http_last_modified_timestamp_seconds", static_cast<double>(*t));
      }
    }
    std::string ver = resp.proto;
    if (ver.rfind("HTTP/", 0) == 0) ver = ver.substr(5);
    double version = 0;
    // The versions every response has need no decimal parser.
    if (ver == "1.1") {
      version = 1.1;
    } else if (ver == "2.0") {
      version = 2.0;
    } else if (ver == "1.0") {
      version = 1.0;
    } else {
      char* end = nullptr;
      version = std::strtod(ver.c_str(), &end);
      // The whole text must be a number: "2x" leaves end at the x. The gauge then reads 0, and the
      // run does not fail for this alone.
      if (ver.empty() || !end || *end != '\0') {
        log.Error("Error parsing version number from HTTP version",
                  {{"err", base::Quote(ver) + " is not a decimal number"}});
        version = 0;
      }
    }
    metrics.Set("probe_http_version", version);
    // Compared with the full protocol text, such as "HTTP/2.0", not with the number in the gauge.
    if (!cfg.valid_http_versions.empty()) {
      bool found = false;
      for (const auto& v : cfg.valid_http_versions) found = found || v == resp.proto;
      if (!found) {
        log.Error("Invalid HTTP version number", {{"version", resp.proto}});
        success = false;
      }
    }
  } else {
    log.Error("Error for HTTP request", {{"err", result.err}});
    success = false;
  }

  // Runs after failed requests too, so the phases that were completed still count.
  for (size_t i = 0; i < result.traces.size(); ++i) {
    const auto& t = result.traces[i];
    log.Debug("Response timings for roundtrip", {{"roundtrip", i},
                                                 {"start", t.start},
                                                 {"dnsDone", t.dns_done},
                                                 {"connectDone", t.connect_done},
                                                 {"gotConn", t.got_conn},
                                                 {"responseStart", t.response_start},
                                                 {"tlsStart", t.tls_start},
                                                 {"tlsDone", t.tls_done},
                                                 {"end", t.end}});
    if (i != 0) {
      // The first hop is left out because its lookup was timed before the request.
      metrics.With(k_duration, {"resolve"}) += Seconds(t.dns_done, t.start);
      find_phases();
    }
    // Plain hops spend the time up to got_conn on connecting; with TLS that splits into the
    // connect and the handshake.
    if (t.got_conn.set) {
      if (t.tls) {
        *phase[kConnect] += Seconds(t.connect_done, t.dns_done);
        *phase[kTLS] += Seconds(t.tls_done, t.tls_start);
      } else {
        *phase[kConnect] += Seconds(t.got_conn, t.dns_done);
      }
      // Each phase starts where the one before it ended, hence the nesting. With got_conn at 0.2
      // s, response_start at 0.5 s and end at 0.6 s, processing gains 0.3 and transfer 0.1.
      if (t.response_start.set) {
        *phase[kProcessing] += Seconds(t.response_start, t.got_conn);
        if (t.end.set) *phase[kTransfer] += Seconds(t.end, t.response_start);
      }
    }
  }

  if (result.response && result.response->tls) {
    final_tls = true;
    metrics.Set("probe_http_ssl", 1);
    SetTLSMetrics(*result.response->tls, metrics);
    if (cfg.fail_if_ssl) {
      log.Error("Final request was over SSL");
      success = false;
    }
  } else if (cfg.fail_if_not_ssl && success) {
    // Logged only when nothing failed before, so a request without a response does not also get
    // this record.
    log.Error("Final request was not over SSL");
    success = false;
  }
  (void)final_tls;

  // Without a response both gauges keep their 0. An undeclared length shows as -1.
  if (result.response) {
    metrics.Set("probe_http_status_code", result.response->status);
    metrics.Set("probe_http_content_length", static_cast<double>(result.response->content_length));
  }
  metrics.Set("probe_http_uncompressed_body_length", static_cast<double>(body_length));
  metrics.Set("probe_http_redirects", redirects);
  return success;
}

}  // namespace engine::prober

namespace engine::prober {

namespace {

// is_transparent, here and in std::equal_to<>, lets the cache be searched by string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Order counts, and lists of different length are unequal.
bool SameLabels(const std::vector<std::string>& a, const std::vector<std::string_view>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The name alone is not enough: a descriptor kept from an earlier run may have another help text
// or other labels.
bool Fits(const metrics::Desc& d, const GaugeFamily& f) {
  return d.FqName() == f.name && d.Help() == f.help && SameLabels(d.VariableLabels(), f.label_names);
}

// Descriptors are immutable and the same for every run: built once per name.
std::mutex& DescCacheMutex() {
  // Never destroyed, so it can still be locked while the process exits.
  static auto* mu = new std::mutex();
  return *mu;
}

// DescCacheMutex must be held.
metrics::DescPtr CachedDesc(const GaugeFamily& f) {
  static auto* cache = new std::unordered_map<std::string, metrics::DescPtr, TextHash, std::equal_to<>>();
  auto it = cache->find(f.name);
  // A new name starts with a null entry, so that it is filled by the same code that replaces a
  // descriptor no longer fitting.
  if (it == cache->end()) it = cache->emplace(std::string(f.name), nullptr).first;
  auto& d = it->second;
  if (!d || !Fits(*d, f)) {
    d = metrics::NewDesc(std::string(f.name), std::string(f.help),
                         std::vector<std::string>(f.label_names.begin(), f.label_names.end()), {});
  }
  return d;
}

// One run's gauges and their descriptors (one per family, once described).
struct RunMetrics {
  MetricSet set;
  // descs[i] belongs to the i-th family of set. On reused storage these are the previous run's
  // until RunGauges has checked them.
  std::vector<metrics::DescPtr> descs;
};

// Runs' gauge storage, reused from run to run (most runs have the same
// families, so their descriptors are kept too). Process-wide and bounded,
// so idle checks keep none of it.
class RunMetricsPool {
 public:
  static RunMetricsPool& Get() {
    static auto* pool = new RunMetricsPool();  // lives for the process
    return *pool;
  }
  // Storage whose set is empty, as a new one.
  std::unique_ptr<RunMetrics> Take() {
    // The set is emptied when taken, not when given back. The descriptors are left alone on
    // purpose, for RunGauges to compare.
    auto run = idle_.Take();
    if (!run) return std::make_unique<RunMetrics>();
    run->set.Reset();
    return run;
  }
  void Give(std::unique_ptr<RunMetrics> run) { idle_.Give(std::move(run)); }

 private:
  base::IdlePool<RunMetrics> idle_{64};
};

// One series of a run's family, written straight from the set when gathered.
class SampleMetric final : public metrics::Metric {
 public:
  // Holds references into the collector's run, so it must not outlive the Collect call that made
  // it.
  SampleMetric(const metrics::Desc& desc, const GaugeSample& sample) : desc_(desc), sample_(sample) {}
  const metrics::Desc& GetDesc() const override { return desc_; }
  base::Error Write(metrics::model::Metric* out) const override {
    if (desc_.Err()) return desc_.Err();
    // The gather checks the values themselves (UTF-8).
    const size_t expected = desc_.VariableLabels().size();
    // MakeLabelPairs is reached only with as many values as the descriptor has labels.
    if (sample_.label_values.size() != expected) return metrics::ValidateLabelValues(sample_.label_values, expected);
    out->labels = metrics::MakeLabelPairs(desc_, sample_.label_values);
    out->gauge = sample_.value;
    return {};
  }

 private:
  const metrics::Desc& desc_;
  const GaugeSample& sample_;
};

// All gauges of one run as one collector: one registration per run. It
// holds the run's set rather than copying its series; pooled storage goes
// back to the pool when the registry drops it.
class RunGauges : public metrics::Collector {
 public:
  // Lines the descriptors up with the families by index. resize leaves null in new slots and drops
  // surplus ones.
  RunGauges(std::unique_ptr<RunMetrics> run, bool pooled) : run_(std::move(run)), pooled_(pooled) {
    const auto families = run_->set.Families();
    auto& descs = run_->descs;
    descs.resize(families.size());
    // Not locked yet: a run whose descriptors all still fit never touches the mutex.
    std::unique_lock<std::mutex> l(DescCacheMutex(), std::defer_lock);
    for (size_t i = 0; i < families.size(); ++i) {
      // The last run on this storage usually had the same families.
      if (descs[i] && Fits(*descs[i], families[i])) continue;
      // Taken at the first misfit and held until the constructor ends, as CachedDesc requires.
      if (!l.owns_lock()) l.lock();
      descs[i] = CachedDesc(families[i]);
    }
  }
  ~RunGauges() override {
    // From here another run may take and reset the storage, so nothing may still refer to its
    // samples.
    if (pooled_) RunMetricsPool::Get().Give(std::move(run_));
  }
  void Describe(std::vector<metrics::DescPtr>* out) const override {
    out->insert(out->end(), run_->descs.begin(), run_->descs.end());
  }
  // Reads the live set without a lock, which relies on nobody writing to it once it is registered.
  void Collect(metrics::MetricSink& sink) const override {
    const auto families = run_->set.Families();
    for (size_t i = 0; i < families.size(); ++i) {
      for (const auto& s : families[i].samples) sink.Add(SampleMetric(*run_->descs[i], s));
    }
  }

 private:
  std::unique_ptr<RunMetrics> run_;
  bool pooled_;
};

void Register(std::unique_ptr<RunMetrics> run, bool pooled, metrics::Registerer& registry) {
  registry.MustRegister(metrics::CollectorPtr(std::make_shared<RunGauges>(std::move(run), pooled)));
}

}  // namespace

std::shared_ptr<config::TargetCache> NewTargetCache() { return std::make_shared<HTTPTargetCache>(); }

// Copies the set, so the caller may go on changing its own. The storage does not come from the
// pool and is not given to it.
void RegisterMetricSet(const MetricSet& set, metrics::Registerer& registry) {
  Register(std::make_unique<RunMetrics>(RunMetrics{set, {}}), false, registry);
}

void RegisterMetricSet(MetricSet&& set, metrics::Registerer& registry) {
  Register(std::make_unique<RunMetrics>(RunMetrics{std::move(set), {}}), false, registry);
}

// The gauges are registered whether the check passed or failed, so a failed run still reports what
// it measured.
bool ProbeHTTP(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
               const ::probelog::StructuredLogger& log, const config::Module& module) {
  std::unique_ptr<RunMetrics> run = RunMetricsPool::Get().Take();
  bool ok = ProbeHTTPInto(ctx, target, run->set, log, module);
  Register(std::move(run), true, registry);
  return ok;
}

}  // namespace engine::prober
