/*
 * Start-up runs as one straight sequence: parse flags, settle memory and configuration, build the
 * logger, open the HTTP and API connections, then build tenants, publisher, updater and ad-hoc
 * handler, each from pieces made before it. Long-running work goes into one task group whose
 * context tells the tasks to stop. The built parts sit in a struct declared before the group, so
 * they outlive the tasks that use them. A step that fails returns its error at once, and leaving
 * the function cancels and joins the tasks already started. Moving a step means checking what it
 * reads and what later steps read from it.
 */
#include "cmd/watchmere-agent/run.h"

#include <grpc/support/log.h>
#include <uuid/uuid.h>

#include <iostream>
#include <mutex>

#include "adhoc/adhoc.h"
#include "base/backoff.h"
#include "base/context.h"
#include "base/task_group.h"
#include "browser/pool.h"
#include "cache/setup.h"
#include "cals/cals.h"
#include "checks/updater.h"
#include "cluster/gossip.h"
#include "cluster/node.h"
#include "cluster/ring_node.h"
#include "cmd/watchmere-agent/cluster_setup.h"
#include "cmd/watchmere-agent/flags.h"
#include "cmd/watchmere-agent/memlimit.h"
#include "cmd/watchmere-agent/mux.h"
#include "cmd/watchmere-agent/scrapers.h"
#include "cmd/watchmere-agent/signals.h"
#include "discovery/discovery.h"
#include "http/server.h"
#include "labelmode/labelmode.h"
#include "limits/limits.h"
#include "metamonitoring/metamonitoring.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "pb/watchmere/api_client.h"
#include "pusher/registry.h"
#include "pusher/v1/publisher.h"
#include "pusher/v2/publisher.h"
#include "scraper/adapters.h"
#include "scraper/scheduler.h"
#include "secrets/provider.h"
#include "telemetry/telemetry.h"
#include "tenants/manager.h"
#include "usage/usage.h"
#include "version/version.h"
#include "vexarunner/runner.h"
#include "vexaversion/vexaversion.h"

namespace wmagent {
namespace {

using namespace std::chrono_literals;

// The part of args[0] after the last slash: "/usr/bin/wm-probe" has its last slash at index 8, so
// substr(9) gives "wm-probe". A name without a slash is returned whole. The result appears in the
// usage text, the -version line and the root logger.
std::string ProgramName(const std::vector<std::string>& args) {
  if (args.empty()) return "watchmere-agent";
  const std::string& cmd = args[0];
  size_t slash = cmd.rfind('/');
  return slash == std::string::npos ? cmd : cmd.substr(slash + 1);
}

// The gRPC library's own log output, at its highest verbosity, goes to a
// child logger while -debug is on.
std::mutex g_grpc_log_mu;
// A global because gRPC takes a plain function pointer as its log hook, with no argument for user
// data. Guarded by g_grpc_log_mu; null means that messages are dropped.
base::Logger* g_grpc_logger = nullptr;

// Called by gRPC on whichever thread logs, so the lock is held through the Log call: RouteGrpcLogs
// cannot delete the logger while a message is being written.
void GrpcLogToLogger(gpr_log_func_args* args) {
  std::lock_guard<std::mutex> l(g_grpc_log_mu);
  if (!g_grpc_logger) return;
  // Debug is the starting value, so any severity other than INFO and ERROR is logged as debug.
  base::Level level = base::Level::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = base::Level::kInfo;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = base::Level::kError;
  g_grpc_logger->Log(level, args->message ? args->message : "",
                     {{"file", args->file ? args->file : ""}, {"line", args->line}});
}

void RouteGrpcLogs(const base::Logger& logger) {
  {
    // The lock covers only the swap of the logger. It is released before the gRPC calls below,
    // since a message logged from inside them would reach GrpcLogToLogger and take the same mutex.
    std::lock_guard<std::mutex> l(g_grpc_log_mu);
    // A second call in the same process replaces the earlier logger; deleting null on the first
    // call does nothing.
    delete g_grpc_logger;
    g_grpc_logger = new base::Logger(logger.With({{"component", "grpc"}}));
  }
  // The logger is in place before the hook is installed, so the first routed message already finds
  // it.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(GrpcLogToLogger);
}

// The standard collectors: build information, runtime and process.
base::Error RegisterMetrics(metrics::Registerer& registerer) {
  // Stops at the first collector that fails to register; those registered before it stay in the
  // registry.
  if (auto err =
          registerer.Register(metrics::NewBuildInfoCollector("watchmere-agent", version::Short(), version::Commit()))) {
    return err;
  }
  if (auto err = registerer.Register(metrics::NewRuntimeCollector())) return err;
  return registerer.Register(metrics::NewProcessCollector());
}

// The browser pool over the configured instances (default port 8080). Its
// sync task ends with ctx.
base::Result<std::shared_ptr<browser::Pool>> BuildBrowserPool(const base::ContextPtr& ctx, const BrowserPoolConfig& cfg,
                                                              metrics::Registerer& registerer,
                                                              const base::Logger& logger) {
  // Logged before discovery is set up, so the warning appears even when the addresses turn out to
  // be unusable.
  logger.Warn(
      "browser pool is experimental: the -browser-pool-* flags and their behavior may change or be removed in "
      "future releases");
  auto pool_logger = logger.With({{"subsystem", "browser_pool"}});
  auto discover = discovery::NewDiscoverer(cfg.addresses.Values(), browser::kDefaultInstancePort, pool_logger);
  if (!discover.Ok()) return base::Wrap("configuring browser pool discovery", discover.Error());
  browser::Config pc;
  pc.discover = *discover;
  pc.logger = pool_logger;
  // The context bounds the pool's background work and the registry gets its metrics. A failure
  // here is returned unwrapped; the caller adds "building browser pool".
  return browser::Pool::New(ctx, std::move(pc), &registerer);
}

// What start-up has built so far. Later steps read what earlier ones made.
struct Agent {
  Config cfg;
  feature::Collection features;
  base::Logger logger;
  std::shared_ptr<metrics::Registry> registry;
  // Written by the updater's is_connected callback and read by the mux, which is why both hold the
  // same object.
  std::shared_ptr<ReadynessHandler> readiness;
  // Created before the signal task starts and filled only once the updater exists; a SIGUSR1 in
  // between finds no hook and does nothing.
  std::shared_ptr<DisconnectHook> disconnect;
  std::shared_ptr<watchmere::Connection> api;
  std::shared_ptr<cache::Cache> cache;
  // Shared by the updater and the ad-hoc handler as senders and the tenant manager as receiver.
  std::shared_ptr<checks::TenantChan> tenant_ch;
  std::shared_ptr<tenants::Manager> tenants;
  std::shared_ptr<pusher::Publisher> publisher;
  std::shared_ptr<checks::ProbeChan> probe_ch;
  // The view of the cluster that the updater gets. It is a MonoNode without clustering and the
  // same object as ring with it.
  std::shared_ptr<cluster::Node> node;
  // Null unless clustering is enabled; the gossip and ring tasks are started only when it is set.
  std::shared_ptr<cluster::RingNode> ring;
  // Shut down before the ring node (whose transport it serves) goes.
  std::shared_ptr<cluster::GossipServer> gossip;
  // Tasks and the disconnect hook hold raw pointers to the updater, so it must stay alive until
  // the task group has been joined. The same goes for adhoc below.
  std::unique_ptr<checks::Updater> updater;
  std::unique_ptr<adhoc::Handler> adhoc;
};

}  // namespace

// Failures before the task group exists return with nothing to undo. Later ones rely on scope: the
// group is destroyed first and waits for its tasks, then the root context is cancelled, and the
// Agent struct goes after both. Keep these declarations in this order, because tasks use raw
// pointers into the struct.
base::Error Run(const std::vector<std::string>& args, std::shared_ptr<base::LogSink> log_sink,
                const RunOptions& options) {
  std::ostream& out = options.stdout_stream ? *options.stdout_stream : std::cout;
  std::ostream& err_out = options.stderr_stream ? *options.stderr_stream : std::cerr;
  // The process environment is used only when the caller supplies no lookup, which lets a test run
  // without inheriting variables.
  Getenv getenv = options.getenv ? options.getenv : ProcessEnvironment();

  // Flags.
  const std::string program = ProgramName(args);
  // Declared ahead of the root context and the group so that it is destroyed after them.
  Agent a;
  FlagSet fs(program);
  RegisterFlags(fs, a.cfg, a.features);
  // Drops the command name. With an empty args the offset is 0, because begin() + 1 would lie past
  // the end.
  auto parsed = fs.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      err_out << fs.Usage() << std::flush;
      // Help is returned as an error value although its status is 0, so the caller can tell "exit
      // now" from an agent that ran and stopped normally.
      return base::Make<ExitStatus>(0);
    case FlagSet::Outcome::kError:
      err_out << parsed.error << "\n" << fs.Usage() << std::flush;
      return base::Make<ExitStatus>(2);
    case FlagSet::Outcome::kOk:
      break;
  }

  // Answered before the configuration checks, so -version works without an API token, and before
  // any logger exists, so nothing is logged.
  if (a.cfg.report_version) {
    out << program << " version=\"" << version::Short() << "\" buildstamp=\"" << version::Buildstamp() << "\" commit=\""
        << version::Commit() << "\"\n"
        << std::flush;
    return {};
  }

  // Runs before the memory budget and the checks, so both see the settings as dev mode leaves
  // them.
  ApplyDevMode(a.cfg);

  if (a.cfg.auto_mem_limit) {
    // The budget is recorded for the components that size their buffers and
    // caches; nothing enforces it as a hard limit.
    auto budget = MemoryBudget(a.cfg.mem_limit_ratio, options.memory_root);
    if (!budget.Ok()) return budget.Error();
    // Two cases leave the limit alone: no budget was found, or a nonzero limit is already set. For
    // a memory limit of 2000000 bytes and a ratio of 0.5 the value set is 1000000.
    if (budget->has_value() && SoftMemoryLimit() == 0) SetSoftMemoryLimit(**budget);
  }

  // The names are collected here but reported only after the "starting" line, since no logger
  // exists yet.
  const RetiredFeatureNames retired = NamedRetiredFeatures(a.features);
  if (auto err = CheckConfig(a.cfg, a.features, getenv)) return err;

  // Root context and task group. Returning cancels the group and waits for
  // every task started so far.
  auto [root, cancel_root] = base::WithCancel(base::Background());
  // Cancels the root context on every return path, including the early error returns below.
  base::ScopedCancel root_guard(cancel_root);
  base::TaskGroup group(root);
  // Tasks wait on the group's context rather than on root, so they also end when the group itself
  // is cancelled.
  const base::ContextPtr& ctx = group.Ctx();

  // Logging.
  base::Logger::Options log_opts;
  log_opts.timestamp = true;
  log_opts.level = base::Level::kWarn;
  if (a.cfg.debug) {
    // Debug implies verbose. The flag is written back into the configuration, so code that reads
    // only verbose sees it on as well.
    a.cfg.verbose = true;
    log_opts.level = base::Level::kDebug;
  } else if (a.cfg.verbose) {
    log_opts.level = base::Level::kInfo;
  }
  // Without a sink everything goes to a discarding logger, so the code below can log without
  // testing for one.
  base::Logger root_logger = log_sink ? base::Logger(log_sink, program, log_opts) : base::Logger::Discard();
  a.logger = root_logger;
  if (a.cfg.debug) {
    RouteGrpcLogs(root_logger);
    // Caller information is added after the gRPC routing, so the gRPC child logger derives from
    // the plain root logger and carries no call site from the hook function.
    a.logger = root_logger.WithCaller();
  }

  // Signals. SIGUSR1 reaches whatever the check updater registers here.
  a.disconnect = std::make_shared<DisconnectHook>();
  {
    auto logger = a.logger.With({{"subsystem", "signal handler"}});
    auto disconnect = a.disconnect;
    // Started before the slower steps, so a signal during start-up is already consumed. On SIGINT
    // or SIGTERM the task returns an error, and that is what brings the rest of the group down.
    // The lambda copies its shared pointer, which keeps the hook alive.
    group.Go("signal", [ctx, logger, disconnect] { return SignalHandler(ctx, logger, *disconnect); });
  }

  // The configuration is already JSON, so it is passed as RawJson and embedded as an object
  // instead of a quoted string.
  a.logger.Info("starting", {{"version", version::Short()},
                             {"commit", version::Commit()},
                             {"buildstamp", version::Buildstamp()},
                             {"features", a.features.String()},
                             {"config", base::RawJson{ConfigJSON(a.cfg)}}});
  NotifyAboutDeprecatedFeatureFlags(retired, a.logger);

  std::shared_ptr<usage::Reporter> usage_reporter =
      usage::NewReporter(a.cfg.disable_usage_reports, usage::BuiltInEndpoint(), a.logger);

  a.registry = std::make_shared<metrics::Registry>();
  if (auto err = RegisterMetrics(*a.registry)) return err;
  // Every check's schedule runs on the process-wide scheduler.
  for (const auto& c : scraper::Scheduler::Default().Collectors()) {
    if (auto err = a.registry->Register(c)) return err;
  }

  {
    cache::SetupOptions cache_opts;
    cache_opts.kind = a.cfg.cache_type;
    // The server list is copied only if one was given; otherwise the option keeps its default.
    if (a.cfg.memcached_servers.items) cache_opts.memcached_servers = *a.cfg.memcached_servers.items;
    cache_opts.local_capacity = a.cfg.cache_local_capacity;
    cache_opts.local_ttl = a.cfg.cache_local_ttl;
    cache_opts.logger = a.logger.With({{"subsystem", "cache"}});
    auto c = cache::SetupCache(ctx, cache_opts);
    if (!c.Ok()) return c.Error();
    a.cache = *c;
  }

  // HTTP endpoints. Probes open sockets too: take every descriptor the
  // hard limit allows, and the server keeps to a fraction of them.
  http::RaiseFileLimit();
  // Shared with the updater's is_connected callback further down, so the readiness that the mux
  // reports follows the API session.
  a.readiness = NewReadynessHandler();
  MuxOpts mux_opts;
  mux_opts.logger = a.logger.With({{"subsystem", "mux"}});
  mux_opts.prom_registerer = a.registry;
  mux_opts.is_ready = a.readiness;
  mux_opts.change_log_level_enabled = a.cfg.enable_change_log_level;
  mux_opts.disconnect_enabled = a.cfg.enable_disconnect;
  mux_opts.pprof = {a.cfg.enable_pprof, a.cfg.pprof_block_profile_rate, a.cfg.pprof_mutex_profile_fraction};
  std::shared_ptr<Mux> mux = NewMux(std::move(mux_opts));

  http::Config http_cfg;
  http_cfg.listen_addr = a.cfg.http_listen_addr;
  http_cfg.logger = a.logger.With({{"subsystem", "http"}});
  http_cfg.read_timeout = 5s;
  // Allows a slow response such as a CPU profile far more time than the 5 s given for reading a
  // request.
  http_cfg.write_timeout = 60s;
  http_cfg.idle_timeout = 15s;
  // The handler captures the mux by shared pointer, so the mux lives as long as the server that
  // calls it.
  auto server = std::make_shared<http::Server>(
      ctx, [mux](const http::Request& req, http::Response& res) { mux->ServeHTTP(req, res); }, http_cfg);
  // The port is bound here and not inside the serving task, so an address in use ends start-up
  // with a direct error.
  auto listener = http::Listen(a.cfg.http_listen_addr);
  if (!listener.Ok()) return listener.Error();
  {
    // Held by shared pointer so the task can own the listener; the serving task then takes the
    // descriptor out with Release().
    std::shared_ptr<http::Listener> l = std::move(*listener);
    group.Go("http-shutdown", [ctx, server] {
      ctx->Wait();
      // The grace period hangs off the background context. One derived from ctx would be over at
      // once, because ctx has already ended at this point.
      auto [grace, cancel] = base::WithTimeout(base::Background(), 5s);
      base::ScopedCancel cancel_guard(cancel);
      base::IgnoreError(server->Shutdown(grace), "past the grace open requests are cut; the agent stops either way");
      // Returns no error, so a slow HTTP shutdown cannot become the reason the agent reports for
      // stopping.
      return base::Error();
    });
    group.Go("http-serve",
             [server, l] { return server->Run(std::make_unique<http::Listener>(l->Release(), l->Addr())); });
  }

  // The tenant channel, from the check updater and the ad-hoc handler to
  // the tenant manager.
  a.tenant_ch = std::make_shared<checks::TenantChan>(0);

  // The one API connection for every service client; closed when run returns.
  {
    auto conn = watchmere::Connection::Dial(a.cfg.grpc_api_server_addr, a.cfg.api_token.value, a.cfg.grpc_insecure);
    if (!conn.Ok()) {
      // The text is built by hand to name the server address, while the original error stays
      // attached as the cause.
      return base::WrapText("dialing GRPC server " + a.cfg.grpc_api_server_addr + ": " + conn.Error().Text(),
                            conn.Error());
    }
    a.api = *conn;
  }

  // Stays null when the vexa feature is off. The updater, the scrapers and the version task below
  // all take null to mean that there is no runner.
  std::shared_ptr<vexarunner::Runner> vexa_runner;
  if (a.features.IsSet(feature::kVexa)) {
    // Checked only with the feature on, so a bad blacklist does not stop an agent that would never
    // use it.
    if (auto err = ValidateCIDRs(a.cfg.vexa_blacklisted_ip)) return err;
    std::shared_ptr<browser::Pool> browser_pool;
    if (a.cfg.browser_pool.enabled) {
      auto pool = BuildBrowserPool(ctx, a.cfg.browser_pool, *a.registry, a.logger);
      if (!pool.Ok()) return base::Wrap("building browser pool", pool.Error());
      // Left null when the pool is disabled, and passed to the runner either way.
      browser_pool = *pool;
    }
    vexarunner::RunnerOpts ro;
    ro.uri = a.cfg.vexa_uri;
    ro.repository = a.cfg.vexa_repository;
    ro.blacklisted_ip = a.cfg.vexa_blacklisted_ip;
    ro.registerer = a.registry.get();
    ro.browser_pool = browser_pool;
    auto runner = vexarunner::New(ro);
    if (!runner.Ok()) return base::Wrap("building vexa runner", runner.Error());
    vexa_runner = *runner;
    if (ro.uri.starts_with("http://")) {
      // Scripts that use secrets get the tenant's secret-store token sent
      // along with them.
      a.logger.Warn(
          "the remote vexa runner is reached over plain http: secret-store tokens of scripted checks are sent "
          "unencrypted; use an https address");
    }
  } else if (a.cfg.browser_pool.enabled) {
    a.logger.Warn("browser pool configured but the vexa feature is disabled; ignoring");
  }

  a.tenants =
      std::make_shared<tenants::Manager>(ctx, watchmere::NewTenantsClient(a.api), a.tenant_ch, std::chrono::minutes(15),
                                         a.cache, a.logger.With({{"subsystem", "tenant_manager"}}));

  {
    // Maps the configured name to a factory function. A name other than the two registered here
    // makes Lookup fail, which ends start-up.
    pusher::Registry<pusher::Factory> publishers;
    publishers.MustRegister("v1", pusher::v1::NewPublisher);
    publishers.MustRegister("v2", pusher::v2::NewPublisher);
    auto factory = publishers.Lookup(a.cfg.selected_publisher);
    if (!factory.Ok()) return base::Wrap("creating publisher", factory.Error());
    a.publisher =
        (*factory)(ctx, a.tenants, a.logger.With({{"subsystem", "publisher"}, {"version", a.cfg.selected_publisher}}),
                   *a.registry);
  }

  // The limits, secrets, cost attribution and label mode lookups all go through the one tenant
  // manager, so it has to exist before them.
  auto tenant_limits = limits::NewTenantLimits(a.tenants);
  std::shared_ptr<secrets::SecretProvider> secret_provider =
      secrets::NewSecretProvider(a.tenants, std::chrono::seconds(60), a.logger.With({{"subsystem", "secretstore"}}));
  // The API hears of protocol secrets only when the feature is on and a
  // provider exists to resolve them.
  const bool supports_protocol_secrets = a.cfg.enable_protocol_secrets && secret_provider != nullptr;
  auto cost_attribution = cals::NewCostAttributionLabels(a.tenants);
  std::string instance_id;
  {
    uuid_t id;
    uuid_generate_random(id);
    // 37 bytes hold the text form of a UUID: 32 hex digits, 4 hyphens and the terminating zero.
    // The id is random, so each run of the agent reports telemetry under a new one.
    char text[37];
    uuid_unparse_lower(id, text);
    instance_id = text;
  }
  auto telemeter = telemetry::NewTelemeter(ctx, instance_id, std::chrono::minutes(a.cfg.telemetry_time_span),
                                           watchmere::NewTelemetryClient(a.api),
                                           a.logger.With({{"subsystem", "telemetry"}}), *a.registry);
  // Given to the updater always, and to the metamonitoring task only if telemetry is pushed.
  a.probe_ch = std::make_shared<checks::ProbeChan>(1);

  // The default for an agent on its own; replaced below when clustering is enabled, so the updater
  // always gets a node.
  a.node = std::make_shared<cluster::MonoNode>();
  // Stays empty without clustering. It is used again as the instance name in metamonitoring.
  std::string cluster_node_name;
  if (a.cfg.cluster.enabled) {
    a.logger.Warn(
        "clustering is experimental: the -cluster-* flags and their behavior may change or be removed in future "
        "releases");
    // An error here is not fatal: the name is still usable, being a generated one, and start-up
    // goes on after a warning.
    auto [name, err] = ResolveClusterNodeName(a.cfg.cluster);
    if (err) {
      a.logger.Warn("failed to resolve hostname; using generated cluster node name",
                    {{"error", err}, {"nodeName", name}});
    }
    cluster_node_name = name;
    if (a.cfg.cluster.key.value.empty()) {
      a.logger.Warn(
          "cluster gossip is unauthenticated: any host that reaches the gossip port can join the cluster and take "
          "checks over; set -cluster-key (or WM_AGENT_CLUSTER_KEY) on every agent of the probe");
    }
    auto ring = BuildClusterNode(a.cfg, name, a.logger.With({{"subsystem", "cluster"}}), a.registry.get());
    if (!ring.Ok()) return ring.Error();
    a.ring = std::move(*ring);
    // Both members now point to one object: node is what the updater works with, ring is what the
    // start and stop tasks need.
    a.node = a.ring;
  }

  {
    auto label_mode = labelmode::New(a.tenants);
    // Gathers what all scrapers share. The factory member is left empty, so NewScraperFactory
    // falls back to scraper::New.
    ScraperDeps deps;
    deps.publisher = a.publisher;
    deps.features = a.features;
    deps.limiter = scraper::LabelsLimiterFrom(tenant_limits);
    deps.telemeter = scraper::TelemeterFrom(telemeter);
    deps.cals = scraper::TenantCalsFrom(cost_attribution);
    deps.label_mode = scraper::TenantLabelModeFrom(label_mode);
    deps.runner = vexa_runner;
    deps.secrets = secret_provider;

    checks::UpdaterOptions u;
    u.conn = watchmere::NewChecksClient(a.api);
    u.logger = a.logger.With({{"subsystem", "updater"}});
    u.backoff = base::NewConnectionBackoff();
    u.tenant_ch = a.tenant_ch;
    u.probe_ch = a.probe_ch;
    auto readiness = a.readiness;
    // The local copy keeps the lambda from capturing the whole Agent struct by reference.
    u.is_connected = [readiness](bool connected) { readiness->Set(connected); };
    u.prom_registerer = a.registry;
    u.features = a.features;
    u.have_vexa_runner = vexa_runner != nullptr;
    u.scraper_factory = NewScraperFactory(std::move(deps));
    u.node = a.node;
    u.supports_protocol_secrets = supports_protocol_secrets;
    u.is_cluster_enabled = a.cfg.cluster.enabled;
    u.usage_reporter = usage_reporter;
    u.connection_state = [api = a.api] { return api->State(); };
    auto updater = checks::Updater::New(std::move(u));
    if (!updater.Ok()) return base::Wrap("cannot create checks updater", updater.Error());
    a.updater = std::move(*updater);
  }
  // Comes after the updater is built, because the ring's change callback asks that updater to
  // reconcile.
  if (a.ring) {
    // Bound before the ring starts, so other nodes can be answered from the first gossip exchange
    // and a taken port fails start-up directly.
    auto listener = http::Listen(":" + std::to_string(a.cfg.cluster.listen_port));
    if (!listener.Ok()) return base::Wrap("listening for cluster gossip", listener.Error());
    auto [route, handler] = a.ring->Handler();
    a.gossip = std::make_shared<cluster::GossipServer>(route, handler);
    std::shared_ptr<http::Listener> l = std::move(*listener);
    auto gossip = a.gossip;
    auto ring = a.ring;
    checks::Updater* updater = a.updater.get();
    group.Go("gossip-shutdown", [ctx, gossip] {
      ctx->Wait();
      auto [grace, cancel] = base::WithTimeout(base::Background(), 5s);
      base::ScopedCancel cancel_guard(cancel);
      // Unlike the HTTP shutdown task, this one hands its shutdown error to the group.
      return gossip->Shutdown(grace);
    });
    group.Go("gossip-serve", [gossip, l] { return gossip->Run(l->Release(), l->Addr()); });
    group.Go("ring-stop", [ctx, ring] {
      ctx->Wait();
      // Stops under a background context, since ctx has already ended when this line is reached
      // and would cut the stop short.
      return ring->Stop(base::Background());
    });
    // The callback holds a raw updater pointer, valid because the updater is destroyed only after
    // the group has been joined.
    group.Go("ring-start",
             [ctx, ring, updater] { return ring->Start(ctx, [updater] { updater->RequestReconcile(); }); });
  }
  {
    checks::Updater* updater = a.updater.get();
    // From here on SIGUSR1 ends the updater's current API session. The hook is fired from the
    // signal task, which belongs to the group and so is finished before the updater is destroyed.
    a.disconnect->Set([updater] { updater->Disconnect(); });
    group.Go("updater", [ctx, updater] { return updater->Run(ctx); });
  }

  {
    // Ad-hoc checks share the publisher, tenant channel, runner and secret provider with the
    // scheduled ones, but get a client and a backoff of their own, so retries on one stream do not
    // lengthen the delay on the other.
    adhoc::HandlerOpts h;
    h.conn = watchmere::NewAdHocChecksClient(a.api);
    h.logger = a.logger.With({{"subsystem", "adhoc"}});
    h.backoff = base::NewConnectionBackoff();
    h.publisher = a.publisher;
    h.connection_state = [api = a.api] { return api->State(); };
    h.tenant_ch = a.tenant_ch;
    h.prom_registerer = a.registry;
    h.features = a.features;
    h.supports_protocol_secrets = supports_protocol_secrets;
    h.is_cluster_enabled = a.cfg.cluster.enabled;
    h.vexa_runner = vexa_runner;
    h.secret_provider = secret_provider;
    auto handler = adhoc::Handler::New(std::move(h));
    if (!handler.Ok()) return base::Wrap("cannot create ad-hoc checks handler", handler.Error());
    a.adhoc = std::move(*handler);
    adhoc::Handler* running = a.adhoc.get();
    group.Go("adhoc", [ctx, running] { return running->Run(ctx); });
  }

  if (a.cfg.push_telemetry) {
    metamonitoring::HandlerOpts m;
    m.logger = a.logger.With({{"subsystem", "metamonitoring"}});
    m.registry = a.registry;
    m.publisher = a.publisher;
    m.interval = a.cfg.metrics_interval;  // 0 becomes 1 min
    m.probe_ch = a.probe_ch;
    m.instance = cluster_node_name;
    // The lambda is mutable because it moves its copy of the options into the handler, so it can
    // be run only once.
    group.Go("metamonitoring", [ctx, m]() mutable { return metamonitoring::NewHandler(std::move(m))->Run(ctx); });
  }

  // A non-null runner already implies that the vexa feature is on, so the flag is not tested
  // again.
  if (vexa_runner) {
    vexaversion::HandlerOpts v;
    v.vexa_runner = vexa_runner;
    v.vexa_client = watchmere::NewVexaClient(a.api);
    v.logger = a.logger.With({{"subsystem", "vexaversions"}});
    auto handler = std::make_shared<vexaversion::Handler>(std::move(v));
    group.Go("vexaversions", [ctx, handler] { return handler->Handle(ctx); });
  }

  // Blocks for the life of the agent. The signal task's error, such as "got signal terminated",
  // comes back through here.
  base::Error err = group.Wait();
  // Every scraper has stopped and cancelled its run, but a cancelled run may
  // still be unwinding on a scheduler thread, inside OpenSSL or libcurl; the
  // process must not tear those libraries down at exit under it.
  if (!scraper::Scheduler::Default().WaitQuiet(5s)) {
    // Only a warning: the wait is bounded at 5 s and the group's error is returned unchanged.
    a.logger.Warn("runs still going at shutdown", {{"limit", "5s"}});
  }
  return err;
}

}  // namespace wmagent
