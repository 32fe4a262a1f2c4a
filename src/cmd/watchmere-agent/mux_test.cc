/*
 * Drives the router without a socket: Fixture wires a Mux to a capturing log sink, a registry and
 * a readiness handler, and Do builds a request, runs ServeHTTP and returns the response. The tests
 * then compare the response with the traces it leaves in the shared objects, such as log lines,
 * metrics, the logger's level and the disconnect count. The constructor's extras flag turns the
 * logger, disconnect and profiling routes on or off together. The last test calls LookupSymbols
 * directly.
 */
#include "cmd/watchmere-agent/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/watchmere-agent/pprof.h"

namespace wmagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Fixture {
  explicit Fixture(bool extras, std::function<base::Error()> disconnect = nullptr) {
    sink = std::make_shared<base::CaptureSink>();
    base::Logger::Options o;
    o.level = base::Level::kInfo;
    logger = base::Logger(sink, "agent", o);
    registry = std::make_shared<metrics::Registry>();
    ready = NewReadynessHandler();
    MuxOpts opts;
    // The Mux gets a derived logger while the test keeps the original; the level tests read the
    // original to see that a change reaches loggers other than the router's own.
    opts.logger = logger.With({{"subsystem", "mux"}});
    opts.prom_registerer = registry;
    opts.is_ready = ready;
    opts.change_log_level_enabled = extras;
    opts.disconnect_enabled = extras;
    opts.pprof = {extras, 1000000, 100};
    opts.disconnect = disconnect ? disconnect : [this] {
      ++disconnects;
      return base::Error();
    };
    // opts is copied, but registry and ready are shared pointers, so a later ready->Set is seen by
    // the router.
    mux = NewMux(opts);
  }

  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    base::ContextPtr ctx = base::Background()) {
    http::Request req;
    req.method = method;
    req.target = target;
    // Without a "?" find returns npos and the whole target becomes the path.
    req.path = target.substr(0, target.find('?'));
    req.ctx = ctx;
    req.read_body = [body](const http::BodyReceiver& r) {
      // Delivered in small pieces, as a socket would.
      for (size_t i = 0; i < body.size(); i += 3) r(body.data() + i, std::min<size_t>(3, body.size() - i));
      return base::Error();
    };
    http::Response res;
    mux->ServeHTTP(req, res);
    return res;
  }

  std::shared_ptr<base::CaptureSink> sink;
  base::Logger logger;
  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<ReadynessHandler> ready;
  int disconnects = 0;
  std::unique_ptr<Mux> mux;
};

// Some handlers, such as the pprof index, leave the status at 0; it is read as 200 here, as
// ServeHTTP does.
int Status(const http::Response& r) { return r.status ? r.status : 200; }

TEST(Mux, GreetingAndNotFound) {
  Fixture f(false);
  auto r = f.Do("GET", "/");
  EXPECT_EQ(Status(r), 200);
  EXPECT_EQ(r.body, "hello, world!\n");
  EXPECT_EQ(f.Do("POST", "/").body, "hello, world!\n");
  // With the flags off, the optional routes must look just like a path that does not exist.
  // "/metrics/" and "/ready/" are there because a trailing slash is kept and then matches no
  // route.
  for (const std::string path : {"/nope", "/metrics/", "/ready/", "/logger", "/disconnect", "/debug/pprof/"}) {
    auto nf = f.Do("GET", path);
    EXPECT_EQ(Status(nf), 404) << path;
    EXPECT_EQ(nf.body, "Not Found\n") << path;
    EXPECT_EQ(nf.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(nf.Header("X-Content-Type-Options"), "nosniff");
  }
  auto moved = f.Do("GET", "/x/../ready?a=1");
  EXPECT_EQ(Status(moved), 301);
  EXPECT_EQ(moved.Header("Location"), "/ready?a=1");
}

TEST(Mux, ReadyOnlyFromTheFirstRegistration) {
  Fixture f(false);
  auto r = f.Do("GET", "/ready");
  EXPECT_EQ(Status(r), 503);
  EXPECT_EQ(r.body, "Service Unavailable\n");
  // Set(false) before the first Set(true) must not change anything either.
  f.ready->Set(false);
  EXPECT_EQ(Status(f.Do("GET", "/ready")), 503);
  f.ready->Set(true);
  r = f.Do("GET", "/ready");
  EXPECT_EQ(Status(r), 200);
  EXPECT_EQ(r.body, "ready");
  f.ready->Set(false);  // a session that ends keeps the agent ready
  EXPECT_EQ(Status(f.Do("GET", "/ready")), 200);
}

TEST(Mux, EveryRequestIsCountedAndLoggedByStatusClass) {
  Fixture f(false);
  f.Do("GET", "/");
  f.Do("GET", "/nope");
  f.Do("GET", "/ready");
  f.Do("GET", "/metrics");
  // The second scrape is the one examined: a response is rendered before its own request is
  // observed, so it can show the first scrape but not itself.
  auto r = f.Do("GET", "/metrics");
  EXPECT_EQ(Status(r), 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("# HELP http_requests_duration_seconds request duration\n"
                                "# TYPE http_requests_duration_seconds summary\n"));
  // "/" (14 bytes) and the first scrape.
  EXPECT_THAT(r.body, HasSubstr("http_requests_written_bytes_count{code=\"200\",method=\"GET\"} 2\n"));
  EXPECT_THAT(r.body, HasSubstr("http_requests_written_bytes_count{code=\"404\",method=\"GET\"} 1\n"));
  EXPECT_THAT(r.body, HasSubstr("http_requests_duration_seconds_count{code=\"503\",method=\"GET\"} 1\n"));
  // The first scrape has been counted by the time of the second.
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  // Both in-flight gauges read 1 because the scrape being served counts itself.
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\"} 0\n"));
  EXPECT_THAT(r.body, HasSubstr("http_requests_in_flight 1\n"));

  auto lines = f.sink->Lines();
  // One line per request and nothing else: with profiling off the constructor logs no warning that
  // would shift the indexes below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(
          R"({"level":"info","program":"agent","subsystem":"mux","method":"GET","url":"/","code":200,"duration":)"));
  // "hello, world!\n" is 13 characters and a newline.
  EXPECT_THAT(lines[0], HasSubstr(R"("bytes_written":14,)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"handled request")"));
  EXPECT_THAT(lines[1], HasSubstr(R"({"level":"warn")"));
  EXPECT_THAT(lines[2], HasSubstr(R"({"level":"error")"));
  EXPECT_THAT(lines[3], HasSubstr(R"("url":"/metrics")"));
}

TEST(Mux, LoggerSwitchesTheProcessWideLevel) {
  Fixture f(true);
  EXPECT_EQ(Status(f.Do("GET", "/logger")), 405);
  EXPECT_EQ(f.Do("GET", "/logger").body, "Method Not Allowed\n");
  // "debugging" has 9 bytes and so arrives whole; it is refused because a mere prefix match is not
  // enough.
  EXPECT_EQ(Status(f.Do("POST", "/logger", "debugging")), 400);
  EXPECT_EQ(f.logger.GetLevel(), base::Level::kInfo);

  // Blanks around the word and its case do not matter. Do delivers these 8 bytes as 3, 3 and 2, so
  // the word must be pieced together.
  auto r = f.Do("POST", "/logger", "  DEBUG\n");
  EXPECT_EQ(Status(r), 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(f.logger.GetLevel(), base::Level::kDebug);
  // The key "level" appears twice in the line: first the severity of the entry, then the level
  // that was chosen.
  EXPECT_THAT(f.sink->Text(), HasSubstr(R"("level":"warn","program":"agent","subsystem":"mux","level":"debug",)"));

  // Only the first 10 bytes count.
  EXPECT_EQ(Status(f.Do("POST", "/logger", "  default" + std::string(5000, ' ') + "x")), 200);
  // "default" selects trace, not the info level the fixture started with.
  EXPECT_EQ(f.logger.GetLevel(), base::Level::kTrace);
  EXPECT_THAT(f.sink->Text(), HasSubstr(R"("level":"trace",)"));
  EXPECT_EQ(Status(f.Do("POST", "/logger", "    default")), 400);  // "    defaul" in the first 10 bytes
}

TEST(Mux, DisconnectSignalsTheUpdater) {
  Fixture f(true);
  auto r = f.Do("GET", "/disconnect");
  EXPECT_EQ(Status(r), 200);
  EXPECT_EQ(r.body, "disconnecting this agent from the API for 1 minute.\n");
  EXPECT_EQ(f.disconnects, 1);

  // The error text of the callback must reach the client after the standard status text.
  Fixture failing(true, [] { return base::New("no such process"); });
  r = failing.Do("POST", "/disconnect");
  EXPECT_EQ(Status(r), 500);
  EXPECT_EQ(r.body, "Internal Server Error: no such process\n");
}

TEST(Mux, ProfilingRoutes) {
  Fixture f(true);
  // The warning comes from the constructor, so it is in the sink before any request is made.
  EXPECT_THAT(f.sink->Text(), HasSubstr(R"("block_profile_rate":1000000,"mutex_profile_fraction":100,)"));
  EXPECT_THAT(f.sink->Text(), HasSubstr("diagnostics: pprof profiling enabled"));
  EXPECT_EQ(Status(f.Do("GET", "/debug/pprof")), 301);
  auto index = f.Do("GET", "/debug/pprof/");
  EXPECT_EQ(Status(index), 200);
  EXPECT_THAT(index.body, HasSubstr("cmdline"));
  auto cmdline = f.Do("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(Status(cmdline), 200);
  // The first argument is the path of the test binary, so this expectation depends on the name the
  // build gives it.
  EXPECT_THAT(cmdline.body, HasSubstr("wm_cmd_watchmere_agent_test"));
  // Known but unsupported names get 501, which tells them apart from the 404 of a name like
  // "bogus".
  for (const std::string name : {"heap", "goroutine", "allocs", "block", "mutex", "threadcreate", "trace"}) {
    auto r = f.Do("GET", "/debug/pprof/" + name);
    EXPECT_EQ(Status(r), 501) << name;
    EXPECT_THAT(r.body, HasSubstr("not supported")) << name;
  }
  auto unknown = f.Do("GET", "/debug/pprof/bogus");
  EXPECT_EQ(Status(unknown), 404);
  EXPECT_EQ(unknown.body, "Unknown profile\n");

  // A profile ends with the agent's context; an ended context gives one at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Without the cancelled context the request below would block for its full 30 seconds.
  cancel();
  auto profile = f.Do("GET", "/debug/pprof/profile?seconds=30", "", ctx);
  EXPECT_EQ(Status(profile), 200);
  EXPECT_EQ(profile.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(profile.body.empty());
}

TEST(Pprof, SymbolLookup) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&LookupSymbols)));
  // Three words go in: a real address, a zero and a word that is no number. The last two must be
  // skipped without ending the lookup.
  std::string out = LookupSymbols(std::string(addr) + "+0x0+garbage");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("num_symbols: 1\n", 0), 0u);
  // dladdr reads the dynamic symbol table, so the function has to be exported from the test binary
  // or a shared library for its name to be found.
  EXPECT_THAT(out, HasSubstr(std::string(addr) + " wmagent::LookupSymbols"));
  EXPECT_EQ(LookupSymbols(""), "num_symbols: 1\n");
}

}  // namespace
}  // namespace wmagent
