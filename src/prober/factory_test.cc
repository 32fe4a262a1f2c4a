/*
 * Checks how the factory routes a check: a check record goes in, and either a prober with its
 * target or an error comes out. Some tests use the built-in registry and so run the real HTTP and
 * traceroute constructors; others give RegistryProberFactory a registry of their own, so the
 * outcome depends on what they register. No probe is run here: the tests look at the prober's
 * name, its target, its static headers and the kind of error.
 */
#include "prober/factory.h"

#include <gtest/gtest.h>

#include "error_types/error_types.h"
#include "prober/http/http.h"

namespace prober {
namespace {

// Reserved headers are worked out from this check and the probe id. The check's own x-wm-id is in
// lower case on purpose, so it is dropped only if names are compared in canonical form.
model::Check HttpCheck() {
  model::Check c;
  c->set_id(5);
  c->set_tenantid(7);
  c.SetRegionId(3);
  c->set_target("http://127.0.0.1:1/");
  c->set_timeout(1000);
  c->mutable_settings()->mutable_http()->add_headers("x-wm-id: forged");
  return c;
}

// A prober of another type yields a marker text rather than an empty string, so a test that
// expects no header cannot pass on the wrong prober. Both spellings are looked up because the
// header map keeps names as they were written.
std::string ReservedHeader(const NewProberResult& r) {
  auto* p = dynamic_cast<http::Prober*>(r.prober.get());
  if (!p) return "<not an http prober>";
  const auto& h = p->StaticConfig().http.headers;
  for (const auto& [name, value] : h) {
    if (name == "X-Wm-Id" || name == "x-wm-id") return value;
  }
  return "";
}

TEST(ProberFactory, HttpGetsTargetAndReservedHeader) {
  auto f = NewProberFactory(nullptr, 42, nullptr, nullptr);
  auto r = f->New(base::Background(), base::Logger(), HttpCheck());
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->prober->Name(), "http");
  EXPECT_EQ(r->target, "http://127.0.0.1:1/");
  // The check's own x-wm-id is replaced by the reserved one.
  EXPECT_EQ(ReservedHeader(*r), "-5003-42");
}

TEST(ProberFactory, AdHocProbeCarriesNoReservedHeader) {
  model::Check c = HttpCheck();
  // With probe id 0 there are no reserved headers, so nothing would displace the check's own
  // x-wm-id. Without this line the lookup would find "forged" instead of nothing.
  c->mutable_settings()->mutable_http()->clear_headers();
  auto r = NewProberFactory(nullptr, 0, nullptr, nullptr)->New(base::Background(), base::Logger(), c);
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(ReservedHeader(*r), "");
}

// Types without a registered prober are refused; a registry of its own keeps
// this independent of which probers the build has.
TEST(ProberFactory, Refusals) {
  // The factory keeps a reference to its registry, so the registry has to outlive it; static
  // storage takes care of that.
  static const Registry kEmpty;
  auto f = std::make_shared<RegistryProberFactory>(kEmpty, nullptr, 42, std::nullopt, nullptr);
  struct Case {
    const char* name;
    std::function<void(watchmere::CheckSettings*)> set;
    bool vexa;
  };
  // The first three types need a runner and get their own error even though the registry is empty.
  // The others, and a check with no settings at all, get the unsupported type error.
  std::vector<Case> cases = {
      {"scripted", [](auto* s) { s->mutable_scripted()->set_script("x"); }, true},
      {"multihttp", [](auto* s) { s->mutable_multihttp(); }, true},
      {"browser", [](auto* s) { s->mutable_browser()->set_script("x"); }, true},
      {"dns", [](auto* s) { s->mutable_dns()->set_server("127.0.0.1"); }, false},
      {"ping", [](auto* s) { s->mutable_ping(); }, false},
      {"tcp", [](auto* s) { s->mutable_tcp(); }, false},
      {"traceroute", [](auto* s) { s->mutable_traceroute(); }, false},
      {"grpc", [](auto* s) { s->mutable_grpc(); }, false},
      {"none", [](auto*) {}, false},
  };
  for (const auto& c : cases) {
    // A fresh check for each case keeps the settings of one type from leaking into the next.
    model::Check check;
    check->set_target("example.org");
    c.set(check->mutable_settings());
    auto r = f->New(base::Background(), base::Logger(), check);
    ASSERT_FALSE(r.Ok()) << c.name;
    if (c.vexa) {
      EXPECT_TRUE(base::Is(r.Error(), ErrVexaNotEnabled())) << c.name;
      EXPECT_EQ(r.Error().Text(), "vexa checks are not enabled");
    } else {
      EXPECT_TRUE(error_types::IsKind<error_types::BasicError>(r.Error(), "unsupported check type")) << c.name;
    }
  }
}

class NamedProber : public Prober {
 public:
  explicit NamedProber(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  ProbeResult Probe(const base::ContextPtr&, const std::string&, metrics::Registerer&, probelog::Logger&,
                    const std::string&) override {
    return {.success = true};
  }

 private:
  std::string name_;
};

TEST(ProberFactory, RoutesByTypeThroughTheRegistry) {
  Registry registry;
  // The DNS constructor below copies the probe id and the features pointer into this record, so
  // the test can see what the factory passed on. The check in it is not compared with anything.
  NewProberArgs seen{.check = HttpCheck()};
  registry.MustRegister(watchmere::kCheckTypeDns, [&](const NewProberArgs& args) -> base::Result<NewProberResult> {
    seen.probe_id = args.probe_id;
    seen.features = args.features;
    return NewProberResult{std::make_unique<NamedProber>("dns"), "server:53"};
  });
  // This constructor would succeed if it were called, so the refusal at the end of the test must
  // come from the factory, which has a null runner.
  registry.MustRegister(
      watchmere::kCheckTypeScripted,
      [](const NewProberArgs&) -> base::Result<NewProberResult> {
        return NewProberResult{std::make_unique<NamedProber>("scripted"), "t"};
      },
      /*needs_runner=*/true);
  feature::Collection features;
  RegistryProberFactory f(registry, nullptr, 42, features, nullptr);

  model::Check dns;
  dns->mutable_settings()->mutable_dns()->set_server("127.0.0.1");
  auto r = f.New(base::Background(), base::Logger(), dns);
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->prober->Name(), "dns");
  EXPECT_EQ(r->target, "server:53");
  EXPECT_EQ(seen.probe_id, 42);
  // An empty collection still counts as a feature set: the constructor gets a pointer to it, while
  // null stands for no feature set.
  EXPECT_NE(seen.features, nullptr);

  model::Check scripted;
  scripted->mutable_settings()->mutable_scripted()->set_script("x");
  auto refused = f.New(base::Background(), base::Logger(), scripted);
  ASSERT_FALSE(refused.Ok());
  EXPECT_TRUE(base::Is(refused.Error(), ErrVexaNotEnabled()));
}

TEST(ProberFactory, BuiltinsRegisterHttp) { EXPECT_NE(BuiltinProbers().Find(watchmere::kCheckTypeHttp), nullptr); }

TEST(ProberFactory, TracerouteProbesTheCheckTarget) {
  model::Check c;
  c->set_target("192.0.2.7");
  c->mutable_settings()->mutable_traceroute();
  auto r = NewProberFactory(nullptr, 42, nullptr, nullptr)->New(base::Background(), base::Logger(), c);
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->prober->Name(), "traceroute");
  EXPECT_EQ(r->target, "192.0.2.7");
}

TEST(ProberFactory, ConstructorErrorIsReturnedUnchanged) {
  model::Check c = HttpCheck();
  // An unclosed group does not compile as a regular expression, so the HTTP constructor fails. Its
  // error must not be turned into the one for an unknown type.
  c->mutable_settings()->mutable_http()->add_failifbodymatchesregexp("(");
  auto r = NewProberFactory(nullptr, 42, nullptr, nullptr)->New(base::Background(), base::Logger(), c);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(error_types::IsKind<error_types::BasicError>(r.Error(), "unsupported check type"));
}

}  // namespace
}  // namespace prober
