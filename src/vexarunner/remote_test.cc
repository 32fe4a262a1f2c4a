/*
 * Exercises the remote runner over real HTTP against a server on loopback. FakeRunnerService hands
 * out queued replies and records what arrives, while Harness builds a runner with its own metrics
 * registry, captured log and fixed jitter. Tests of backoff and polling drive a fake clock: they
 * wait until the code under test is asleep on it, and only then advance it. The others use real
 * time and, where duration matters, leave wide margins.
 */
#include "vexarunner/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/timefmt.h"
#include "metrics/text.h"
#include "vexarunner/processor.h"

namespace vexarunner {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A remote runner service on loopback that answers from a script of
// replies (the last one repeats) and records what it was sent.
class FakeRunnerService {
 public:
  // The defaults are also what an empty queue answers: status 200 with an empty body, which the
  // runner cannot decode.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // Filled by position in the handler, so the order of these fields must match the order there.
  struct Received {
    std::string method, path, body, content_type, accept;
    base::TimePoint at;  // on the clock given, when there is one
  };

  explicit FakeRunnerService(base::Clock* clock = nullptr) : clock_(clock) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The lock covers only the bookkeeping and is released before the delay, so a test can
        // read the record while a slow reply is pending.
        std::lock_guard<std::mutex> l(mu_);
        received_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                             req.get_header_value("Accept"), clock_ ? clock_->Now() : base::TimePoint()});
        auto& q = req.method == "GET" ? versions_ : runs_;
        if (!q.empty()) {
          reply = q.front();
          // The last reply stays in the queue and is repeated; with replies A and B, three
          // requests get A, B, B.
          if (q.size() > 1) q.pop_front();
        }
        // Signals arrival, not completion: the reply is still unsent at this point. Tests that
        // need the runner to have handled the answer must wait for something further, such as its
        // sleep on the clock.
        cv_.notify_all();
      }
      if (reply.delay > 0ms) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    // Both routes accept every path, so a wrong path shows up in the recorded request and not as a
    // 404.
    srv_.Post(".*", handle);
    srv_.Get(".*", handle);
    // One request per connection, so that stopping never waits for an idle
    // kept-alive connection.
    srv_.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port is known by the time the constructor
    // ends. The loop after it waits until the server is really accepting.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeRunnerService() {
    // listen_after_bind returns only after stop, so joining first would hang.
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces whatever is still queued; requests already recorded stay.
  void AnswerRuns(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> l(mu_);
    runs_.assign(replies.begin(), replies.end());
  }
  void AnswerVersions(Reply reply) {
    std::lock_guard<std::mutex> l(mu_);
    versions_ = {reply};
  }
  std::vector<Received> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  // n counts all requests since the service was built, of both kinds. The 10 s are real time even
  // under a fake clock, and false means they ran out.
  bool WaitForRequests(size_t n) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return received_.size() >= n; });
  }

 private:
  base::Clock* clock_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> runs_;
  std::deque<Reply> versions_;
  std::vector<Received> received_;
};

// Builds a reply as the service would send it. Error and code are left out when empty, which
// exercises the missing-member path, while metrics and logs are present even as empty strings.
std::string RunReply(const std::string& error, const std::string& code, const std::string& metrics,
                     const std::string& logs) {
  nlohmann::json j = {{"metrics", base::Base64Encode(metrics)}, {"logs", base::Base64Encode(logs)}};
  if (!error.empty()) j["error"] = error;
  if (!code.empty()) j["errorCode"] = code;
  return j.dump();
}

Script TestScript(int64_t timeout_ms = 1000) {
  Script s;
  s.script = "export default function() {}";
  s.settings.timeout = timeout_ms;
  s.check_info = {"scripted", {{"id", int64_t{7}}, {"tenantID", int64_t{11}}}};
  s.vexa_channel_manifest = "^1.0.0";
  return s;
}

// Renders the registry as exposition text, so tests can look for whole sample lines, labels and
// value included.
std::string Exposition(metrics::Registry& registry) {
  std::vector<metrics::model::MetricFamily> families;
  EXPECT_FALSE(registry.Gather(&families));
  std::string out;
  EXPECT_FALSE(metrics::WriteText(families, &out));
  return out;
}

// The registry and the log are initialised before the constructor body uses them, and the runner,
// declared last, is destroyed first.
struct Harness {
  explicit Harness(FakeRunnerService& service, base::Clock* clock = nullptr) {
    HttpRunnerOpts o;
    o.url = service.URL();
    // Takes the default grace time of 20 s, which one test reads back from the gauge.
    o.metrics = NewHTTPMetrics(registry, o.grace_time);
    o.clock = clock;
    // A constant draw makes each backoff step exactly 15 s on a base of 10 s.
    o.random = [] { return 0.5; };
    o.logger = base::Logger(log, "test");
    runner = std::make_shared<HttpRunner>(std::move(o));
  }
  metrics::Registry registry;
  std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
  std::shared_ptr<HttpRunner> runner;
};

// Covers both suffix forms, a doubled suffix, a path that merely begins its last part with "run",
// a query that must survive, and an address that does not parse and has to come back untouched.
TEST(RemoteRunner, TrimsATrailingRunFromTheBaseAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://runner:8080/run/", "http://runner:8080/"},
      {"http://runner:8080/run", "http://runner:8080/"},
      {"http://runner:8080/api/run", "http://runner:8080/api"},
      {"http://runner:8080/api/runner", "http://runner:8080/api/runner"},
      {"https://runner/run/run/", "https://runner/"},
      {"http://runner:8080/api/?x=1", "http://runner:8080/api/?x=1"},
      {"http://[not a url", "http://[not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimRunSuffix(c.in), c.want) << c.in;
}

// Builds the runner through New from a URI, so it checks that the trimming is applied on the way
// to a real request and not just that the helper works.
TEST(RemoteRunner, EveryFormOfTheBaseAddressPostsToRun) {
  FakeRunnerService service;
  service.AnswerRuns({{200, RunReply("", "", "", "")}});
  for (const std::string suffix : {"", "/run", "/run/"}) {
    // A new registry for each round, because registering the same metrics twice in one would
    // abort.
    metrics::Registry registry;
    RunnerOpts ro;
    ro.uri = service.URL() + suffix;
    ro.registerer = &registry;
    auto runner = New(ro);
    ASSERT_TRUE(runner.Ok()) << runner.Error().Text();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    base::ScopedCancel scoped(cancel);
    auto resp = (*runner)->Run(ctx, TestScript(), SecretStore{}, "exec-1");
    ASSERT_TRUE(resp.Ok()) << suffix << ": " << resp.Error().Text();
  }
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/run");
    EXPECT_EQ(r.content_type, "application/json");
  }
}

// The fake clock stands still throughout, so the expected notAfter can be computed exactly: now
// plus the 5 s timeout plus 20 s of grace.
TEST(RemoteRunner, RequestBodyHoldsTheRunInOrderWithNotAfterTimeoutPlusGraceFromNow) {
  base::FakeClock clock;
  FakeRunnerService service(&clock);
  service.AnswerRuns({{200, RunReply("", "", "m 1\n", "level=info msg=hi\n")}});
  Harness h(service, &clock);

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::ScopedCancel scoped(cancel);
  Script script = TestScript(5000);
  script.script = "a<b>&\"c\"";  // base64 hides the script's characters
  auto resp = h.runner->Run(ctx, script, SecretStore{}, "exec-42");
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();
  EXPECT_EQ(resp->metrics, "m 1\n");
  EXPECT_EQ(resp->logs, "level=info msg=hi\n");

  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  // Compared as one string, so a change in member order, spacing or time format fails the test,
  // not just a change in values.
  const std::string want =
      std::string(R"({"script":")") + base::Base64Encode(script.script) +
      R"(","settings":{"timeout":5000},"check":{"type":"scripted","metadata":{"id":7,"tenantID":11}},)"
      R"("vexaChannelManifest":"^1.0.0","url":"","token":"","notAfter":")" +
      base::FormatRFC3339Nano(clock.Now() + 5s + 20s) + R"(","executionId":"exec-42"})";
  EXPECT_EQ(got[0].body, want);

  // With a secret store its address and token stand in the object itself.
  ASSERT_TRUE(h.runner->Run(ctx, script, SecretStore{"https://secrets.test", "tok"}, "exec-43").Ok());
  // Index 1 is the second run; the first one sent empty strings for both members.
  auto body = nlohmann::json::parse(service.Requests().at(1).body);
  EXPECT_EQ(body["url"], "https://secrets.test");
  EXPECT_EQ(body["token"], "tok");
}

// Calls Request directly, so one attempt is seen without the retry loop around it.
TEST(RemoteRunner, AnAttemptIsAbandonedAtItsNotAfter) {
  FakeRunnerService service;
  service.AnswerRuns({{200, RunReply("", "", "", ""), 1500ms}});
  HttpRunnerOpts o;
  o.url = service.URL();
  metrics::Registry registry;
  o.metrics = NewHTTPMetrics(registry, o.grace_time);
  // Together with the script's 100 ms this gives the attempt 300 ms, while the service holds its
  // answer for 1500 ms. The bound of 1200 ms below separates the two with room for a slow machine.
  o.grace_time = 200ms;
  HttpRunner runner(std::move(o));

  auto start = std::chrono::steady_clock::now();
  auto resp = runner.Request(base::Background(), TestScript(100), SecretStore{}, "exec-1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.Ok());
  EXPECT_TRUE(base::Is(resp.Error(), ErrRetryable()));
  // The cause has to stay matchable after it was wrapped and joined with the retryable mark.
  EXPECT_TRUE(base::Is(resp.Error(), base::DeadlineExceeded()));
  EXPECT_THAT(resp.Error().Text(), HasSubstr("making request: "));
  EXPECT_LT(took, 1200ms);  // well before the service would have answered
}

// Status 500 with a readable body describes the script, not the transport. It must not be retried,
// and the processor must turn it into a failed probe with an empty error.
TEST(RemoteRunner, ScriptFailureUnder500IsOneRequestAndAFailedProbeWithoutError) {
  FakeRunnerService service;
  service.AnswerRuns({{500, RunReply("script aborted", "aborted", "", "level=error msg=boom\n")}});
  Harness h(service);

  Processor processor(TestScript(), h.runner);
  metrics::Registry run_registry;
  struct NoLog : probelog::Logger {
    base::Error Log(const std::vector<std::string>&) override { return {}; }
  } probe_log;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::ScopedCancel scoped(cancel);
  auto result = processor.Run(ctx, run_registry, probe_log, base::Logger(), SecretStore{}, "exec-1");
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(service.Requests().size(), 1u);

  std::string text = Exposition(h.registry);
  // The request is counted as successful although the script failed, since a decodable reply came
  // back.
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_total{retriable="",success="1"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_per_run_count{success="1"} 1)"));
  EXPECT_THAT(text, HasSubstr("wm_agent_vexarunner_grace_time_seconds 20"));
}

// Steps through two waits on the fake clock. The service stamps arrivals with the same clock, so
// the gaps between requests come out exact.
TEST(RemoteRunner, RetryableAnswersAreRetriedOnTheGrowingBackoff) {
  base::FakeClock clock;
  FakeRunnerService service(&clock);
  service.AnswerRuns({{503, ""}, {502, "not json"}, {200, RunReply("", "", "", "")}});
  Harness h(service, &clock);  // jitter draws 0.5

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  base::ScopedCancel scoped(cancel);
  base::Result<RunResponse> resp = base::New("not run");
  // The run blocks on the fake clock and therefore needs its own thread. It writes resp, which
  // must not be read before the join.
  std::thread run([&, ctx = ctx] { resp = h.runner->Run(ctx, TestScript(), SecretStore{}, "exec-1"); });
  ASSERT_TRUE(service.WaitForRequests(1));
  // The runner must be asleep before time moves. Advancing earlier would count as time spent in
  // the request and shorten the wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9999ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(service.Requests().size(), 1u);  // not before the 10 s are up
  // Completes the first 10 s exactly, which pins the wait from both sides together with the check
  // one millisecond earlier.
  clock.Advance(1ms);
  ASSERT_TRUE(service.WaitForRequests(2));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(25s);  // 10 s + 10 s + 0.5 x 10 s
  ASSERT_TRUE(service.WaitForRequests(3));
  run.join();
  ASSERT_TRUE(resp.Ok()) << resp.Error().Text();

  auto got = service.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].at - got[0].at, 10s);
  EXPECT_EQ(got[2].at - got[1].at, 25s);
  std::string text = Exposition(h.registry);
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_total{retriable="1",success="0"} 2)"));
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_total{retriable="",success="1"} 1)"));
  // Histogram buckets are cumulative: three attempts fall outside the bucket up to 2 and inside
  // the one up to 3.
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_per_run_bucket{success="1",le="2"} 0)"));
  EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_per_run_bucket{success="1",le="3"} 1)"));
  // The full backoff is logged because the clock did not move during the first attempt.
  EXPECT_THAT(h.log->Text(), HasSubstr(R"("after":"10s")"));
}

// Two kinds of final failure: status 400, whose valid body is not looked at, and accepted statuses
// whose body is malformed, of the wrong type or too long. Each case has its own service and
// registry, so every counter starts at zero.
TEST(RemoteRunner, AnswersThatCannotBeRetriedFailAfterOneRequest) {
  struct Case {
    std::string name;
    FakeRunnerService::Reply reply;
    std::string want_text;
    bool unexpected_status;
  } cases[] = {
      {"bad request", {400, RunReply("", "", "", "")}, "unexpected status code 400", true},
      {"not json", {200, "{"}, "decoding script result: ", false},
      {"bad base64", {422, R"({"metrics":"%%%"})"}, "decoding script result: \"metrics\": illegal base64", false},
      {"wrong type", {408, R"({"error":5})"}, "decoding script result: ", false},
      {"too long", {200, std::string(kMaxRunReplyBytes + 10, ' ')}, "longer than", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunnerService service;
    service.AnswerRuns({c.reply});
    Harness h(service);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    base::ScopedCancel scoped(cancel);
    auto resp = h.runner->Run(ctx, TestScript(), SecretStore{}, "exec-1");
    ASSERT_FALSE(resp.Ok());
    EXPECT_THAT(resp.Error().Text(), HasSubstr(c.want_text));
    EXPECT_FALSE(base::Is(resp.Error(), ErrRetryable()));
    EXPECT_EQ(base::Is(resp.Error(), ErrUnexpectedStatus()), c.unexpected_status);
    EXPECT_EQ(service.Requests().size(), 1u);
    std::string text = Exposition(h.registry);
    // The label "0" marks a failure that was judged final; a success leaves this label empty
    // instead.
    EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_total{retriable="0",success="0"} 1)"));
    EXPECT_THAT(text, HasSubstr(R"(wm_agent_vexarunner_requests_per_run_bucket{success="0",le="1"} 1)"));
  }
}

// Runs on real time. The 503 comes back at once and the next attempt would be due after about 10
// s, but the fallback limit of 2 x 500 ms ends the wait after 1 s, so just one request is made.
TEST(RemoteRunner, WithoutADeadlineRetriesEndAfterTwiceTheTimeout) {
  FakeRunnerService service;
  service.AnswerRuns({{503, ""}});
  Harness h(service);
  auto start = std::chrono::steady_clock::now();
  auto resp = h.runner->Run(base::Background(), TestScript(500), SecretStore{}, "exec-1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.Ok());
  EXPECT_THAT(resp.Error().Text(), ::testing::StartsWith("cannot retry further: unexpected status code 503"));
  EXPECT_TRUE(base::Is(resp.Error(), ErrUnexpectedStatus()));
  EXPECT_TRUE(base::Is(resp.Error(), base::DeadlineExceeded()));
  // The lower bound shows that the runner did wait for the limit, and the upper bound that the 10
  // s sleep was cut short.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_THAT(h.log->Text(), HasSubstr("vexa runner does not have a deadline for all retries"));
  EXPECT_THAT(h.log->Text(), HasSubstr("retries exhausted"));
  EXPECT_THAT(Exposition(h.registry), HasSubstr(R"(wm_agent_vexarunner_requests_per_run_count{success="0"} 1)"));
}

// The service has no queued reply because none should be needed; the empty record proves that the
// check comes before any sending.
TEST(RemoteRunner, ZeroTimeoutIsRefusedWithoutARequest) {
  FakeRunnerService service;
  Harness h(service);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  base::ScopedCancel scoped(cancel);
  auto resp = h.runner->Run(ctx, TestScript(0), SecretStore{}, "exec-1");
  ASSERT_FALSE(resp.Ok());
  EXPECT_TRUE(base::Is(resp.Error(), ErrNoTimeout()));
  EXPECT_TRUE(service.Requests().empty());
}

// Follows one poller through a report that is read, one that nobody takes, a failed poll and the
// final cancel, all on a single fake clock.
TEST(RemoteRunner, VersionsArePolledEveryIntervalAndAnUnreadReportIsDropped) {
  base::FakeClock clock;
  FakeRunnerService service(&clock);
  service.AnswerVersions({200, R"({"versions":[{"version":"v2.1.0","path":"/a"},{"version":"v1.9.0","path":"/b"}]})"});
  Harness h(service, &clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ch = h.runner->Versions(ctx);

  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second short of the interval, so the first poll must not have happened yet.
  clock.Advance(29s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(service.Requests().empty());
  clock.Advance(1s);
  auto first = ch->Recv(base::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::string>{"v2.1.0", "v1.9.0"}));
  auto got = service.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/versions");
  EXPECT_EQ(got[0].accept, "application/json");

  // Nobody reads the next report: after 3 s it is dropped with a warning.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);
  ASSERT_TRUE(service.WaitForRequests(2));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the offer's 3 s
  clock.Advance(3s);
  // The poller logs from its own thread after the clock moves, so the test looks again every 5 ms
  // of real time, for at most about 5 s.
  for (int i = 0; i < 1000 && h.log->Text().find("Version report went unconsumed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(h.log->Text(), HasSubstr("Version report went unconsumed, discarding report and continuing"));
  // An expired offer must leave nothing behind in the channel that a later reader could take for
  // fresh.
  EXPECT_FALSE(ch->TryRecv().has_value());

  // A failed poll loses only its report.
  service.AnswerVersions({503, ""});
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Ticks keep to their schedule: the 3 s spent on the expired offer count towards the 30 s,
  // leaving 27 s.
  clock.Advance(27s);  // the next tick, 30 s after the last one
  ASSERT_TRUE(service.WaitForRequests(3));
  for (int i = 0; i < 1000 && h.log->Text().find("unexpected status 503") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(h.log->Text(), HasSubstr("requesting versions"));

  cancel();
  base::RecvStatus status;
  // The status tells a closed channel from a receive that ended for another reason.
  EXPECT_FALSE(ch->Recv(base::Background(), &status).has_value());
  EXPECT_EQ(status, base::RecvStatus::kClosed);
  // No waiting loop is needed here: the poller writes this line before it closes the channel, and
  // the close has just been seen.
  EXPECT_THAT(h.log->Text(), HasSubstr("polling for versions stopped"));
}

// Unknown members are ignored and a null list reads as empty.
TEST(RemoteRunner, DecodesVersionListsAndRefusesMalformedOnes) {
  auto ok = DecodeVersionsResponse(R"({"versions":[{"version":"1.0.0","path":"x","extra":1}],"other":true})");
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, std::vector<std::string>{"1.0.0"});
  auto none = DecodeVersionsResponse(R"({"versions":null})");
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
  // In order: broken JSON, a top level that is not an object, a list that is an object, an entry
  // that is a number, and a version that is a number.
  for (const char* bad : {"[", "[]", R"({"versions":{}})", R"({"versions":[1]})", R"({"versions":[{"version":2}]})"}) {
    EXPECT_FALSE(DecodeVersionsResponse(bad).Ok()) << bad;
  }
}

}  // namespace
}  // namespace vexarunner
