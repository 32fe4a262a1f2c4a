/*
 * Describes one probe as a JSON report and posts it to a configured endpoint. NewReporter chooses
 * between HTTPReporter and NoOPReporter from the disabled flag and the endpoint, so callers hold a
 * Reporter either way. HTTPReporter::ReportProbe builds the Report from the probe, the features
 * and its clock, turns it into JSON, checks the URL and sends one POST within timeout_; an answer
 * other than 200 goes back to the caller as an error.
 */
#include "usage/usage.h"

#include <curl/curl.h>

#include <ctime>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "http/client.h"
#include "http/curl.h"
#include "version/version.h"

namespace usage {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Checks the address the way a request would need it.
base::Error ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::New("out of memory");
  // Without flags libcurl guesses no scheme, so an address written as plain "host/path" is
  // refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return {};
}

}  // namespace

std::string FormatRFC3339(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken first so that the divisions work on a positive offset: -12600 s gives 3
  // hours and 1800 s, hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// 64-bit FNV-1a over the joined fields, in decimal. The fields, their order and their text forms
// all decide the result, so changing any of them gives existing probes a new ID.
std::string HashOfProbe(const watchmere::Probe& probe) {
  std::string data = probe.name() + std::to_string(probe.id()) + probe.region() + (probe.public_() ? "true" : "false") +
                     std::to_string(probe.tenantid());
  uint64_t h = 0xcbf29ce484222325ULL;
  // unsigned char keeps bytes above 127 from being sign-extended into the upper bits of h. The
  // multiplication wraps modulo 2^64, as the hash needs.
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return std::to_string(h);
}

Report NewReport(const watchmere::Probe& probe, const feature::Collection& features, base::TimePoint now) {
  Report r;
  r.created_at = FormatRFC3339(now);
  r.os = version::OperatingSystem();
  r.arch = version::Architecture();
  // The whole message as one line of protobuf debug text, so fields not copied below go out as
  // well.
  r.report = probe.ShortDebugString();
  r.version = probe.version();
  r.is_public = probe.public_();
  r.features = features.String();
  r.usage_stats_id = HashOfProbe(probe);
  r.tenant_id = probe.tenantid();
  r.probe_id = probe.id();
  return r;
}

std::string Report::ToJSON() const {
  std::string out;
  base::JsonWriter w(&out, /*escape_html=*/true);
  w.BeginObject()
      .Member("createdAt", created_at)
      .Member("os", os)
      .Member("arch", arch)
      .Member("report", report)
      .Member("version", version)
      .Member("public", is_public)
      .Member("features", features)
      .Member("usageStatsId", usage_stats_id)
      .Member("tenantId", tenant_id)
      .Member("probeId", probe_id)
      .EndObject();
  return out;
}

HTTPReporter::HTTPReporter(std::string endpoint, base::Duration timeout, base::Clock& clock)
    : endpoint_(std::move(endpoint)), timeout_(timeout), clock_(clock) {
  http::InitCurlOnce();
}

base::Error HTTPReporter::ReportProbe(const base::ContextPtr& parent, const watchmere::Probe& probe,
                                      const feature::Collection& features) {
  // The JSON writer cannot fail (invalid UTF-8 becomes U+FFFD), so there is
  // no marshalling error to report.
  const std::string body = NewReport(probe, features, clock_.Now()).ToJSON();
  const std::string url = fmt::format("{}/{}", endpoint_, kReportPath);

  // Checked up front so that a malformed address is told apart from a failed transfer.
  if (auto err = ParseURL(url)) return base::Wrap("failed to create request", err);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/json"};
  req.body = body;
  // The answer's body is not wanted: its first byte ends the transfer, once
  // the status is known.
  req.max_body_bytes = 0;
  // Reports are hours apart: no connection is kept for the next.
  req.keep_alive = false;

  // ctx ends with parent or after timeout_, whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  base::ScopedCancel scoped(cancel);
  auto resp = http::Perform(ctx, req);
  if (!resp.Ok()) {
    base::Error cause = resp.Error();
    std::string text = cause.Text();
    // Our own limit rather than the caller's.
    if (ctx->Done() && base::Is(cause, ctx->Err()) && !parent->Done()) {
      // An ended parent ends ctx as well, so parent must still be live for timeout_ to be the
      // cause.
      text += " (Client.Timeout exceeded while awaiting headers)";
    }
    return base::Wrap("failed to do request", base::WrapText(fmt::format("Post \"{}\": {}", url, text), cause));
  }
  const int code = resp->status;
  // Other success codes, such as 204, are errors too.
  if (code != 200) return base::New(fmt::format("unexpected status code: {}", code));
  return {};
}

std::shared_ptr<Reporter> NewHTTPReporter(std::string endpoint) {
  return std::make_shared<HTTPReporter>(std::move(endpoint));
}

std::shared_ptr<Reporter> NewNoOPReporter() { return std::make_shared<NoOPReporter>(); }

std::string BuiltInEndpoint() { return WM_USAGE_REPORT_ENDPOINT; }

// disabled is tested first, so it wins over any endpoint and logs nothing.
std::shared_ptr<Reporter> NewReporter(bool disabled, const std::string& endpoint, const base::Logger& logger) {
  if (disabled) return NewNoOPReporter();
  if (endpoint.empty()) {
    logger.Info("anonymous usage reports are off: this build has no usage-statistics address");
    return NewNoOPReporter();
  }
  logger.Info(
      "enabled collecting anonymous usage reports. You can disable collection by setting "
      "-disable-usage-reports.");
  return NewHTTPReporter(endpoint);
}

}  // namespace usage
