/*
 * Builds the runner that the options ask for, either a client for a remote HTTP service or a local
 * one backed by a repository of binaries, and turns a model check into the type and metadata that
 * travel with its script. One metadata writer serves both the JSON form and the log form, so the
 * two agree on order and value types. The error functions each hand out one shared object, built
 * on the first call.
 */
#include "vexarunner/runner.h"

#include "model/check.h"
#include "pb/watchmere/enums.h"
#include "vexarunner/local.h"
#include "vexarunner/remote.h"
#include "vexarunner/version/repository.h"

namespace vexarunner {

namespace {

base::Error Sentinel(const char* text) { return base::New(text); }

}  // namespace

const base::Error& ErrNoTimeout() {
  static const base::Error kE = Sentinel("check has no timeout");
  return kE;
}
const base::Error& ErrBuggyRunner() {
  static const base::Error kE = Sentinel("runner returned buggy response");
  return kE;
}
const base::Error& ErrFromRunner() {
  static const base::Error kE = Sentinel("runner reported an error");
  return kE;
}
const base::Error& ErrStacktrace() {
  static const base::Error kE = Sentinel("fatal error occurred while running the script");
  return kE;
}
const base::Error& ErrThrown() {
  static const base::Error kE = Sentinel("uncaught error occurred while running the script");
  return kE;
}

namespace {

// Adds the pairs to an object the caller has already opened, in vector order. The last branch
// relies on Value having three alternatives: with a fourth, std::get would throw for it.
void WriteMetadata(base::JsonWriter& w, const std::vector<std::pair<std::string, CheckInfo::Value>>& metadata) {
  for (const auto& [k, v] : metadata) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      w.Double(*d);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
}

}  // namespace

void CheckInfo::WriteJson(base::JsonWriter& w) const {
  w.BeginObject().Member("type", type).Key("metadata").BeginObject();
  WriteMetadata(w, metadata);
  w.EndObject().EndObject();
}

// The lambda holds a copy, so it stays valid after this object is gone. Unlike in WriteJson, the
// metadata sits beside "type" and not in a nested object.
base::LogObject CheckInfo::LogForm() const {
  return base::LogObject{[info = *this](base::JsonWriter& w) {
    w.BeginObject().Member("type", info.type);
    WriteMetadata(w, info.metadata);
    w.EndObject();
  }};
}

CheckInfo CheckInfoFromWM(const model::Check& check) {
  CheckInfo info;
  info.type = watchmere::String(check.Type());
  info.metadata = {
      {"id", check->id()},           {"tenantID", check->tenantid()}, {"regionID", check.RegionId()},
      {"created", check->created()}, {"modified", check->modified()},
  };
  return info;
}

base::Result<std::shared_ptr<Runner>> New(const RunnerOpts& opts) {
  base::Logger discard;
  // The prefix alone decides, so "https" addresses come here too, while an empty uri falls through
  // to the repository.
  if (opts.uri.size() >= 4 && opts.uri.starts_with("http")) {
    if (opts.browser_pool) return base::New("browser pool is not supported with a remote vexa runner");
    // Without a registerer the metrics go to a registry of their own, which
    // nobody gathers; the metrics outlive it.
    metrics::Registry private_registry;
    HttpRunnerOpts ho;
    ho.url = TrimRunSuffix(opts.uri);
    ho.logger = discard;
    ho.metrics = NewHTTPMetrics(opts.registerer ? *opts.registerer : private_registry, ho.grace_time);
    return std::shared_ptr<Runner>(std::make_shared<HttpRunner>(std::move(ho)));
  }
  // Fails when both texts are empty or a path is unusable, so a bad setup shows before the first
  // run.
  auto repo = version::Repository::New(opts.repository, opts.uri);
  if (!repo.Ok()) return base::Wrap("building repository", repo.Error());
  LocalOpts lo;
  lo.repository = *repo;
  lo.logger = discard;
  lo.blacklisted_ip = opts.blacklisted_ip;
  lo.browser_pool = opts.browser_pool;
  return std::shared_ptr<Runner>(std::make_shared<Local>(std::move(lo)));
}

}  // namespace vexarunner
