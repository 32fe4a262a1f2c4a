/*
 * Runs scripted and browser probers against a recording runner and a fake store source, then looks
 * at what reached the runner, what result came back and what was logged. The fixture holds these
 * doubles as shared state, so a test changes the next run by editing the store, the error or the
 * runner's answer. One test goes through the prober factory instead, to cover the refusal when no
 * runner is given.
 */
#include "prober/scripted/scripted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "prober/browser/browser.h"
#include "prober/factory.h"
#include "runner_doubles.h"

namespace prober::scripted {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive string, so that finding it in the captured log can only mean the token was written
// there.
const char* const kToken = "st0re-t0ken-9";

using testfixtures::CaptureProbeLog;
using testfixtures::FixedStores;
using testfixtures::RecordingRunner;

// Builds a check whose settings follow the type. A type other than scripted or browser gets no
// script settings at all, which the unsupported cases rely on.
model::Check ScriptCheck(watchmere::CheckType type, bool with_channel = true) {
  model::Check c;
  c->set_id(5);
  c->set_tenantid(7);
  // With region 3 the tenant 7 gets global id -7003, so a test can tell the global id from the
  // plain one.
  c.SetRegionId(3);
  c->set_target("https://shop.example/");
  c->set_timeout(12000);
  c->set_created(1700000000.5);
  if (type == watchmere::kCheckTypeScripted) c->mutable_settings()->mutable_scripted()->set_script("export default 1");
  if (type == watchmere::kCheckTypeBrowser) c->mutable_settings()->mutable_browser()->set_script("browse()");
  if (with_channel) c->mutable_channels()->mutable_vexa()->set_manifest("^1.2");
  return c;
}

class ScriptedProberTest : public ::testing::Test, protected testfixtures::RunnerProberDoubles {
 protected:
  ScriptedProberTest() : RunnerProberDoubles("https://pxv.example/api", kToken) {
    stores_->store->set_expiry(1700003600.5);
  }
  // Checks the log after each test of this fixture, so a leaked token fails whichever test caused
  // it. The sink belongs to a base class and is still alive while this destructor body runs.
  ~ScriptedProberTest() override { EXPECT_THAT(sink_->Text(), Not(HasSubstr(kToken))); }

  std::unique_ptr<Prober> Make(const model::Check& check, Kind kind = Kind::kScripted) {
    auto p = NewProber(kind, check, logger_, runner_, stores_);
    EXPECT_TRUE(p.Ok()) << p.Error().Text();
    // A failed construction gives null after recording the failure, so callers that go on to use
    // the prober should assert on it first.
    return p.Ok() ? std::move(*p) : nullptr;
  }

  ProbeResult Run(Prober& p, CaptureProbeLog& log) { return RunOnce(p, "https://shop.example/", log, "exec-42"); }
};

TEST_F(ScriptedProberTest, EachRunHandsScriptSettingsAndTheTenantsStoreToTheRunner) {
  struct Case {
    Kind kind;
    watchmere::CheckType type;
    const char* name;
    const char* script;
  } cases[] = {{Kind::kScripted, watchmere::kCheckTypeScripted, "scripted", "export default 1"},
               {Kind::kBrowser, watchmere::kCheckTypeBrowser, "browser", "browse()"}};
  for (const auto& c : cases) {
    // The doubles are shared by both cases. Without clearing, the second case would see two calls
    // and compare against the first one's script.
    runner_->calls->clear();
    auto p = Make(ScriptCheck(c.type), c.kind);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name(), c.name);
    CaptureProbeLog log;
    auto r = Run(*p, log);
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.duration_seconds);
    EXPECT_DOUBLE_EQ(*r.duration_seconds, 1.25);
    ASSERT_EQ(runner_->calls->size(), 1u);
    const auto& call = runner_->calls->front();
    EXPECT_EQ(call.script.script, c.script);
    EXPECT_EQ(call.script.settings.timeout, 12000);
    EXPECT_EQ(call.script.vexa_channel_manifest, "^1.2");
    EXPECT_EQ(call.script.check_info.type, c.name);
    EXPECT_EQ(call.store.url, "https://pxv.example/api");
    EXPECT_EQ(call.store.token, kToken);
    EXPECT_EQ(call.execution_id, "exec-42");
    // Proves that the retriever was bound to the global tenant id, not to the plain 7 set on the
    // check.
    EXPECT_EQ(stores_->asked, -7003) << "the tenant's global identifier";
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records[0], (std::vector<std::string>{"level", "info", "msg", "hello"}));
  }
  // The sink gathers the text of both cases, but this message comes from the scripted one, since
  // the browser kind skips that debug line.
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"secret store retrieved for scripted probe")"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("secretStoreIsConfigured":true)"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("hasSecretStoreToken":true)"));
  // The retriever logs this for both kinds. Url, expiry and a flag for the token are written, the
  // token itself is not.
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"credentials retriever: secret store configured")"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("secretStoreExpiry":1700003600.5)"));
}

TEST_F(ScriptedProberTest, ChecksWithoutTheirSettingsAreUnsupported) {
  struct Case {
    Kind kind;
    watchmere::CheckType settings;
  } cases[] = {{Kind::kScripted, watchmere::kCheckTypeBrowser},
               {Kind::kBrowser, watchmere::kCheckTypeScripted},
               {Kind::kScripted, watchmere::kCheckTypeHttp}};
  for (const auto& c : cases) {
    auto p = NewProber(c.kind, ScriptCheck(c.settings), logger_, runner_, stores_);
    ASSERT_FALSE(p.Ok());
    EXPECT_TRUE(base::Is(p.Error(), ErrUnsupportedCheck()));
    EXPECT_EQ(p.Error().Text(), "unsupported check");
  }
}

TEST_F(ScriptedProberTest, MissingChannelWarnsOnceAndLeavesTheConstraintEmpty) {
  auto p = Make(ScriptCheck(watchmere::kCheckTypeScripted, /*with_channel=*/false));
  ASSERT_TRUE(p);
  // The prober is still built: a missing channel is a warning, not an error.
  EXPECT_EQ(p->Script().vexa_channel_manifest, "");
  CaptureProbeLog log;
  // Two runs show that the warning belongs to construction. If it moved into the probe path, the
  // search below would find it again.
  Run(*p, log);
  Run(*p, log);
  const std::string warning = "Channel manifest unexpectedly empty for check. Please select a version for it.";
  auto text = sink_->Text();
  size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  // Starting one character past the first hit makes the search find a second occurrence only.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
  EXPECT_THAT(text, HasSubstr(R"("checkInfo":{"type":"scripted","id":5)"));
}

TEST_F(ScriptedProberTest, TenantWithoutStoreRunsWithAnEmptyStore) {
  // The provider still answers without error but holds a null store, unlike the failing lookup
  // tested further down.
  stores_->store.reset();
  auto p = Make(ScriptCheck(watchmere::kCheckTypeScripted));
  CaptureProbeLog log;
  EXPECT_TRUE(Run(*p, log).success);
  ASSERT_EQ(runner_->calls->size(), 1u);
  EXPECT_FALSE(runner_->calls->front().store.IsConfigured());
  EXPECT_EQ(runner_->calls->front().store.url, "");
  EXPECT_THAT(sink_->Text(), HasSubstr("credentials retriever: no secret store configuration"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("secretStoreIsConfigured":false)"));
}

TEST_F(ScriptedProberTest, FailuresBeforeOrInTheRunnerFailTheRunWithoutDuration) {
  auto p = Make(ScriptCheck(watchmere::kCheckTypeScripted));
  // Set after the prober was built and still effective, because the store is fetched at run time
  // and not during construction.
  stores_->err = base::New("tenant lookup failed");
  CaptureProbeLog log;
  auto r = Run(*p, log);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.duration_seconds);
  EXPECT_TRUE(runner_->calls->empty()) << "the script does not run";
  EXPECT_TRUE(log.records.empty());
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"failed to retrieve secret store")"));
  // One failed lookup is logged twice, by the retriever and then by the probe that called it.
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"credentials retriever: failed to get secret credentials")"));

  // The lookup must work again, or the run would stop before reaching the runner's error.
  stores_->err = {};
  runner_->answer = base::New("runner unreachable");
  p = Make(ScriptCheck(watchmere::kCheckTypeScripted));
  r = Run(*p, log);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.duration_seconds);
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("error":"runner unreachable")"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"running probe")"));

  // A script failing inside the runner is a failed run with its duration.
  runner_->answer = vexarunner::RunResponse{"boom", "failed", "probe_script_duration_seconds 0.5\n", ""};
  p = Make(ScriptCheck(watchmere::kCheckTypeScripted));
  r = Run(*p, log);
  // The response carries an error text, yet it is an answer from the runner and not a processor
  // error. The result therefore keeps the 0.5 seconds read from the metrics text.
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.duration_seconds);
  EXPECT_DOUBLE_EQ(*r.duration_seconds, 0.5);
}

TEST(ScriptedFactory, RunnerTypesNeedARunner) {
  auto runner = std::make_shared<RecordingRunner>();
  for (auto type : {watchmere::kCheckTypeScripted, watchmere::kCheckTypeBrowser}) {
    // The first factory argument is the runner. With null the factory refuses both types before
    // any prober exists, even though the check itself is complete.
    auto without =
        NewProberFactory(nullptr, 1, nullptr, nullptr)->New(base::Background(), base::Logger(), ScriptCheck(type));
    ASSERT_FALSE(without.Ok());
    EXPECT_EQ(without.Error().Text(), "vexa checks are not enabled");
    auto with =
        NewProberFactory(runner, 1, nullptr, nullptr)->New(base::Background(), base::Logger(), ScriptCheck(type));
    ASSERT_TRUE(with.Ok()) << with.Error().Text();
    EXPECT_EQ(with->target, "https://shop.example/");
    EXPECT_EQ(with->prober->Name(), type == watchmere::kCheckTypeScripted ? "scripted" : "browser");
  }
}

}  // namespace
}  // namespace prober::scripted
