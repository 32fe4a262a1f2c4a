/*
 * Runs Handler against a fake client, a channel the test feeds itself and a fake clock. Handle
 * blocks, so each test gives it a thread, sends lists through the channel and moves the clock to
 * release a waiting retry. Results are read from the client's recorded calls and the captured log,
 * and the context must be cancelled before the thread is joined.
 */
#include "vexaversion/vexaversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace vexaversion {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Refuses the first `refusals` calls with a non-OK status, then accepts.
class FakeVexaClient : public watchmere::VexaClient {
 public:
  explicit FakeVexaClient(int refusals) : refusals_(refusals) {}
  base::Result<watchmere::RegisterVexaVersionResponse> RegisterVexaVersion(
      const base::ContextPtr&, const watchmere::RegisterVexaVersionRequest& in,
      const watchmere::CallOptions&) override {
    // Handler calls this from its report thread while the test polls Calls(), so both take the
    // lock.
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> versions;
    for (const auto& v : in.versions()) versions.push_back(v.version());
    calls_.push_back(versions);
    watchmere::RegisterVexaVersionResponse resp;
    // The current call is already recorded, so with 3 refusals calls one to three fail and the
    // fourth is accepted.
    if (static_cast<int>(calls_.size()) <= refusals_) {
      resp.mutable_status()->set_code(watchmere::INTERNAL_ERROR);
      resp.mutable_status()->set_message("try later");
    }
    return resp;
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  int refusals_;
  std::vector<std::vector<std::string>> calls_;
};

class ChanRunner : public vexarunner::Runner {
 public:
  base::Result<vexarunner::RunResponse> Run(const base::ContextPtr&, const vexarunner::Script&,
                                            const vexarunner::SecretStore&, const std::string&) override {
    return base::New("not used");
  }
  std::shared_ptr<vexarunner::VersionsChan> Versions(const base::ContextPtr&) override { return ch; }
  std::shared_ptr<Runner> WithLogger(base::Logger) const override { return nullptr; }
  std::shared_ptr<vexarunner::VersionsChan> ch = std::make_shared<vexarunner::VersionsChan>();
};

std::vector<std::string> AfterSeconds(const base::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.Lines()) {
    auto at = line.find("\"afterSeconds\":");
    if (at == std::string::npos) continue;
    // 15 is the length of the searched key with its quotes and colon; the value runs from there to
    // the next comma or closing brace.
    out.push_back(line.substr(at + 15, line.find_first_of(",}", at) - at - 15));
  }
  return out;
}

struct Fixture {
  explicit Fixture(int refusals) : client(std::make_shared<FakeVexaClient>(refusals)) {
    handler = std::make_unique<Handler>(HandlerOpts{runner, client, base::Logger(sink, "test"), &clock});
  }
  // The handler keeps only a pointer to this clock. Members are destroyed in reverse order, so the
  // clock, declared first, outlives the handler, declared last.
  base::FakeClock clock;
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::shared_ptr<ChanRunner> runner = std::make_shared<ChanRunner>();
  std::shared_ptr<FakeVexaClient> client;
  std::unique_ptr<Handler> handler;
};

TEST(Handler, RefusedReportIsRetriedWithDoublingWaits) {
  Fixture f(3);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error handle_err;
  std::thread t([&, ctx = ctx] { handle_err = f.handler->Handle(ctx); });
  ASSERT_TRUE(f.runner->ch->Send(ctx, {"2.1.3", "1.2.0"}));
  for (int i = 0; i < 3; ++i) {
    // Time may move only once the report is asleep; an earlier Advance could be missed by a sleep
    // that starts after it. The steps are 1, 2 and 4 seconds, matching the doubled waits.
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(std::chrono::seconds(1 << i));
    for (int j = 0; j < 500 && f.client->Calls().size() < static_cast<size_t>(i + 2); ++j)
      std::this_thread::sleep_for(2ms);
  }
  for (int j = 0; j < 500 && f.client->Calls().size() < 4; ++j) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(f.client->Calls().size(), 4u);
  EXPECT_THAT(f.client->Calls()[3], ElementsAre("2.1.3", "1.2.0"));
  EXPECT_THAT(AfterSeconds(*f.sink), ElementsAre("1", "2", "4"));
  // Report puts the numeric status code before the message.
  EXPECT_THAT(f.sink->Text(), HasSubstr("\"error\":\"4: try later\""));
  EXPECT_THAT(f.sink->Text(), HasSubstr("Reported vexa versions to API"));
  cancel();
  t.join();
  // Read after the join, because the thread writes handle_err.
  EXPECT_EQ(handle_err.Text(), "context canceled");
}

TEST(Handler, NewerListReplacesTheReportUnderWay) {
  Fixture f(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { base::IgnoreError(f.handler->Handle(ctx), "it ends by cancellation"); });
  ASSERT_TRUE(f.runner->ch->Send(ctx, {"1.0.0"}));
  ASSERT_TRUE(f.clock.WaitForSleepers(1));  // the first list waits to retry
  ASSERT_TRUE(f.runner->ch->Send(ctx, {"2.0.0"}));
  // The clock is never advanced, so the second call cannot be a retry of the first list. The one
  // refusal is used up by then, and the second list is accepted at once.
  for (int j = 0; j < 500 && f.client->Calls().size() < 2; ++j) std::this_thread::sleep_for(2ms);
  EXPECT_THAT(f.client->Calls(), ElementsAre(ElementsAre("1.0.0"), ElementsAre("2.0.0")));
  EXPECT_THAT(f.sink->Text(), HasSubstr("Context canceled, giving up on unfinished vexa version report"));
  f.runner->ch->Close();
  cancel();
  t.join();
  EXPECT_THAT(f.sink->Text(), HasSubstr("vexa runner done reporting versions"));
}

}  // namespace
}  // namespace vexaversion
