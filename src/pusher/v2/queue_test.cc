/*
 * These tests drive the queue both directly and through its push loop, on a fake clock, so that
 * limits, backoff and linger depend on time the test moves itself. Direct tests fill a queue with
 * plain buffers and check batches, drops and counters. Loop tests run Push on a second thread
 * against a fake store, and wait for a counter, a request or a sleeper before the next step,
 * because the loop's progress is otherwise unknown. The fixture gathers metrics and log lines, and
 * the queue reads its options by pointer, so changing them in a test affects a live queue.
 */
#include "pusher/v2/queue.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <thread>

#include "base/task_group.h"
#include "fixture_common.h"
#include "pusher/client.h"
#include "pusher/teststore.h"
#include "pusher/testutil.h"
#include "pusher/v2/errors.h"

namespace pusher::v2 {
namespace {

using namespace std::chrono_literals;
using pusher::testing::Eventually;
using pusher::testing::FakeStore;
using pusher::testing::MetricValue;

// Options for one queue of tenant 12 in region 3, type "metrics".
struct QueueFixture {
  explicit QueueFixture(base::FakeClock* clock) {
    PusherOptions o = DefaultPusherOptions();
    o.clock = clock;
    o.logger = base::Logger(sink, "test", {.timestamp = false});
    o.metrics = NewMetrics(reg);
    o.user_agent = "wm-test";
    opts = o.WithTenant(-12003).WithType("metrics");
  }
  double Counter(const std::string& name, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> labels = {{"regionID", "3"}, {"tenantID", "12"}, {"type", "metrics"}};
    // Insert does not overwrite, so an extra label with one of the three base names would be
    // ignored.
    labels.insert(extra.begin(), extra.end());
    return MetricValue(reg, "wm_agent_publisher_" + name, labels);
  }
  int LogCount(const std::string& msg) const {
    int n = 0;
    // The closing quote is part of the pattern, so a longer message that merely starts with the
    // same words does not count.
    for (const auto& l : sink->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
  std::string LogLine(const std::string& msg) const {
    // Returns the first match only; a test that wants a later line reads the end of the sink
    // instead.
    for (const auto& l : sink->Lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return l;
    }
    return "";
  }
  metrics::Registry reg;
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  PusherOptions opts;
};

// Filler of an exact length, not valid snappy. It suits tests of sizes and order, but must not
// reach the store.
std::unique_ptr<std::string> Buf(size_t n, char c = 'x') { return std::make_unique<std::string>(n, c); }

std::vector<size_t> Sizes(const std::vector<QueueEntry>& batch) {
  std::vector<size_t> out;
  for (const auto& e : batch) out.push_back(e.data->size());
  return out;
}

TEST(QueueTest, BatchesWithinPushLimit) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  Queue q(&f.opts);
  q.Insert(Buf(40000));
  q.Insert(Buf(30000));
  q.Insert(Buf(10000));
  // 40000 + 30000 is over the push limit while 30000 + 10000 fits. Get stops at the first block
  // that does not fit and does not look past it for a smaller one, which keeps the order.
  EXPECT_EQ(Sizes(q.Get()), (std::vector<size_t>{40000}));
  EXPECT_EQ(Sizes(q.Get()), (std::vector<size_t>{30000, 10000}));
  EXPECT_TRUE(q.Get().empty());

  q.Insert(Buf(70000));
  q.Insert(Buf(100));
  EXPECT_EQ(Sizes(q.Get()), (std::vector<size_t>{70000}));  // alone, whatever its size
  EXPECT_EQ(Sizes(q.Get()), (std::vector<size_t>{100}));
  EXPECT_EQ(f.Counter("drop_total"), 0);
}

TEST(QueueTest, ByteLimitDropsOldest) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  Queue q(&f.opts);
  q.Insert(Buf(400000, 'a'));
  q.Insert(Buf(400000, 'b'));
  q.Insert(Buf(400000, 'c'));
  // Three blocks make 1200000 bytes, over the limit, and two make 800000, within it, so only 'a'
  // goes.
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Bytes(), 800000u);
  EXPECT_EQ(f.Counter("drop_total"), 1);
  auto batch = q.Get();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ((*batch[0].data)[0], 'b');

  // A request larger than the whole queue empties it.
  q.Insert(Buf(1048577));
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(f.Counter("drop_total"), 3);
}

// Queue limits count lengths, so a queued request must not hold on to much
// more: a pooled buffer grown by an earlier large request is not kept at
// that size behind a small one.
TEST(QueueTest, SmallRequestDoesNotPinALargePooledBuffer) {
  BufferPool pool;
  auto big = std::make_unique<std::string>();
  big->reserve(60000);
  pool.Put(std::move(big));
  // Proves that the pool accepted the large buffer. Had Put refused it for its capacity, ToRequest
  // would get a fresh one and the test would show nothing.
  ASSERT_EQ(pool.Idle(), 1u);
  std::string encoded(100, 'a');
  auto req = ToRequest(encoded, pool);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_LE(req->capacity(), BufferPool::kDefaultBufferCapacity);
  std::string back;
  ASSERT_TRUE(snappy::Uncompress(req->data(), req->size(), &back));
  EXPECT_EQ(back, encoded);
  // A large request keeps its buffer as it is.
  std::string large(50000, 'b');
  // Changing every seventh byte breaks up the run of one letter, which would otherwise compress to
  // very little and not stand for a large request.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i);
  auto big_req = ToRequest(large, pool);
  ASSERT_TRUE(snappy::Uncompress(big_req->data(), big_req->size(), &back));
  EXPECT_EQ(back, large);
}

TEST(QueueTest, AgeLimitOnRequeue) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  Queue q(&f.opts);
  q.Insert(Buf(10, 'a'));
  clock.Advance(30min);
  q.Insert(Buf(10, 'b'));
  clock.Advance(31min);
  // Get applies no limits, so it still hands out 'a' although its age has passed the limit. Only
  // Insert and Requeue drop by age.
  auto batch = q.Get();
  ASSERT_EQ(batch.size(), 2u);
  q.Insert(Buf(10, 'c'));
  q.Requeue(std::move(batch));  // 'a' is now 61 minutes old
  auto again = q.Get();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ((*again[0].data)[0], 'b');
  EXPECT_EQ((*again[1].data)[0], 'c');
  EXPECT_EQ(f.Counter("drop_total"), 1);

  // 'b' is now 151 minutes old and 'c' 120, so both go, and the counter moves from 1 to 3.
  clock.Advance(2h);
  q.Requeue(std::move(again));  // every entry is too old
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(f.Counter("drop_total"), 3);
}

// The status alone does not settle the kind: 429 can mean wait, fatal or limit, and 400 and 500
// also depend on the text of the answer. Errors that carry no HTTP answer have status 0.
TEST(ParsePublishErrorTest, StatusTable) {
  auto http = [](int code, const std::string& line) {
    auto e = base::Make<HttpError>(code, std::to_string(code) + " X",
                                   base::New("server returned HTTP status " + std::to_string(code) + " X: " + line));
    // Only 500 to 599 are wrapped as recoverable, so the row for 600 tests a bare HTTP error above
    // that range.
    return code >= 500 && code <= 599 ? base::Make<RecoverableError>(e) : e;
  };
  struct Case {
    base::Error err;
    int status;
    ErrKind kind;
  };
  std::vector<Case> cases = {
      {{}, 200, ErrKind::kNoError},
      {http(418, "teapot"), 418, ErrKind::kPayload},
      {http(302, ""), 302, ErrKind::kFatal},
      {http(503, "overloaded"), 503, ErrKind::kNetwork},
      {http(600, ""), 600, ErrKind::kFatal},
      {http(101, ""), 101, ErrKind::kNetwork},
      {http(401, ""), 401, ErrKind::kTenant},
      {http(403, ""), 403, ErrKind::kFatal},
      {http(404, ""), 404, ErrKind::kFatal},
      {http(405, ""), 405, ErrKind::kFatal},
      {http(408, ""), 408, ErrKind::kNetwork},
      {http(400, "bad"), 400, ErrKind::kPayload},
      {http(400, "err-tovik-max-series-per-user: too many"), 400, ErrKind::kFatal},
      {http(429, "slow down"), 429, ErrKind::kWait},
      {http(429, "ingestion rate limit: 10 per second"), 429, ErrKind::kWait},
      {http(429, "rate limit: 0 per tenant"), 429, ErrKind::kFatal},
      {http(429, "Maximum active stream limit exceeded, reduce streams"), 429, ErrKind::kLimit},
      {http(500, "looks like there is an issue with this instance"), 500, ErrKind::kTenant},
      {http(500, "boom"), 500, ErrKind::kNetwork},
      {base::Make<RecoverableError>(base::New("connection refused")), 0, ErrKind::kNetwork},
      {base::Wrap("sending", base::Canceled()), 0, ErrKind::kTerminated},
      {base::DeadlineExceeded(), 0, ErrKind::kNetwork},
      {base::New("anything else"), 0, ErrKind::kNetwork},
  };
  for (const auto& tc : cases) {
    Outcome o = ParsePublishError(tc.err);
    EXPECT_EQ(o.status, tc.status) << tc.err.Text();
    EXPECT_EQ(o.kind, tc.kind) << tc.err.Text() << " got " << KindText(o.kind);
  }
  EXPECT_EQ(KindText(static_cast<ErrKind>(9)), "unknown error");
  base::Error pe = MakePushError(ErrKind::kWait, base::New("x"));
  EXPECT_EQ(pe.Text(), "waitable error: x");
  // Matches the push loop, which ends on a wait error and retries only a network error.
  EXPECT_FALSE(base::As<PushError>(pe)->IsRetriable());
  EXPECT_TRUE(PushError(ErrKind::kNetwork, base::New("x")).IsRetriable());
}

// Runs a queue's push loop to a store on its own thread.
class PushLoop {
 public:
  PushLoop(Queue* q, const std::string& url) {
    remote_.set_name("store");
    remote_.set_url(url);
    remote_.set_username("u");
    remote_.set_password("p");
    // The remote and the context are set before the thread starts, since it reads both without the
    // lock.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    thread_ = std::thread([this, q] {
      base::Error err = q->Push(ctx_, remote_);
      std::lock_guard<std::mutex> l(mu_);
      result_ = err;
      done_ = true;
    });
  }
  ~PushLoop() {
    // Cancel must come before join, because a loop with nothing to send waits in Recv until its
    // context ends.
    cancel_();
    thread_.join();
  }
  bool Done() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }
  base::Error Result() {
    // A timeout is reported but does not stop the caller, which then gets a default error.
    EXPECT_TRUE(Eventually([&] { return Done(); }));
    std::lock_guard<std::mutex> l(mu_);
    return result_;
  }

 private:
  watchmere::RemoteInfo remote_;
  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
  std::mutex mu_;
  base::Error result_;
  bool done_ = false;
};

// Builds a real compressed write request, which the fake store can decode into series; the tag
// ends up in the metric names.
std::unique_ptr<std::string> WriteRequestBlock(int series, const std::string& tag, BufferPool& pool) {
  std::string enc;
  prom::AppendWriteRequest(pusher::testing::MakeSeries(series, tag), &enc);
  return ToRequest(enc, pool);
}

TEST(PushLoopTest, SendsJoinedBatch) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  FakeStore store;
  Queue q(&f.opts);
  size_t bytes = 0;
  // All three are queued before the loop starts, so their signals merge into one and a single Get
  // takes them together. That is why exactly one request is expected.
  for (const char* tag : {"a", "b", "c"}) {
    auto b = WriteRequestBlock(5, tag, *f.opts.pool);
    bytes += b->size();
    q.Insert(std::move(b));
  }
  PushLoop loop(&q, store.Base());
  ASSERT_TRUE(store.WaitForCount(1));
  auto reqs = store.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/store/push");
  EXPECT_TRUE(r.snappy_ok);
  // Three blocks of five series. The first and last names show that the blocks were joined in
  // queue order.
  ASSERT_EQ(r.write.timeseries_size(), 15);
  EXPECT_EQ(r.write.timeseries(0).labels(0).value(), "test_metric_a");
  EXPECT_EQ(r.write.timeseries(14).labels(0).value(), "test_metric_c");
  EXPECT_EQ(r.Header("Content-Encoding"), "snappy");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r.Header("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(r.Header("User-Agent"), "wm-test");
  EXPECT_EQ(r.Header("Authorization"), "Basic dTpw");
  // The store records a request before the loop has handled the answer, so the counters need their
  // own wait. Bytes are counted before pushes, so they can be checked right after it.
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total") == 3; }));
  EXPECT_EQ(f.Counter("push_bytes"), static_cast<double>(bytes));
  EXPECT_EQ(f.Counter("responses_total", {{"status", "200"}}), 1);
}

// A queue that was idle waits its linger for more runs, so they leave in
// one push; a batch's worth already queued goes at once.
TEST(PushLoopTest, IdleQueueLingersForMoreRuns) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  f.opts.linger = 100ms;
  FakeStore store;
  Queue q(&f.opts);
  PushLoop loop(&q, store.Base());
  q.Insert(WriteRequestBlock(1, "a", *f.opts.pool));
  // A sleeper means that the loop has seen 'a' and is lingering, so 'b' and 'c' surely arrive
  // within that wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  q.Insert(WriteRequestBlock(1, "b", *f.opts.pool));
  q.Insert(WriteRequestBlock(1, "c", *f.opts.pool));
  clock.Advance(99ms);
  // Real time, to give the loop a chance to send too early; 1 ms of the linger is still left on
  // the fake clock.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store.Count(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(store.WaitForCount(1));
  EXPECT_EQ(store.Requests()[0].write.timeseries_size(), 3);

  // A batch's worth already queued: no wait (the fake clock stands still).
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total") == 3; }));
  // With a limit of one byte any block is a full batch, so the linger is skipped. Get still
  // returns it, as the first block is exempt from the limit.
  f.opts.max_push_bytes = 1;
  q.Insert(WriteRequestBlock(1, "d", *f.opts.pool));
  ASSERT_TRUE(store.WaitForCount(2));
}

TEST(PushLoopTest, RecoversAfterUnavailableWithoutLoss) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  FakeStore store;
  // Three scripted failures; the fourth request finds the script used up and succeeds.
  store.Script({{503, "overloaded\n"}, {503, "overloaded\n"}, {503, "overloaded\n"}});
  Queue q(&f.opts);
  q.Insert(WriteRequestBlock(4, "first", *f.opts.pool));
  PushLoop loop(&q, store.Base());
  // Three failures; each is followed by a backoff wait (50, 100, 200 ms) on the fake clock.
  for (int i = 0; i < 3; ++i) {
    // Both conditions are needed. The loop requeues before it sleeps, so once it sleeps the new
    // block lands behind the failed batch, and the clock can be moved without missing the wait.
    ASSERT_TRUE(Eventually([&] { return store.Count() == static_cast<size_t>(i + 1) && clock.Sleepers() == 1; }));
    // Payloads keep arriving while the store is down.
    q.Insert(WriteRequestBlock(4, "later" + std::to_string(i), *f.opts.pool));
    clock.Advance(30s);
  }
  ASSERT_TRUE(store.WaitForCount(4));
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total") == 4; }));
  auto reqs = store.Requests();
  std::set<std::string> names;
  for (const auto& ts : reqs.back().write.timeseries()) names.insert(ts.labels(0).value());
  EXPECT_EQ(names, (std::set<std::string>{"test_metric_first", "test_metric_later0", "test_metric_later1",
                                          "test_metric_later2"}));
  // The failed sends carry 1, 2 and 3 blocks, and errors and retries count blocks, not requests.
  // The fourth send carries all 4.
  EXPECT_EQ(f.Counter("push_errors_total", {{"status", "503"}}), 1 + 2 + 3);  // batch grew as it was retried
  EXPECT_EQ(f.Counter("retries_total"), 6);
  EXPECT_EQ(f.Counter("push_failed_total", {{"reason", "retry_exhausted"}}), 0);
  EXPECT_EQ(f.Counter("drop_total"), 0);
}

// Fifty retries follow the first try, so there are 51 sends of the same two blocks: 102 errors,
// but only 100 retries.
TEST(PushLoopTest, GivesUpAfterFiftyRetries) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  Queue q(&f.opts);
  q.Insert(WriteRequestBlock(1, "a", *f.opts.pool));
  q.Insert(WriteRequestBlock(1, "b", *f.opts.pool));
  // Nothing listens there: every try is a transport failure.
  testfixtures::RefusedPort refused;
  ASSERT_NE(refused.Port(), 0);
  PushLoop loop(&q, "http://127.0.0.1:" + std::to_string(refused.Port()) + "/store");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(Eventually([&] {
      // The response is counted before the loop sleeps, so the count alone would let the clock
      // advance too soon and leave the loop asleep.
      return f.Counter("responses_total", {{"status", "0"}}) == i + 1 && clock.Sleepers() == 1;
    })) << i;
    clock.Advance(30s);
  }
  // The last failure has no wait after it, so no further advance is needed.
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_failed_total", {{"reason", "retry_exhausted"}}) == 2; }));
  EXPECT_EQ(f.Counter("push_errors_total", {{"status", "0"}}), 51 * 2);
  EXPECT_EQ(f.Counter("retries_total"), 50 * 2);
  EXPECT_EQ(f.Counter("responses_total", {{"status", "0"}}), 51);
  int lines = 0;
  for (const auto& l : f.sink->Lines()) {
    if (l.find("\"store stream failed\"") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find("\"kind\":\"network error\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"type\":\"metrics\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"status_code\":0"), std::string::npos) << l;
    }
  }
  // Retried failures go back to the top of the loop before the log call, so only the final one is
  // logged.
  EXPECT_EQ(lines, 1);
  // The two dropped entries are said once, at warn level, with their count.
  EXPECT_EQ(f.LogCount("dropping queued data"), 1);
  EXPECT_NE(f.LogLine("dropping queued data").find("\"level\":\"warn\""), std::string::npos);
  EXPECT_NE(f.LogLine("dropping queued data").find("\"count\":2"), std::string::npos)
      << f.LogLine("dropping queued data");
  EXPECT_FALSE(loop.Done());  // still waiting for more
}

// During an outage the limits drop data on every insert: one warn line a
// minute with what was dropped since the last, and one when pushes succeed.
TEST(PushLoopTest, DropsAreLoggedAtMostOncePerMinuteAndRecoveryOnce) {
  base::FakeClock clock;
  QueueFixture f(&clock);
  f.opts.max_queued_bytes = 150;
  Queue q(&f.opts);
  q.Insert(Buf(100));
  // Two blocks make 200 bytes against a limit of 150, so each insert leaves just the newest. The
  // first drop is logged at once with count 1, and the other four are held back.
  for (int i = 0; i < 5; ++i) q.Insert(Buf(100));  // each drops the one before
  EXPECT_EQ(f.Counter("drop_total"), 5);
  EXPECT_EQ(f.LogCount("dropping queued data"), 1);
  EXPECT_NE(f.LogLine("dropping queued data").find("\"count\":1"), std::string::npos);
  EXPECT_NE(f.LogLine("dropping queued data").find("\"tenant\":12"), std::string::npos);
  EXPECT_NE(f.LogLine("dropping queued data").find("\"type\":\"metrics\""), std::string::npos);
  clock.Advance(59s);
  q.Insert(Buf(100));
  EXPECT_EQ(f.LogCount("dropping queued data"), 1);
  // Exactly one minute after the first line, which is enough. The count is the four held back, one
  // from second 59 and this one: 6.
  clock.Advance(1s);
  q.Insert(Buf(100));
  ASSERT_EQ(f.LogCount("dropping queued data"), 2);
  EXPECT_NE(f.sink->Lines().back().find("\"count\":6"), std::string::npos) << f.sink->Lines().back();
  q.Insert(Buf(100));  // not yet said when the store answers again

  f.opts.max_queued_bytes = 1 << 20;
  FakeStore store;
  // Takes out the filler block, which the store could not decode. The limit was raised first so
  // that the real request is not dropped.
  q.Get();
  q.Insert(WriteRequestBlock(1, "a", *f.opts.pool));
  PushLoop loop(&q, store.Base());
  ASSERT_TRUE(store.WaitForCount(1));
  ASSERT_TRUE(Eventually([&] { return f.LogCount("pushing again after dropping queued data") == 1; }));
  // The one drop made after the second warn line, which no line had reported yet.
  EXPECT_NE(f.LogLine("pushing again after dropping queued data").find("\"count\":1"), std::string::npos);
  q.Insert(WriteRequestBlock(1, "b", *f.opts.pool));
  ASSERT_TRUE(store.WaitForCount(2));
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total") == 2; }));
  // The first success cleared the dropping state, so a second one stays silent.
  EXPECT_EQ(f.LogCount("pushing again after dropping queued data"), 1);
  EXPECT_EQ(f.LogCount("dropping queued data"), 2);
}

// None of these answers is retried. Some cost only the batch and the loop goes on; the others end
// it with an error that carries the kind.
TEST(PushLoopTest, OutcomesThatDropOrEnd) {
  using pusher::testing::Answer;
  struct Case {
    Answer answer;
    bool ends;
    ErrKind kind;
  };
  std::vector<Case> cases = {
      {{429, "Maximum active stream limit exceeded\n"}, false, ErrKind::kLimit},
      {{400, "bad labels\n"}, false, ErrKind::kPayload},
      {{418, ""}, false, ErrKind::kPayload},
      {{429, "slow down\n"}, true, ErrKind::kWait},
      {{429, "ingestion limit: 0 allowed\n"}, true, ErrKind::kFatal},
      {{401, ""}, true, ErrKind::kTenant},
      {{302, ""}, true, ErrKind::kFatal},
      {{500, "looks like there is an issue with this instance\n"}, true, ErrKind::kTenant},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.answer.status) + " " + tc.answer.body);
    base::FakeClock clock;
    QueueFixture f(&clock);
    FakeStore store;
    store.Script({tc.answer});
    Queue q(&f.opts);
    q.Insert(WriteRequestBlock(2, "a", *f.opts.pool));
    q.Insert(WriteRequestBlock(2, "b", *f.opts.pool));
    PushLoop loop(&q, store.Base());
    std::string status = std::to_string(tc.answer.status);
    // Counted per block, hence 2. The failure is logged before this counter moves, so the log can
    // be read below without another wait.
    ASSERT_TRUE(Eventually([&] { return f.Counter("push_errors_total", {{"status", status}}) == 2; }));
    if (tc.ends) {
      base::Error err = loop.Result();
      auto* pe = base::As<PushError>(err);
      ASSERT_NE(pe, nullptr) << err.Text();
      EXPECT_EQ(pe->Kind(), tc.kind);
    } else {
      // The batch is gone and the loop goes on with the next one.
      q.Insert(WriteRequestBlock(2, "c", *f.opts.pool));
      ASSERT_TRUE(store.WaitForCount(2));
      EXPECT_EQ(store.Requests()[1].write.timeseries(0).labels(0).value(), "test_metric_c");
      EXPECT_FALSE(loop.Done());
    }
    EXPECT_EQ(f.Counter("retries_total"), 0);
    bool logged = false;
    for (const auto& l : f.sink->Lines()) {
      if (l.find("store stream failed") != std::string::npos) {
        logged = true;
        // The kind must appear in the log in both cases, whether the loop ended or went on.
        EXPECT_NE(l.find("\"kind\":\"" + std::string(KindText(tc.kind)) + "\""), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(logged);
  }
}

}  // namespace
}  // namespace pusher::v2
