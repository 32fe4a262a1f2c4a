/*
 * Answers the agent's HTTP requests and records each one in metrics and in the log. ServeHTTP
 * wraps Route: it raises the in-flight gauge, lets Route fill the response, then observes duration
 * and size under the final status code and writes one log line. Route first redirects unclean
 * paths, then matches the path exactly, or by prefix for profiling, and hands over to the handlers
 * for logger, disconnect and pprof. Endpoints whose flag is off fall through to the same 404 as
 * unknown paths. The constructor fills in defaults for the options, so the handlers can use
 * disconnect and is_ready unchecked.
 */
#include "cmd/watchmere-agent/mux.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/watchmere-agent/pprof.h"

namespace wmagent {
namespace {

// Go-style path cleaning: one slash between elements, "." and ".." resolved,
// a trailing slash kept.
std::string CleanPath(const std::string& p) {
  // Cleaning a cleaned path changes nothing, which is what keeps Route's redirect from looping.
  // For example "/x/../ready" pushes x, pops it and gives "/ready", while "/a/b/.." gives "/a/"
  // because a final ".." counts as a trailing slash. A ".." at the root has nothing to pop and is
  // dropped.
  if (p.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    std::string el = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += "/";
  return out;
}

void Redirect(const http::Request& req, http::Response& res, const std::string& path) {
  std::string location = path;
  // The query is taken from the raw target, since the path no longer carries it: "/x/../ready?a=1"
  // leads to "/ready?a=1".
  if (size_t q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.SetHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

// Request targets are the client's to choose; a log line carries at most
// kMaxLoggedURL bytes of one, cut on a character boundary and marked.
constexpr size_t kMaxLoggedURL = 256;

std::string LoggedURL(const std::string& target) {
  if (target.size() <= kMaxLoggedURL) return target;
  // target[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (binary
  // 10xxxxxx) the cut moves back to the start of that character, so a three-byte character at 255
  // to 257 is left out whole and 255 bytes remain before the dots.
  size_t cut = kMaxLoggedURL;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xC0) == 0x80) --cut;
  return target.substr(0, cut) + "...";
}

}  // namespace

std::shared_ptr<ReadynessHandler> NewReadynessHandler() { return std::make_shared<ReadynessHandler>(); }

base::Error SendDisconnectSignal() {
  // The default action of SIGUSR1 ends the process, so a handler for it must be installed before
  // this is called. Success means only that the signal was sent.
  if (::kill(::getpid(), SIGUSR1) != 0) return base::New(std::strerror(errno));
  return {};
}

// logger_ is copied from opts_, not from the moved-from parameter; this relies on opts_ being
// declared before logger_ in the class.
Mux::Mux(MuxOpts opts) : opts_(std::move(opts)), logger_(opts_.logger) {
  if (!opts_.disconnect) opts_.disconnect = SendDisconnectSignal;
  // A handler made here is known to this Mux alone and nothing in it calls Set, so "/ready" then
  // stays at 503. A caller that wants to report readiness passes its own.
  if (!opts_.is_ready) opts_.is_ready = NewReadynessHandler();
  in_flight_requests_ = metrics::NewGauge(
      {.namespace_ = "http", .subsystem = "requests", .name = "in_flight", .help = "number of requests in flight"});
  request_duration_vec_ = metrics::NewSummaryVec(
      {.namespace_ = "http", .subsystem = "requests", .name = "duration_seconds", .help = "request duration"},
      {"code", "method"});
  request_written_bytes_vec_ = metrics::NewSummaryVec({.namespace_ = "http",
                                                       .subsystem = "requests",
                                                       .name = "written_bytes",
                                                       .help = "total number of bytes written by code and method"},
                                                      {"code", "method"});
  // Without a registry the metrics are still updated, but they are not exported and "/metrics"
  // answers 404. opts_ shares ownership of the registry, so it outlives the handler that is given
  // references to it.
  if (opts_.prom_registerer) {
    opts_.prom_registerer->MustRegister(in_flight_requests_, request_duration_vec_, request_written_bytes_vec_);
    metrics_handler_ = std::make_unique<metrics::ExpositionHandler>(*opts_.prom_registerer, *opts_.prom_registerer);
  }
  if (opts_.pprof.enabled) {
    // The sampling rates steer a garbage-collected runtime's block and mutex
    // profiles, which this agent does not have; they are only reported.
    logger_.Warn("diagnostics: pprof profiling enabled",
                 {{"block_profile_rate", opts_.pprof.block_profile_rate},
                  {"mutex_profile_fraction", opts_.pprof.mutex_profile_fraction}});
  }
}

std::unique_ptr<Mux> NewMux(MuxOpts opts) { return std::make_unique<Mux>(std::move(opts)); }

void Mux::ServeHTTP(const http::Request& req, http::Response& res) {
  in_flight_requests_->Inc();
  auto start = std::chrono::steady_clock::now();
  Route(req, res);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  in_flight_requests_->Dec();

  // A handler may leave the status at 0, which stands for 200. The code is known only after Route
  // returns, so a scrape of "/metrics" shows itself as in flight but not yet in the summaries.
  int code = res.status ? res.status : 200;
  std::string code_text = std::to_string(code);
  // A HEAD response sends no body even if the handler filled one in.
  size_t written = req.method == "HEAD" ? 0 : res.body.size();
  request_duration_vec_->WithLabelValues({code_text, req.method})->Observe(elapsed);
  request_written_bytes_vec_->WithLabelValues({code_text, req.method})->Observe(static_cast<double>(written));

  // Warn is left for 4xx and for codes outside 100 to 599.
  base::Level level = base::Level::kWarn;
  if (code >= 100 && code < 400) {
    level = base::Level::kInfo;
  } else if (code >= 500 && code < 600) {
    level = base::Level::kError;
  }
  logger_.Log(level, "handled request",
              {{"method", req.method},
               {"url", LoggedURL(req.target)},
               {"code", code},
               {"duration", elapsed * 1000.0},
               {"bytes_written", static_cast<uint64_t>(written)}});
}

void Mux::Route(const http::Request& req, http::Response& res) {
  // Requests the router does not take apart (CONNECT, "*") have no path to clean.
  const std::string& path = req.path;
  if (path.empty() || path[0] != '/') {
    http::WriteError(res, 400);
    return;
  }
  // Cleaning comes before matching, so the comparisons below see one spelling per path. A trailing
  // slash survives it, hence "/metrics/" is not "/metrics" and ends in 404.
  std::string clean = CleanPath(path);
  if (clean != path) {
    Redirect(req, res, clean);
    return;
  }
  if (path == "/metrics") {
    if (!metrics_handler_) {
      http::WriteError(res, 404);
      return;
    }
    auto m = metrics_handler_->Serve();
    res.status = m.status;
    res.SetHeader("Content-Type", m.content_type);
    if (m.status != 200) res.SetHeader("X-Content-Type-Options", "nosniff");
    res.body = std::move(m.body);
  } else if (path == "/ready") {
    if (opts_.is_ready->IsReady()) {
      res.status = 200;
      res.body = "ready";
    } else {
      http::WriteError(res, 503);
    }
  } else if (path == "/logger" && opts_.change_log_level_enabled) {
    ServeLogger(req, res);
  } else if (path == "/disconnect" && opts_.disconnect_enabled) {
    ServeDisconnect(req, res);
  } else if (opts_.pprof.enabled && path == "/debug/pprof") {
    // The slash matters: ServePprof cuts off the prefix including it, and the relative links of
    // the index page resolve against it.
    Redirect(req, res, "/debug/pprof/");
  } else if (opts_.pprof.enabled && path.starts_with("/debug/pprof/")) {
    ServePprof(req, res);
  } else if (path == "/") {
    res.status = 200;
    res.body = "hello, world!\n";
  } else {
    http::WriteError(res, 404);
  }
}

void Mux::ServeLogger(const http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::WriteError(res, 405);
    return;
  }
  std::string head;
  // The body may arrive in pieces of any size, so the limit is applied to what head has gathered
  // so far. Returning true keeps the read going to the end.
  base::Error err = req.read_body([&](const char* data, size_t n) {
    // Only the first 10 bytes count; the rest is read and dropped.
    if (head.size() < 10) head.append(data, std::min(n, 10 - head.size()));
    return true;
  });
  if (err) {
    http::WriteError(res, 500, err.Text() + "\n");
    return;
  }
  // Trimming happens after the cut at 10 bytes, so leading blanks use up the allowance. The match
  // is on the whole word: "debugging" is refused.
  std::string level = base::AsciiLower(base::TrimAsciiSpace(head));
  if (level == "debug") {
    logger_.SetLevel(base::Level::kDebug);
    logger_.Warn("changed log level", {{"level", "debug"}});
  } else if (level == "default") {
    // The router's own logger carries the lowest level; the level chosen at
    // start-up is not restored.
    logger_.SetLevel(base::Level::kTrace);
    logger_.Warn("changed log level", {{"level", std::string(base::LevelName(base::Level::kTrace))}});
  } else {
    http::WriteError(res, 400);
    return;
  }
  res.status = 200;
}

void Mux::ServeDisconnect(const http::Request&, http::Response& res) {
  // A set error converts to true. The reply does not wait for the session to be dropped; it says
  // only that the request was passed on.
  if (auto err = opts_.disconnect()) {
    http::WriteError(res, 500, http::StatusText(500) + ": " + err.Text() + "\n");
    return;
  }
  res.status = 200;
  res.body = "disconnecting this agent from the API for 1 minute.\n";
}

}  // namespace wmagent
