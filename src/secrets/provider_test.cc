/*
 * Runs a Provider against a local secrets manager, a stub tenant provider and a fake clock, so
 * that cache lifetime and sweeping are tested without waiting for real minutes. A look-up goes
 * from the stub's secret store settings over HTTP to sm_, whose recorded calls show whether the
 * cache or the server answered. Tests change the stub or advance the clock between look-ups, then
 * compare call counts, cached entries, error texts and captured log text. The fixture also checks
 * in its destructor that no known secret was logged.
 */
#include "secrets/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "secrets_manager.h"
#include "tenants/stub_provider.h"

namespace secrets {
namespace {

using namespace std::chrono_literals;

constexpr GlobalID kTenant = -1001;
const char* const kToken = "tok-Zq81";
const char* const kPlaintext = "pl41n-s3cr3t";

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : sm_(kToken, {{"db-pass", kPlaintext}, {"other", "0th3r-v4lue"}}, "/api") {
    tenants_ = std::make_shared<tenants::StubProvider>();
    SetStore(sm_.Url(), kToken);
    logs_ = std::make_shared<base::CaptureSink>();
    base::Logger logger(logs_, "test");
    // The lowest level lets debug lines such as the cache hit reach the sink, so the leak check in
    // the destructor covers them too.
    logger.SetLevel(base::Level::kDebug);
    provider_ = std::make_unique<Provider>(tenants_, 60s, logger, clock_);
  }

  // Neither the plaintexts nor the token ever reach the log.
  ~ProviderTest() override {
    // The destructor body runs before the members are destroyed, so logs_ still holds what the
    // whole test wrote.
    for (const char* secret : {kToken, kPlaintext, "0th3r-v4lue"}) {
      EXPECT_EQ(logs_->Text().find(secret), std::string::npos) << secret << " in\n" << logs_->Text();
    }
  }

  // Edits the stub's tenant in place. The provider sees the change when it next asks for the
  // tenant; an entry still cached is served without it.
  void SetStore(const std::string& url, const std::string& token) {
    tenants_->tenant.mutable_secretstore()->set_url(url);
    tenants_->tenant.mutable_secretstore()->set_token(token);
  }

  // Look-ups made through this helper also check that a failure's text holds neither the token nor
  // the main plaintext.
  base::Result<std::string> Get(const std::string& name, GlobalID tenant = kTenant) {
    auto r = provider_->GetSecretValue(base::Background(), tenant, name);
    if (!r.Ok()) {
      for (const char* secret : {kToken, kPlaintext}) {
        EXPECT_EQ(r.Error().Text().find(secret), std::string::npos) << r.Error().Text();
      }
    }
    return r;
  }

  testfixtures::SecretsManager sm_;
  base::FakeClock clock_;
  std::shared_ptr<tenants::StubProvider> tenants_;
  std::shared_ptr<base::CaptureSink> logs_;
  // Declared last and so destroyed first: the provider keeps a reference to clock_ and runs a
  // sweeper thread, so the clock must outlive it.
  std::unique_ptr<Provider> provider_;
};

TEST_F(ProviderTest, LookUpsWithinTheTtlMakeOneRequestWithTokenAndJsonAccept) {
  auto first = Get("db-pass");
  ASSERT_TRUE(first.Ok()) << first.Error().Text();
  EXPECT_EQ(*first, kPlaintext);
  clock_.Advance(59s);
  auto second = Get("db-pass");
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(*second, kPlaintext);
  auto calls = sm_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].target, "/api/secrets/db-pass/decrypt");
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0].accept, "application/json");
  EXPECT_EQ(tenants_->asked, kTenant);

  clock_.Advance(1s);  // one time-to-live after the store
  // 59 s + 1 s = 60 s, exactly the ttl: the entry already counts as expired, and the hit at 59 s
  // did not extend its life.
  ASSERT_TRUE(Get("db-pass").Ok());
  EXPECT_EQ(sm_.CallCount(), 2u);
  EXPECT_NE(logs_->Text().find(R"("component":"secret-cache")"), std::string::npos);
  EXPECT_NE(logs_->Text().find(R"("msg":"secret cache hit")"), std::string::npos);
}

TEST_F(ProviderTest, TheSameNameForTwoTenantsIsTwoEntries) {
  ASSERT_TRUE(Get("db-pass", -1001).Ok());
  ASSERT_TRUE(Get("db-pass", -2001).Ok());
  ASSERT_TRUE(Get("db-pass", -1001).Ok());
  // Three look-ups, two requests: the third finds the first tenant's entry, which the second
  // tenant's look-up of the same name did not replace.
  EXPECT_EQ(sm_.CallCount(), 2u);
  EXPECT_EQ(provider_->CachedEntries(), 2u);
}

TEST_F(ProviderTest, FailedFetchesAreNotCachedAndRejectionsEvict) {
  struct Case {
    const char* name;
    const char* want;
    const char* warning;  // null: none
    const char* field;    // a further member of the warning
  } cases[] = {
      {"forbidden", "unauthorized to access secret 'forbidden' in PXV (401)",
       "unauthorized accessing secret in PXV, removed from cache", R"("tenantId":-1001)"},
      {"missing", "secret 'missing' not found in PXV (404)", "secret not found in PXV, removed from cache",
       R"("tenantId":-1001)"},
      {"broken", "PXV returned status 500 for secret 'broken'", "PXV returned error status, leaving cache unchanged",
       R"("statusCode":500)"},
      {"text-plain", "empty response from PXV for secret text-plain", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The server's count runs on across the cases, so each case measures its own two requests from
    // here.
    size_t before = sm_.CallCount();
    logs_->Clear();
    for (int i = 0; i < 2; ++i) {
      auto r = Get(c.name);
      ASSERT_FALSE(r.Ok()) << c.name;
      EXPECT_EQ(r.Error().Text(), c.want);
    }
    EXPECT_EQ(sm_.CallCount(), before + 2) << c.name << ": the second look-up asks again";
    // warning and field are null together; a case without a warning skips the log checks, which
    // would otherwise build strings from null.
    if (c.warning) {
      EXPECT_NE(logs_->Text().find(std::string(R"("level":"warn")")), std::string::npos);
      EXPECT_NE(logs_->Text().find(std::string(R"("msg":")") + c.warning + "\""), std::string::npos) << c.name;
      EXPECT_NE(logs_->Text().find(std::string(R"("secretKey":")") + c.name + "\""), std::string::npos);
      EXPECT_NE(logs_->Text().find(c.field), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(provider_->CachedEntries(), 0u);
}

TEST_F(ProviderTest, RejectionRemovesAnEntryTheCacheHeld) {
  // The store's token changed: the tenant's next look-up is refused (401)
  // once the entry expired, and the entry is gone.
  ASSERT_TRUE(Get("db-pass").Ok());
  // The URL stays the same, so the next request reaches the same server and is refused for its
  // token.
  SetStore(sm_.Url(), "revoked");
  clock_.Advance(61s);
  auto r = Get("db-pass");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "unauthorized to access secret 'db-pass' in PXV (401)");
  EXPECT_EQ(provider_->CachedEntries(), 0u);
}

TEST_F(ProviderTest, JsonWithoutPlaintextIsAnEmptyCachedValue) {
  auto r = Get("no-plaintext");
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  // A missing plaintext decodes to the empty string and is stored like any other value; the second
  // look-up must treat "" as a hit, not as a miss.
  EXPECT_EQ(*r, "");
  ASSERT_TRUE(Get("no-plaintext").Ok());
  EXPECT_EQ(sm_.CallCount(), 1u);
}

TEST_F(ProviderTest, TransportFailuresAreContactErrors) {
  // An endless body ends at the client's limit, not in unbounded memory.
  auto endless = Get("endless");
  ASSERT_FALSE(endless.Ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text depends on the server's URL.
  EXPECT_EQ(endless.Error().Text().rfind("failed to contact PXV for secret 'endless': Get \"", 0), 0u)
      << endless.Error().Text();
  EXPECT_NE(endless.Error().Text().find("reply body longer than 1048576 bytes"), std::string::npos);
  // 1 << 20 is the 1048576 of the message: the server sent more than the limit before the client
  // gave up.
  EXPECT_GT(sm_.EndlessBytes(), 1u << 20);
  EXPECT_NE(logs_->Text().find("network error fetching secret, leaving cache unchanged"), std::string::npos);

  auto bad = Get("bad-json");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Text().rfind("failed to contact PXV for secret 'bad-json': decoding JSON reply", 0), 0u)
      << bad.Error().Text();

  sm_.SetSlowMs(30000);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  base::ScopedCancel scoped(cancel);
  auto slow = provider_->GetSecretValue(ctx, kTenant, "slow");
  ASSERT_FALSE(slow.Ok());
  // The 200 ms deadline ends the call long before the server's 30 s delay, and the cause must stay
  // recognisable through the layers of wrapping text.
  EXPECT_TRUE(base::Is(slow.Error(), base::DeadlineExceeded())) << slow.Error().Text();
}

TEST_F(ProviderTest, StoreProblemsFailWithoutARequest) {
  struct Case {
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {[&] { SetStore(sm_.Url(), ""); }, "failed to create PXV client: PXV token cannot be empty"},
      {[&] { SetStore("", kToken); }, "failed to create PXV client: PXV URL cannot be empty"},
      {[&] { tenants_->tenant.clear_secretstore(); }, "no secret store configured for tenant -1001"},
      {[&] { tenants_->err = base::New("tenant lookup failed"); },
       "failed to get secret store credentials: tenant lookup failed"},
  };
  // The setups act on the same stub and are not undone between cases. The look-up error comes last
  // because it would stay set for any case after it.
  for (const auto& c : cases) {
    c.setup();
    auto r = Get("db-pass");
    ASSERT_FALSE(r.Ok()) << c.want;
    EXPECT_EQ(r.Error().Text(), c.want);
  }
  EXPECT_EQ(sm_.CallCount(), 0u);
  EXPECT_NE(logs_->Text().find(R"("msg":"failed to get tenant")"), std::string::npos);
}

TEST_F(ProviderTest, CredentialsAreTheTenantsStoreOrNone) {
  tenants_->tenant.mutable_secretstore()->set_expiry(1700000300.5);
  auto store = provider_->GetSecretCredentials(base::Background(), kTenant);
  ASSERT_TRUE(store.Ok());
  ASSERT_TRUE(store->has_value());
  EXPECT_EQ((*store)->url(), sm_.Url());
  EXPECT_EQ((*store)->token(), kToken);
  // The fraction .5 is exact in a double, so plain equality holds if the expiry passes through
  // unchanged.
  EXPECT_EQ((*store)->expiry(), 1700000300.5);
  EXPECT_NE(logs_->Text().find(R"("msg":"getting secret credentials")"), std::string::npos);
  // This log line shows the global ID -1001 split into region 1 and tenant 1, while the fetch
  // warnings above carry the whole ID.
  EXPECT_NE(logs_->Text().find(R"("regionID":1,"tenantId":1)"), std::string::npos) << logs_->Text();

  tenants_->tenant.clear_secretstore();
  store = provider_->GetSecretCredentials(base::Background(), kTenant);
  ASSERT_TRUE(store.Ok());
  EXPECT_FALSE(store->has_value());

  tenants_->err = base::New("boom");
  store = provider_->GetSecretCredentials(base::Background(), kTenant);
  ASSERT_FALSE(store.Ok());
  EXPECT_EQ(store.Error().Text(), "boom");
}

TEST_F(ProviderTest, SweepDropsExpiredEntriesEveryMinute) {
  // The sweep's first minute counts from when its task started waiting.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(Get("db-pass").Ok());
  clock_.Advance(30s);
  ASSERT_TRUE(Get("other").Ok());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(30s);  // the first sweep: db-pass expired, other not
  // The sweep runs on its own thread, so the result is polled in real time for up to 5 s.
  // CachedEntries counts expired entries too, so the drop to 1 proves removal.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (provider_->CachedEntries() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider_->CachedEntries(), 1u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stored at 30 s, "other" expires at 90 s; the next sweep, at 120 s, takes it. The sweeper must
  // be asleep again before this step.
  clock_.Advance(60s);
  until = std::chrono::steady_clock::now() + 5s;
  while (provider_->CachedEntries() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(provider_->CachedEntries(), 0u);

  ASSERT_TRUE(Get("db-pass").Ok());
  provider_->Close();
  EXPECT_EQ(provider_->CachedEntries(), 0u);
}

}  // namespace
}  // namespace secrets
