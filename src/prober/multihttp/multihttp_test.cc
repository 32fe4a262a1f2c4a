/*
 * Tests the multi-step prober from construction to run, with a recording runner and a fixed store
 * source in place of real ones. The fixture's Make builds a prober from a check and Run plays it
 * once; the tests then look at the recorded calls, the probe log and the text in the logger's
 * sink. Header merging is tested on bare settings and again through NewFromArgs, where it has to
 * show up in the script text.
 */
#include "prober/multihttp/multihttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "pb/watchmere/validate.h"
#include "prober/factory.h"
#include "prober/multihttp/script.h"
#include "runner_doubles.h"

namespace prober::multihttp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testfixtures::CaptureProbeLog;
using testfixtures::FixedStores;
using testfixtures::RecordingRunner;

// The entry belongs to the check; the returned pointer lets a test add headers or assertions to
// it.
watchmere::MultiHttpEntry* AddEntry(model::Check& c, const std::string& url) {
  auto* e = c->mutable_settings()->mutable_multihttp()->add_entries();
  e->mutable_request()->set_url(url);
  return e;
}

void AddHeader(watchmere::MultiHttpEntry* e, const std::string& name, const std::string& value) {
  auto* h = e->mutable_request()->add_headers();
  h->set_name(name);
  h->set_value(value);
}

// A check that NewProber accepts, with one request and one assertion; tests change a single aspect
// of it to reach a given error. Tenant 7 and region 3 are what the global identifier -7003 further
// down is made of.
model::Check MultiCheck() {
  model::Check c;
  c->set_id(5);
  c->set_tenantid(7);
  c.SetRegionId(3);
  c->set_target("https://shop.example/");
  c->set_job("shop");
  c->set_timeout(12000);
  auto* e = AddEntry(c, "https://shop.example/login");
  auto* a = e->add_assertions();
  a->set_type(watchmere::TEXT);
  a->set_subject(watchmere::HTTP_STATUS_CODE);
  a->set_condition(watchmere::EQUALS);
  a->set_value("200");
  return c;
}

// Ordered pairs rather than a map, so that a comparison also notices a wrong order or a duplicate
// name.
std::vector<std::pair<std::string, std::string>> Headers(const watchmere::MultiHttpEntry& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : e.request().headers()) out.emplace_back(h.name(), h.value());
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class MultiHttpProberTest : public ::testing::Test, protected testfixtures::RunnerProberDoubles {
 protected:
  MultiHttpProberTest() : RunnerProberDoubles("https://pxv.example/api", "st0re-t0ken") {
    // The metric line supplies the duration of 0.5 and the log line the "step done" record that
    // the first test expects back.
    runner_->answer =
        vexarunner::RunResponse{"", "", "probe_script_duration_seconds 0.5\n", "level=info msg=\"step done\"\n"};
  }

  // The prober shares runner_ and stores_ with the fixture, so a test can change their answers
  // after construction and see the next run react.
  base::Result<std::unique_ptr<Prober>> Make(const model::Check& check, const ReservedHeaders& reserved = {}) {
    return NewProber(check, logger_, runner_, reserved, stores_);
  }

  // The target is a dummy because this prober does not use it; the execution id must arrive at the
  // runner unchanged.
  ProbeResult Run(Prober& p, CaptureProbeLog& log) { return RunOnce(p, "ignored", log, "exec-7"); }
};

TEST_F(MultiHttpProberTest, RunsTheGeneratedScriptOnTheNewestRunnerWithTheTenantsStore) {
  model::Check check = MultiCheck();
  auto p = Make(check);
  ASSERT_TRUE(p.Ok()) << p.Error().Text();
  EXPECT_EQ((*p)->Name(), "multihttp");
  CaptureProbeLog log;
  auto r = Run(**p, log);
  EXPECT_TRUE(r.success);
  ASSERT_TRUE(r.duration_seconds);
  EXPECT_DOUBLE_EQ(*r.duration_seconds, 0.5);
  ASSERT_EQ(runner_->calls->size(), 1u);
  const auto& call = runner_->calls->front();
  // No reserved headers were passed, so generating from the check's untouched settings must give
  // the same text.
  EXPECT_EQ(call.script.script, *SettingsToScript(check->settings().multihttp()));
  EXPECT_EQ(call.script.vexa_channel_manifest, "*");
  EXPECT_EQ(call.script.settings.timeout, 12000);
  EXPECT_EQ(call.script.check_info.type, "multihttp");
  EXPECT_EQ(call.store.url, "https://pxv.example/api");
  EXPECT_EQ(call.store.token, "st0re-t0ken");
  EXPECT_EQ(call.execution_id, "exec-7");
  EXPECT_EQ(stores_->asked, -7003) << "the tenant's global identifier";
  ASSERT_FALSE(log.records.empty());
  // The runner's log line comes back split into keys and values, with the quotes around "step
  // done" removed.
  EXPECT_EQ(log.records[0], (std::vector<std::string>{"level", "info", "msg", "step done"}));

  // The script is never logged; the token neither.
  std::string lines = sink_->Text();
  EXPECT_THAT(lines, HasSubstr(R"("tenantId":7,"checkId":5,"target":"https://shop.example/","job":"shop",)"
                               R"("script":"<redacted>","time":)"));
  EXPECT_THAT(lines, HasSubstr(R"("msg":"created prober")"));
  // The generated function declares a variable of this name, so finding it in the log would mean
  // that script text was written there.
  EXPECT_THAT(lines, Not(HasSubstr("currentCheck")));
  EXPECT_THAT(lines, Not(HasSubstr("st0re-t0ken")));
}

TEST_F(MultiHttpProberTest, ConstructionErrors) {
  model::Check none;
  // Settings of another kind: refused for lack of multi-step settings, before validation runs.
  none->mutable_settings()->mutable_http();
  EXPECT_TRUE(base::Is(Make(none).Error(), ErrUnsupportedCheck()));

  model::Check empty = MultiCheck();
  empty->mutable_settings()->mutable_multihttp()->clear_entries();
  EXPECT_TRUE(base::Is(Make(empty).Error(), watchmere::kErrInvalidMultiHttpTargets));

  model::Check eleven = MultiCheck();
  // MultiCheck already holds one entry, so ten more make eleven, one over the limit; the nine
  // added further down make exactly ten, which is accepted.
  for (int i = 0; i < 10; ++i) AddEntry(eleven, "https://shop.example/" + std::to_string(i));
  auto err = Make(eleven).Error();
  EXPECT_EQ(err.Text(), "too many multi-http targets");
  EXPECT_TRUE(base::Is(err, watchmere::kErrTooManyMultiHttpTargets));
  model::Check ten = MultiCheck();
  for (int i = 0; i < 9; ++i) AddEntry(ten, "https://shop.example/" + std::to_string(i));
  EXPECT_TRUE(Make(ten).Ok());

  // Validation comes before the headers are touched: an invalid header name
  // is refused even when the reserved header would have replaced it.
  model::Check bad_header = MultiCheck();
  AddHeader(bad_header->mutable_settings()->mutable_multihttp()->mutable_entries(0), "bad name", "x");
  EXPECT_TRUE(base::Is(Make(bad_header, {{"X-Wm-Id", {"1-2"}}}).Error(), watchmere::kErrInvalidHttpHeaders));

  // A condition the check model admits but the script cannot test.
  model::Check type_of = MultiCheck();
  type_of->mutable_settings()->mutable_multihttp()->mutable_entries(0)->mutable_assertions(0)->set_condition(
      watchmere::TYPE_OF);
  err = Make(type_of).Error();
  EXPECT_TRUE(base::Is(err, ErrUnsupportedAssertion()));
  // The outer text comes from SettingsToScript, while base::Is above still finds the inner error
  // through both wraps.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("executing script template: "));
  // Holds for the accepted ten-entry check too: building a prober does not run its script.
  EXPECT_TRUE(runner_->calls->empty());
}

TEST(AugmentHttpHeaders, ReservedFirstOwnNameDroppedInAnyCase) {
  watchmere::MultiHttpSettings s;
  auto* first = s.add_entries();
  // Four spellings of the reserved name surround "A", so the test shows that repeats are dropped
  // as well and that an unrelated header between them survives.
  for (const char* name : {"x-wm-id", "A", "X-WM-ID", "X-Wm-Id", "x-Wm-iD"}) {
    auto* h = first->mutable_request()->add_headers();
    h->set_name(name);
    h->set_value("own");
  }
  auto* second = s.add_entries();
  auto* h = second->mutable_request()->add_headers();
  h->set_name("B");
  h->set_value("2");
  s.add_entries();  // no headers of its own

  // Two values, to show the joining with a comma. The third entry, which has no headers, must
  // still receive the reserved one.
  AugmentHttpHeaders(s, {{"X-Wm-Id", {"-5003-42", "again"}}});
  EXPECT_EQ(Headers(s.entries(0)), (HeaderList{{"X-Wm-Id", "-5003-42,again"}, {"A", "own"}}));
  EXPECT_EQ(Headers(s.entries(1)), (HeaderList{{"X-Wm-Id", "-5003-42,again"}, {"B", "2"}}));
  EXPECT_EQ(Headers(s.entries(2)), (HeaderList{{"X-Wm-Id", "-5003-42,again"}}));
}

TEST_F(MultiHttpProberTest, TheFactorysReservedHeaderReachesTheScriptOnlyForScheduledChecks) {
  model::Check check = MultiCheck();
  auto* first = check->mutable_settings()->mutable_multihttp()->mutable_entries(0);
  AddHeader(first, "A", "1");
  AddHeader(first, "x-WM-id", "forged");
  auto* second = AddEntry(check, "https://shop.example/cart");
  AddHeader(second, "B", "2");
  // A copy taken before construction: it proves that the caller's check stays unchanged and later
  // serves as the input for the expected ad hoc script.
  const watchmere::MultiHttpSettings before = check->settings().multihttp();

  auto scheduled = NewFromArgs(NewProberArgs{.ctx = base::Background(),
                                             .logger = logger_,
                                             .check = check,
                                             .probe_id = 42,
                                             .runner = runner_,
                                             .secret_store = stores_});
  ASSERT_TRUE(scheduled.Ok()) << scheduled.Error().Text();
  EXPECT_EQ(scheduled->target, "https://shop.example/");
  // The registry result holds the base type; the downcast is valid because NewFromArgs builds this
  // Prober.
  const std::string& script = static_cast<Prober&>(*scheduled->prober).Script().script;
  // The value ends in the probe id 42. The reserved header stands first, and the entry's "x-WM-id"
  // is gone although its letter case differs.
  EXPECT_THAT(script, HasSubstr("headers: {\"X-Wm-Id\":'-5003-42',\"A\":'1'}"));
  EXPECT_THAT(script, HasSubstr("headers: {\"X-Wm-Id\":'-5003-42',\"B\":'2'}"));
  EXPECT_THAT(script, Not(HasSubstr("forged")));
  EXPECT_EQ(check->settings().multihttp().SerializeAsString(), before.SerializeAsString())
      << "the caller's check keeps its headers";

  auto adhoc = NewFromArgs(NewProberArgs{.ctx = base::Background(),
                                         .logger = logger_,
                                         .check = check,
                                         .probe_id = 0,
                                         .runner = runner_,
                                         .secret_store = stores_});
  ASSERT_TRUE(adhoc.Ok());
  // Probe id 0 yields no reserved headers, so the script equals one made from the original
  // settings, the entry's own "x-WM-id" included.
  EXPECT_EQ(static_cast<Prober&>(*adhoc->prober).Script().script, *SettingsToScript(before));
}

TEST_F(MultiHttpProberTest, RunFailuresReportNoDurationAndLeaveTheProberUsable) {
  auto p = Make(MultiCheck());
  ASSERT_TRUE(p.Ok());
  CaptureProbeLog log;

  // Set after construction: the store is fetched at run time, so the same prober fails now and
  // succeeds once the error is cleared.
  stores_->err = base::New("store unreachable");
  auto r = Run(**p, log);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.duration_seconds);
  EXPECT_TRUE(runner_->calls->empty()) << "no script runs without the store";
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("level":"error","program":"test","error":"store unreachable","time":)"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"running probe")"));

  // A tenant without a store still runs, with an empty one.
  stores_->err = base::Error();
  stores_->store.reset();
  r = Run(**p, log);
  EXPECT_TRUE(r.success);
  ASSERT_EQ(runner_->calls->size(), 1u);
  EXPECT_FALSE(runner_->calls->back().store.IsConfigured());

  // The store failure above has already logged "running probe"; without clearing, the check below
  // would pass on that old line.
  sink_->Clear();
  runner_->answer = base::New("runner gone");
  r = Run(**p, log);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.duration_seconds);
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"running probe")"));

  // An empty answer is a success without metrics, which separates "no duration" from "failed".
  runner_->answer = vexarunner::RunResponse{"", "", "", ""};
  r = Run(**p, log);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.duration_seconds) << "no duration from the runner: the caller measures";
}

TEST_F(MultiHttpProberTest, FactoryBuildsItOnlyWithARunner) {
  model::Check check = MultiCheck();
  // Without a runner the factory returns an error in place of a prober; the second call differs
  // only in having one.
  auto without = NewProberFactory(nullptr, 42, nullptr, stores_)->New(base::Background(), logger_, check);
  ASSERT_FALSE(without.Ok());
  EXPECT_EQ(without.Error().Text(), "vexa checks are not enabled");
  auto with = NewProberFactory(runner_, 42, nullptr, stores_)->New(base::Background(), logger_, check);
  ASSERT_TRUE(with.Ok()) << with.Error().Text();
  EXPECT_EQ(with->prober->Name(), "multihttp");
  EXPECT_EQ(with->target, "https://shop.example/");
}

}  // namespace
}  // namespace prober::multihttp
