/*
 * Drives the usage reporters, the record's JSON form, the probe hash and start-up's reporter
 * choice against small HTTP servers on loopback. A test builds a Server, points a reporter at its
 * URL and sends a sample probe; the server's handler thread stores what arrived, and the test
 * thread reads it back through locked getters. Time zone and proxy settings are process-wide
 * environment state, so scoped guards change them and put the old values back. Tests that hold a
 * request open must release it before the Server goes out of scope, because its destructor joins
 * the listening thread.
 */
#include "usage/usage.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "version/version.h"

namespace usage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback HTTP server that records the last request it got.
class Server {
 public:
  // The handler only shapes the answer; recording happens in any case. Without a handler the
  // request is still recorded and httplib's default answer goes out.
  explicit Server(std::function<void(const httplib::Request&, httplib::Response&)> handler = nullptr) {
    auto h = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        // Runs on a server thread while the test thread may be reading. The lock covers the
        // recording alone, so a handler that blocks in Stall::Wait does not also block the
        // getters.
        std::lock_guard<std::mutex> lock(mu_);
        ++requests_;
        method_ = req.method;
        path_ = req.path;
        target_ = req.target;
        body_ = req.body;
        content_type_ = req.get_header_value("Content-Type");
      }
      if (handler) handler(req, res);
    };
    srv_.Post(".*", h);
    // GET is recorded too, so a client that followed a redirect with a GET would show up in
    // Requests().
    srv_.Get(".*", h);
    // Binding before the thread starts makes port_ final by then, which is why URL() and Port()
    // read it without the lock.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread of its own. The constructor then
    // polls until the server is running, so a test can send at once.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind return; joining first would wait forever. A handler still
    // blocked would hold this up as well.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string Method() const {
    std::lock_guard<std::mutex> l(mu_);
    return method_;
  }
  std::string Path() const {
    std::lock_guard<std::mutex> l(mu_);
    return path_;
  }
  std::string Target() const {
    std::lock_guard<std::mutex> l(mu_);
    return target_;
  }
  std::string Body() const {
    std::lock_guard<std::mutex> l(mu_);
    return body_;
  }
  std::string ContentType() const {
    std::lock_guard<std::mutex> l(mu_);
    return content_type_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  int requests_ = 0;
  std::string method_, path_, target_, body_, content_type_;
};

// Name, id, region, public flag and tenant id feed the expected hash 12699912504362019035, so
// changing one of them here means changing that number in two tests. Version, labels and latitude
// do not affect it.
watchmere::Probe SampleProbe() {
  watchmere::Probe p;
  p.set_id(42);
  p.set_tenantid(1001);
  p.set_name("probe-one");
  p.set_region("EMEA");
  p.set_version("v1.2.3");
  p.set_latitude(51.5f);
  auto* l = p.add_labels();
  l->set_name("site");
  l->set_value("lon");
  return p;
}

// Given unsorted and with a space after the comma; the posted record is expected to hold
// "protocol-secrets,vexa".
feature::Collection SampleFeatures() {
  auto f = feature::NewCollection();
  EXPECT_FALSE(f.Set("vexa, protocol-secrets"));
  return f;
}

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. An empty old_ means TZ was not set, and the destructor then unsets it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so tzset is needed after each change of TZ, here and on
    // restore.
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(HTTPReporterTest, PostsTheReportAsJSON) {
  ScopedTZ tz("UTC");
  Server srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // The extra 750 ms show that createdAt is cut to the second, not rounded: 1700000000.75 still
  // gives 22:13:20.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(750)));
  HTTPReporter reporter(srv.URL(), kRequestTimeout, clock);

  auto probe = SampleProbe();
  auto err = reporter.ReportProbe(base::Background(), probe, SampleFeatures());
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(srv.Requests(), 1);
  EXPECT_EQ(srv.Method(), "POST");
  EXPECT_EQ(srv.Path(), "/watchmere-agent-usage-report");
  EXPECT_EQ(srv.ContentType(), "application/json");
  // The body is compared as a whole string, so key order and spacing count too. The hash goes out
  // as a JSON string: it is above the signed 64-bit maximum and could lose digits in readers that
  // hold numbers as doubles.
  std::string expected = std::string(R"({"createdAt":"2023-11-14T22:13:20Z","os":")") + version::OperatingSystem() +
                         R"(","arch":")" + version::Architecture() + R"(","report":)" +
                         nlohmann::json(probe.ShortDebugString()).dump() +
                         R"(,"version":"v1.2.3","public":false,"features":"protocol-secrets,vexa",)"
                         R"("usageStatsId":"12699912504362019035","tenantId":1001,"probeId":42})";
  EXPECT_EQ(srv.Body(), expected);
  // The compact text form names the probe's fields.
  EXPECT_THAT(probe.ShortDebugString(), HasSubstr("name: \"probe-one\""));
}

TEST(HTTPReporterTest, NonOKStatusFails) {
  // 201 and 204 are successes in HTTP but still errors here, since only 200 is accepted. The 301
  // points back at the same server, so following it would raise the request count to 2.
  for (int status : {201, 204, 301, 404, 500}) {
    SCOPED_TRACE(status);
    Server srv([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status == 301) res.set_header("Location", "/elsewhere");
    });
    HTTPReporter reporter(srv.URL());
    auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
    EXPECT_EQ(err.Text(), "unexpected status code: " + std::to_string(status));
    EXPECT_EQ(srv.Requests(), 1);  // not followed, not retried
  }
}

TEST(HTTPReporterTest, LargeAnswerIsNotRead) {
  // 8 << 20 is 8388608 bytes, 8 MiB. What is asserted is that a body of this size does not turn a
  // 200 into an error.
  Server srv([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(8 << 20, 'x'), "text/plain");
  });
  HTTPReporter reporter(srv.URL());
  auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
  EXPECT_FALSE(err) << err.Text();
}

TEST(HTTPReporterTest, ServerDown) {
  int port;
  {
    // Living only for this block, the server yields a port that was just in use and has no
    // listener afterwards, so the connection fails.
    Server gone;
    port = gone.Port();
  }
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  HTTPReporter reporter(endpoint);
  auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("failed to do request: Post \"" + endpoint + "/watchmere-agent-usage-report\": "));
}

TEST(HTTPReporterTest, BadEndpointFailsToCreateRequest) {
  // The IPv6 bracket is never closed, so the URL fails to parse and the error is the "create
  // request" kind, not the "do request" kind.
  HTTPReporter reporter("http://[::1");
  auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
  EXPECT_THAT(err.Text(), StartsWith("failed to create request: parse \"http://[::1/watchmere-agent-usage-report\": "));
}

// A server that holds every request until released.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The predicate guards against spurious wake-ups and also lets a Wait that starts after Release
  // return at once.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(HTTPReporterTest, SlowServerHitsTheRequestLimit) {
  // Declared before the server so that it outlives the handler threads that use it.
  Stall stall;
  Server srv([&](const httplib::Request&, httplib::Response& res) {
    stall.Wait();
    res.status = 200;
  });
  // 200 ms replaces the 10 s default to keep the test short. The handler stays blocked, so only
  // the limit can end the call.
  HTTPReporter reporter(srv.URL(), std::chrono::milliseconds(200));
  auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
  // Must come before srv is destroyed, or the destructor would wait for a handler that never
  // returns.
  stall.Release();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded()));
  EXPECT_EQ(err.Text(), "failed to do request: Post \"" + srv.URL() +
                            "/watchmere-agent-usage-report\": context deadline exceeded "
                            "(Client.Timeout exceeded while awaiting headers)");
}

TEST(HTTPReporterTest, CallerCancelEndsTheRequest) {
  Stall stall;
  // Written on the server's thread and polled by the canceller, hence atomic. Waiting for it means
  // the cancel hits a request already in flight, not one yet to be sent.
  std::atomic<bool> arrived{false};
  Server srv([&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    stall.Wait();
    res.status = 200;
  });
  HTTPReporter reporter(srv.URL());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture copies cancel because a C++17 lambda cannot capture a structured binding
  // directly.
  std::thread canceller([&, cancel = cancel] {
    while (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto err = reporter.ReportProbe(ctx, SampleProbe(), SampleFeatures());
  canceller.join();
  stall.Release();
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_EQ(err.Text(),
            "failed to do request: Post \"" + srv.URL() + "/watchmere-agent-usage-report\": context canceled");
}

// Sets one environment variable for a scope, or removes it when value is null, and restores the
// earlier state at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(HTTPReporterTest, GoesThroughTheProxyFromTheEnvironment) {
  Server proxy([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ScopedEnv p("http_proxy", proxy.URL().c_str());
  // Both spellings are cleared so that an exclusion inherited from the caller's environment cannot
  // bypass the proxy.
  ScopedEnv np1("no_proxy", nullptr);
  ScopedEnv np2("NO_PROXY", nullptr);
  // Nothing listens there: only the proxy can answer.
  HTTPReporter reporter("http://127.0.0.2:1");
  auto err = reporter.ReportProbe(base::Background(), SampleProbe(), SampleFeatures());
  ASSERT_FALSE(err) << err.Text();
  // A plain HTTP request to a proxy names the absolute URL in its request line, so the raw target
  // is checked here instead of the path.
  EXPECT_EQ(proxy.Target(), "http://127.0.0.2:1/watchmere-agent-usage-report");
}

TEST(NoOPReporterTest, DoesNothing) {
  auto r = NewNoOPReporter();
  EXPECT_FALSE(r->ReportProbe(base::Background(), SampleProbe(), SampleFeatures()));
}

TEST(ReportTest, EscapesHTMLCharacters) {
  Report r;
  r.report = "name: \"<a&b>\"";
  EXPECT_THAT(r.ToJSON(), HasSubstr(R"("report":"name: \"\u003ca\u0026b\u003e\"")"));
}

TEST(ReportTest, CreatedAtCarriesTheZoneOffset) {
  auto t = base::TimePoint(std::chrono::seconds(1700000000));
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  }
  {
    // Mid-November is outside daylight time, so the offset is five hours: 22:13:20 becomes
    // 17:13:20.
    ScopedTZ tz("EST5EDT");
    EXPECT_EQ(FormatRFC3339(t), "2023-11-14T17:13:20-05:00");
  }
  {
    // POSIX zone strings count west as positive, so "-5:30" lies east of UTC. Adding 5:30 to
    // 22:13:20 passes midnight, which moves the date to the 15th.
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339(t), "2023-11-15T03:43:20+05:30");
  }
}

TEST(HashOfProbeTest, IdentityOfTheProbe) {
  auto base_probe = SampleProbe();
  const std::string h = HashOfProbe(base_probe);
  EXPECT_EQ(h, "12699912504362019035");

  // Fields that may change over a probe's life are altered together and the hash must stay the
  // same; the two copies below each change one identity field and must differ.
  auto same = base_probe;
  same.set_version("v9");
  same.clear_labels();
  same.set_latitude(-10);
  same.set_longitude(20);
  EXPECT_EQ(HashOfProbe(same), h);

  auto made_public = base_probe;
  made_public.set_public_(true);
  EXPECT_NE(HashOfProbe(made_public), h);

  auto moved = base_probe;
  moved.set_region("APAC");
  EXPECT_NE(HashOfProbe(moved), h);

  // With every field at its default the hash must still be repeatable.
  EXPECT_EQ(HashOfProbe(watchmere::Probe()), HashOfProbe(watchmere::Probe()));
}

// Start-up's choice: no endpoint in the build means no reporter, said once,
// rather than a report to an address that can never answer.
TEST(NewReporterTest, ChoosesByTheFlagAndTheBuiltInEndpoint) {
  // One server serves all cases, so each case compares the count before and after its own report.
  // The disabled flag wins over a usable endpoint and logs nothing.
  Server server;
  const std::string off_line = "anonymous usage reports are off: this build has no usage-statistics address";
  const std::string on_line = "enabled collecting anonymous usage reports.";
  struct Case {
    bool disabled;
    std::string endpoint;
    std::string line;  // the one start-up line, empty for none
    int requests;      // what one report reaches
  } cases[] = {
      {false, "", off_line, 0},
      {true, "", "", 0},
      {true, server.URL(), "", 0},
      {false, server.URL(), on_line, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.disabled) + " " + c.endpoint);
    std::ostringstream out;
    base::Logger logger(&out, "test");
    int before = server.Requests();
    auto reporter = NewReporter(c.disabled, c.endpoint, logger);
    ASSERT_NE(reporter, nullptr);
    EXPECT_FALSE(reporter->ReportProbe(base::Background(), SampleProbe(), SampleFeatures()));
    EXPECT_EQ(server.Requests() - before, c.requests);
    std::string lines = out.str();
    if (c.line.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_THAT(lines, HasSubstr(c.line));
      // Exactly one newline means exactly one log line, so the choice is not announced twice.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
  }
}

}  // namespace
}  // namespace usage
