/*
 * Runs a check script in a child vexa process and turns what the child leaves behind into a
 * response. Local::Run resolves a binary, prepares a temporary directory, an optional browser
 * session and a secrets file, waits for the child, then reads its log and metrics files back.
 * RunErrors gathers the errors of the child, the context and the log; IsUserError decides whether
 * the run still yields a response, and ErrorType names the outcome. Cleanup objects declared along
 * the way release the resources in reverse order on every return path.
 */
#include "vexarunner/local.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/logfmt.h"
#include "base/timefmt.h"

extern char** environ;

namespace vexarunner {

namespace {

using namespace std::chrono_literals;

// Runs a clean-up when the scope ends; clean-ups declared later run first.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  // Runs the clean-up already held, then empties the source so that one function cannot run twice.
  // Run can thus declare an empty Cleanup early, which fixes its place in the destruction order,
  // and fill it later.
  Cleanup& operator=(Cleanup&& o) noexcept {
    Run();
    fn_ = std::move(o.fn_);
    o.fn_ = nullptr;
    return *this;
  }
  ~Cleanup() { Run(); }

 private:
  void Run() {
    if (fn_) fn_();
    fn_ = nullptr;
  }
  std::function<void()> fn_;
};

base::Error Errno(const std::string& what) { return base::New(what + ": " + ::strerror(errno)); }

std::string TempDirPath() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// Creates an empty file dir/<random><suffix> (mode 0600) and returns its name.
base::Result<std::string> Mktemp(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // mkstemps replaces the six X characters in place, so name then holds the real file name. The
  // suffix length tells it where they are: 5 for ".json".
  std::string name = dir + "/" + prefix + "XXXXXX" + suffix;
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return base::Wrap("cannot create temporary file", Errno("open " + dir));
  if (::close(fd) != 0) return base::Wrap("cannot close temporary file", Errno("close " + name));
  return name;
}

// write may take only part of the data or be interrupted by a signal, so the loop goes on until
// nothing is left.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// The secrets configuration for the runner: {"url":..,"token":..} in a file
// of its own outside the run's directory, readable by the agent's user alone
// from the moment it exists. Returns its name; the clean-up removes it.
base::Result<std::string> CreateSecretConfigFile(const std::string& url, const std::string& token, Cleanup* cleanup) {
  std::string name = TempDirPath() + "/vexa-secrets-XXXXXX.json";
  int fd = ::mkstemps(name.data(), 5);  // mode 0600 from creation
  if (fd < 0) return base::Wrap("creating temp file", Errno("open"));
  *cleanup = Cleanup([name] { ::unlink(name.c_str()); });
  // The clean-up is set as soon as the file exists, so the failure returns below need only close
  // the descriptor.
  if (::fchmod(fd, 0600) != 0) {
    // Built before close, which may overwrite errno.
    base::Error err = Errno("chmod " + name);
    ::close(fd);
    return base::Wrap("setting file permissions", err);
  }
  std::string json;
  base::JsonWriter(&json).BeginObject().Member("url", url).Member("token", token).EndObject();
  if (auto err = WriteAll(fd, json)) {
    ::close(fd);
    return base::Wrap("writing config file", err);
  }
  if (::close(fd) != 0) return base::Wrap("closing config file", Errno("close " + name));
  return name;
}

// An unconfigured store is no error: the name comes back empty and BuildVexaArgs then leaves the
// secret arguments out. The log lines tell whether a token is present but do not contain it.
base::Result<std::string> SecretConfigFile(const base::Logger& logger, const SecretStore& store, Cleanup* cleanup) {
  logger.Debug("checking secret store configuration", {{"secretStoreIsConfigured", store.IsConfigured()},
                                                       {"secretStoreUrl", store.url},
                                                       {"hasSecretStoreToken", !store.token.empty()}});
  if (!store.IsConfigured()) {
    logger.Warn("No secret store configuration available");
    return std::string();
  }
  auto name = CreateSecretConfigFile(store.url, store.token, cleanup);
  if (!name.Ok()) return base::Wrap("cannot create secret config file", name.Error());
  logger.Debug("Using secret config file", {{"secret_config_file", *name}, {"secrets_url", store.url}});
  return name;
}

// Writes each line of a stream to the logger.
void DumpVexaOutputStream(const base::Logger& logger, base::Level level, std::string_view text,
                          const std::string& stream) {
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A line of 65536 bytes or more ends the dump of this stream; the lines before it have been
    // logged already.
    if (line.size() >= kMaxLine) {
      logger.Error("reading vexa output", {{"stream", stream}, {"error", "bufio.Scanner: token too long"}});
      return;
    }
    logger.Log(level, "vexa output", {{"stream", stream}, {"line", line}});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The character after the name must be '=', so VEXA_BROWSER_LOGX=1 does not count as
// VEXA_BROWSER_LOG, while VEXA_BROWSER_LOG= with an empty value does.
bool HasPrefixEntry(const std::vector<std::string>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string CommandText(const std::string& path, const std::vector<std::string>& args) {
  std::string s = path;
  for (const auto& a : args) s += " " + a;
  return s;
}

}  // namespace

std::vector<std::string> VexaEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& e : env) {
    // The probe's API token never reaches the customer's script.
    if (e.starts_with("WM_AGENT_API_TOKEN=") || e.starts_with("API_TOKEN=")) continue;
    out.push_back(e);
  }
  if (!HasPrefixEntry(out, "VEXA_BROWSER_LOG")) out.push_back("VEXA_BROWSER_LOG=info");
  if (!HasPrefixEntry(out, "VEXA_AUTO_EXTENSION_RESOLUTION")) out.push_back("VEXA_AUTO_EXTENSION_RESOLUTION=false");
  return out;
}

base::Result<std::string> BuildVexaRefID(const std::string& execution_id) {
  if (execution_id.empty()) return base::New("executionID is empty");
  return "wm:" + execution_id;
}

// Fixed arguments come first, then those that depend on version, secrets and check type, and the
// script last. A scripted check on version 2 with secrets gets 31 + 1 + 2 + 4 + 1 = 39.
std::vector<std::string> BuildVexaArgs(const base::Logger& logger, const version::Semver& vexa_version,
                                       const std::string& blacklisted_ip, const std::string& metrics_file,
                                       const std::string& log_file, const std::string& script_file,
                                       const Script& script, const std::string& secrets_file,
                                       const std::string& execution_id) {
  std::vector<std::string> args = {
      "run",
      "--out",
      "wm=" + metrics_file,
      "--log-format",
      "logfmt",
      "--log-output",
      "file=" + log_file,
      "--max-redirects",
      "10",
      "--batch",
      "10",
      "--batch-per-host",
      "4",
      "--no-connection-reuse",
      "--blacklist-ip",
      blacklisted_ip,
      "--block-hostnames",
      "*.cluster.local",
      "--summary-time-unit",
      "s",
      "--dns",
      "ttl=30s,select=random,policy=preferIPv4",
      "--address",
      "",
      "--no-thresholds",
      "--no-usage-report",
      "--no-color",
      "--summary-mode",
      "disabled",
      "--verbose",
      "--throw",
  };
  if (vexa_version.Major() >= 2) args.push_back("--log-ns-timestamps");
  if (!secrets_file.empty()) {
    logger.Debug("Adding secret source configuration to vexa", {{"configFile", secrets_file}});
    args.push_back("--secret-source");
    args.push_back("brennixsecrets=config=" + secrets_file);
  } else {
    logger.Debug("No secret source configuration to add to vexa");
  }
  // Browser checks get a reference instead of --vus and --iterations. A missing execution
  // identifier costs only that reference: the run goes on after a warning.
  if (script.check_info.type == "browser") {
    auto ref = BuildVexaRefID(execution_id);
    if (ref.Ok()) {
      args.push_back("-e");
      args.push_back("VEXA_CLOUD_PUSH_REF_ID=" + *ref);
    } else {
      logger.Warn("error building vexaRefID", {{"error", ref.Error()}});
    }
  } else {
    args.insert(args.end(), {"--vus", "1", "--iterations", "1"});
  }
  args.push_back(script_file);
  return args;
}

std::chrono::nanoseconds BrowserAcquireTimeout(const base::ContextPtr& ctx, std::chrono::nanoseconds check_timeout) {
  constexpr std::chrono::nanoseconds kMax = 30s;
  auto deadline = ctx->Deadline();
  if (!deadline) return kMax;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now());
  // Leaves the check its full timeout where possible, but grants at least half of it to the
  // acquisition. With 60 s left and a 50 s check, 10 s is below 25 s, so the result is 25 s; with
  // 100 s left and a 10 s check, 90 s is cut to 30 s.
  auto t = std::max(left - check_timeout, check_timeout / 2);
  return std::min(t, kMax);
}

// Reads up to limit, then tries for one more byte to tell a file that just fits from a longer one.
// What the caller already had in *buf stays in front and does not count towards limit.
base::Error ReadFileLimit(const std::string& path, size_t limit, std::string* buf, bool* truncated) {
  *truncated = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap("opening file", Errno("open " + path));
  Cleanup close_fd([fd] { ::close(fd); });
  size_t copied = 0;
  char chunk[16384];
  while (copied < limit) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap("reading file", Errno("read " + path));
    if (n == 0) return base::Error();
    buf->append(chunk, static_cast<size_t>(n));
    copied += static_cast<size_t>(n);
  }
  char extra;
  ssize_t n;
  do {
    n = ::read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return base::Error();
  *truncated = true;
  // With limit 6, "ab\ncdef" is read as "ab\ncde" and cut to "ab\n". The search covers the
  // caller's earlier text too; a buffer without a line end stays as it is.
  if (size_t nl = buf->rfind('\n'); nl != std::string::npos) buf->resize(nl + 1);
  return base::Error();
}

// The first matching record at level error decides, and within a record the source is tested
// before the message. A malformed record ends the scan with no error, even if a match would
// follow.
base::Error ErrorFromLogs(std::string_view logs) {
  base::LogfmtDecoder d(logs);
  while (d.ScanRecord()) {
    // Declared inside the loop so that a key missing from this record cannot inherit the previous
    // record's value.
    std::string level, source, msg;
    while (d.ScanKeyval()) {
      if (d.Key() == "level") level = d.Value();
      if (d.Key() == "source") source = d.Value();
      if (d.Key() == "msg") msg = d.Value();
    }
    if (d.Err()) return base::Error();
    if (level != "error") continue;
    if (source == "stacktrace") return ErrStacktrace();
    if (msg.starts_with("Uncaught (in promise)")) return ErrThrown();
  }
  return base::Error();
}

std::string RunErrors::Text() const {
  std::string out;
  // The order is fixed and absent errors leave no blank line. A child killed at the timeout gives
  // "signal: killed", then "context deadline exceeded".
  for (const base::Error* e : {&child, &context, &logs}) {
    if (!*e) continue;
    if (!out.empty()) out += "\n";
    out += e->Text();
  }
  return out;
}

// The log's error plays no part, since Run asks before the log is read. Status 126 gives true and
// 127 false; a child error that is neither a deadline nor an exit status gives false.
bool IsUserError(const RunErrors& errs) {
  if (base::Is(errs.context, base::DeadlineExceeded()) || base::Is(errs.child, base::DeadlineExceeded())) return true;
  const auto* exit = base::As<base::ExitError>(errs.child);
  return exit && exit->exit_code < 127;
}

// The order of the tests matters. A kill at the deadline also leaves an exit error, so the
// deadline comes first. The log comes before the exit status: status 1 with an uncaught error is
// "failed", status 1 alone "aborted".
std::string ErrorType(const RunErrors& errs) {
  if (errs.empty()) return "";
  if (base::Is(errs.context, base::DeadlineExceeded()) || base::Is(errs.child, base::DeadlineExceeded()))
    return "timeout";
  if (base::Is(errs.logs, ErrStacktrace())) return "aborted";
  if (base::Is(errs.logs, ErrThrown())) return "failed";
  const auto* exit = base::As<base::ExitError>(errs.child);
  if (!exit) return "unknown";
  if (exit->exit_code >= 128) return "killed";
  return "aborted";
}

// Returns an error when the run could not be carried out, and a response with error_code set when
// the script failed or ran out of time. The check's timeout covers only the part from run_ctx on.
base::Result<RunResponse> Local::Run(const base::ContextPtr& ctx, const Script& script, const SecretStore& secret_store,
                                     const std::string& execution_id) {
  base::Logger logger = opts_.logger.With(
      {{"checkInfo", script.check_info.LogForm()}, {"vexaChannelManifest", script.vexa_channel_manifest}});
  std::string constraint = script.vexa_channel_manifest;
  if (constraint.empty()) {
    constraint = "*";
    logger.Warn("Script does not have a vexa channel assigned. Latest available version will be used.");
  }
  auto entry = opts_.repository->Resolve(constraint);
  if (!entry.Ok()) return base::Wrap("cannot resolve vexa version", entry.Error());
  const std::string vexa_version = entry->version.String();
  logger = logger.With({{"vexaVersion", vexa_version}, {"vexaPath", entry->path}});

  // Refused before anything is created, so there is nothing to undo. The value counts
  // milliseconds.
  if (script.settings.timeout == 0) return ErrNoTimeout();
  const auto timeout = std::chrono::milliseconds(script.settings.timeout);

  std::string dir = TempDirPath() + "/vexa-runnerXXXXXX";
  if (!::mkdtemp(dir.data())) return base::Wrap("cannot create temporary directory", Errno("mkdir"));
  // As the first Cleanup declared it runs last, after the secrets file, the run context and the
  // browser session are dealt with. It captures dir and logger by reference, so both must be
  // declared above it.
  Cleanup remove_dir([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
      logger.Error("cannot remove temporary directory", {{"error", base::New(ec.message())}, {"severity", "critical"}});
  });

  auto metrics_file = Mktemp(dir, "", ".json");
  if (!metrics_file.Ok()) return base::Wrap("cannot obtain temporary metrics filename", metrics_file.Error());
  auto log_file = Mktemp(dir, "", ".log");
  if (!log_file.Ok()) return base::Wrap("cannot obtain temporary logs filename", log_file.Error());
  auto script_file = Mktemp(dir, "", ".js");
  if (!script_file.Ok()) return base::Wrap("cannot obtain temporary script filename", script_file.Error());
  {
    // Mktemp has already created the file, so it is opened without O_CREAT. A close failure counts
    // too, because a delayed write error can surface there, but it does not replace an earlier
    // error.
    int fd = ::open(script_file->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    base::Error err = fd < 0 ? Errno("open " + *script_file) : WriteAll(fd, script.script);
    if (fd >= 0 && ::close(fd) != 0 && !err) err = Errno("close " + *script_file);
    if (err) return base::Wrap("cannot write temporary script file", err);
  }

  // A browser session for browser checks when a pool is configured.
  std::vector<std::string> session_env;
  Cleanup release_session;
  if (opts_.browser_pool && script.check_info.type == "browser") {
    // The wait for a session has its own limit and ends before run_ctx starts, so it does not use
    // up the check's timeout.
    auto [acquire_ctx, end_acquire] = base::WithTimeout(ctx, BrowserAcquireTimeout(ctx, timeout));
    auto session = opts_.browser_pool->Acquire(acquire_ctx, script.check_info);
    end_acquire();
    if (!session.Ok()) return base::Wrap("acquiring browser session", session.Error());
    session_env.push_back("VEXA_BROWSER_WS_URL=" + session->ws_url);
    // The release gets a background context, so it does not depend on ctx, which may have ended by
    // then.
    release_session = Cleanup([release = session->release] {
      if (release) release(base::Background());
    });
  }

  auto [run_ctx, cancel_run] = base::WithTimeout(ctx, timeout);
  Cleanup end_run(cancel_run);

  Cleanup remove_secrets;
  auto secrets_file = SecretConfigFile(logger, secret_store, &remove_secrets);
  if (!secrets_file.Ok()) return secrets_file.Error();

  base::SubprocessOptions child;
  child.path = entry->path;
  child.args = BuildVexaArgs(logger, entry->version, opts_.blacklisted_ip, *metrics_file, *log_file, *script_file,
                             script, *secrets_file, execution_id);
  child.dir = dir;
  child.env = VexaEnv(ProcessEnvironment());
  child.env.insert(child.env.end(), session_env.begin(), session_env.end());
  child.output_limit = kMaxLogBytes;
  child.wait_delay = 5s;

  // The wall clock stamps the log's header line; the steady clock measures the duration, which a
  // clock change cannot distort.
  const auto start_wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  logger.Info("running vexa script", {{"command", CommandText(child.path, child.args)}});
  base::SubprocessResult result = base::RunSubprocess(run_ctx, child);
  const auto duration = std::chrono::steady_clock::now() - start;

  RunErrors errs{result.err, run_ctx->Err(), {}};
  // Only the child and the context decide here. After a deadline or a status below 127 the normal
  // path goes on, so what the script wrote before it ended is still returned.
  if (!errs.empty() && !IsUserError(errs)) {
    base::Error run_err = base::New(errs.Text());
    logger.Error("cannot run vexa", {{"error", run_err}, {"duration", base::FormatDuration(duration)}});
    DumpVexaOutputStream(opts_.logger, base::Level::kError, result.stdout_text, "stdout");
    DumpVexaOutputStream(opts_.logger, base::Level::kError, result.stderr_text, "stderr");
    std::string logs;
    bool cut;
    if (ReadFileLimit(*log_file, kMaxLogBytes, &logs, &cut)) logs.clear();
    DumpVexaOutputStream(opts_.logger, base::Level::kInfo, logs, "logs");
    return base::WrapText("executing vexa script: " + run_err.Text(), result.err ? result.err : errs.context);
  }

  // ReadFileLimit appends to this header. The header ends in a line end, so a cut cannot reach
  // into it, and the limit applies to the file's bytes alone.
  std::string logs = "time=" + base::Quote(base::FormatRFC3339Nano(start_wall)) +
                     " level=info vexaChannelManifest=" + base::Quote(constraint) +
                     " vexaversion=" + base::Quote(vexa_version) + " vexaPath=" + base::Quote(entry->path) +
                     " msg=\"Check will be run with resolved vexa version\"\n";
  bool truncated = false;
  if (auto err = ReadFileLimit(*log_file, kMaxLogBytes, &logs, &truncated)) return base::Wrap("reading vexa logs", err);
  if (truncated) {
    logger.Warn("Logs output larger than limit, truncating", {{"filename", *log_file}, {"limitBytes", kMaxLogBytes}});
    logs += "level=error msg=\"Log output truncated at " + std::to_string(kMaxLogBytes) + " bytes\"\n";
  }
  std::string metrics;
  if (auto err = ReadFileLimit(*metrics_file, kMaxMetricsBytes, &metrics, &truncated))
    return base::Wrap("reading vexa metrics", err);
  // ReadFileLimit resets truncated, so the log's result does not carry over. The notice goes to
  // logs, which keeps the metrics text free of foreign lines.
  if (truncated) {
    logger.Warn("Metrics output larger than limit, truncating",
                {{"filename", *metrics_file}, {"limitBytes", kMaxMetricsBytes}});
    logs += "level=error msg=\"Metrics output truncated at " + std::to_string(kMaxMetricsBytes) + " bytes\"\n";
  }

  RunResponse resp;
  // The truncation notices are at level error but have neither the source nor the message looked
  // for, so truncation alone does not fail a run.
  errs.logs = ErrorFromLogs(logs);
  if (!errs.empty()) {
    resp.error_code = ErrorType(errs);
    resp.error = errs.Text();
  }
  resp.metrics = std::move(metrics);
  resp.logs = std::move(logs);
  return resp;
}

// The detached thread owns copies of the options, the channel and ctx, so it may outlive this
// Local. On a repository error the channel closes without a value, which a receiver must expect.
std::shared_ptr<VersionsChan> Local::Versions(const base::ContextPtr& ctx) {
  auto ch = std::make_shared<VersionsChan>();
  // One report; the task ends once the list is taken or ctx ends.
  std::thread([ch, ctx, opts = opts_] {
    auto entries = opts.repository->Entries();
    if (!entries.Ok()) {
      opts.logger.Error("Could not retrieve vexa versions from repository",
                        {{"error", entries.Error()},
                         {"vexaRepository", opts.repository->Root()},
                         {"vexaRepositoryOverride", opts.repository->OverridePath()}});
    } else {
      std::vector<std::string> versions;
      for (const auto& e : *entries) versions.push_back(e.version.String());
      if (!ch->Send(ctx, std::move(versions)))
        opts.logger.Error("Aborting vexa version reporting", {{"error", ctx->Err()}});
    }
    ch->Close();
  }).detach();
  return ch;
}

std::shared_ptr<Runner> Local::WithLogger(base::Logger logger) const {
  LocalOpts o = opts_;
  o.logger = std::move(logger);
  return std::make_shared<Local>(std::move(o));
}

}  // namespace vexarunner
