/*
 * Tests the gRPC prober from settings to result. The first tests stop at the module and inspect
 * its fields, including the life of the TLS file tied to the context; the last one probes a local
 * health server and compares the names of the registered metrics.
 */
#include "prober/grpc/grpc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/prober/testutil.h"
#include "health_server.h"
#include "metrics/registry.h"
#include "prober/testutil.h"

namespace prober::grpc {
namespace {

using engine::prober::testutil::Records;

class GRPCProberTest : public testutil::ModuleProberTest {
 protected:
  watchmere::GrpcSettings* Settings() { return check_->mutable_settings()->mutable_grpc(); }
};

TEST_F(GRPCProberTest, ChecksWithoutGRPCSettingsAreRefused) {
  // The check does have settings, but of another type, so the refusal rests on the missing gRPC
  // part and not on an empty record.
  check_->mutable_settings()->mutable_tcp();
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_FALSE(p.Ok());
  EXPECT_TRUE(base::Is(p.Error(), ErrUnsupportedCheck()));
  EXPECT_EQ(p.Error().Text(), "unsupported check");
}

TEST_F(GRPCProberTest, SettingsBecomeTheModule) {
  for (const auto& c : testutil::IpVersionCases()) {
    Settings()->set_ipversion(c.version);
    auto m = SettingsToModule(base::Background(), *Settings(), log_);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m->grpc.preferred_ip_protocol, c.protocol);
    EXPECT_EQ(m->grpc.ip_protocol_fallback, c.fallback);
  }
  Settings()->set_service("svc.up");
  Settings()->set_tls(true);
  Settings()->mutable_tlsconfig()->set_cacert("-----BEGIN CERTIFICATE-----\n");
  Settings()->mutable_tlsconfig()->set_insecureskipverify(true);
  // The CA file is tied to this context, so the test needs one it can end itself.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  check_->set_target("api.example.com:443");
  auto r = NewFromArgs(
      NewProberArgs{.ctx = ctx, .logger = log_, .check = check_, .runner = nullptr, .secret_store = nullptr});
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->target, "api.example.com:443");
  EXPECT_EQ(r->prober->Name(), "grpc");
  // The cast is unchecked; it holds because NewFromArgs builds this very prober type.
  const auto& m = static_cast<Prober*>(r->prober.get())->Config();
  EXPECT_EQ(m.prober, "grpc");
  EXPECT_EQ(m.timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(m.grpc.service, "svc.up");
  EXPECT_TRUE(m.grpc.tls);
  EXPECT_TRUE(m.grpc.tls_config.insecure_skip_verify);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the file name is left open.
  EXPECT_EQ(std::filesystem::path(m.grpc.tls_config.ca_file).filename().string().rfind("ca_cert.", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(m.grpc.tls_config.ca_file));
  // Ending the context must remove the CA file before cancel returns, since the next line looks
  // for it at once.
  cancel();
  EXPECT_FALSE(std::filesystem::exists(m.grpc.tls_config.ca_file));
}

TEST_F(GRPCProberTest, ProbeRegistersTheRunsGauges) {
  std::string err;
  auto server = testfixtures::HealthServer::Start({}, &err);
  ASSERT_NE(server, nullptr) << err;
  Settings()->set_ipversion(watchmere::V4);
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_TRUE(p.Ok());
  metrics::Registry registry;
  Records records;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::ScopedCancel sc(cancel);
  auto result = (*p)->Probe(ctx, "127.0.0.1:" + std::to_string(server->Port()), registry, records, "id");
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.duration_seconds.has_value());
  // The whole set is compared, so a gauge that is added or lost fails the test.
  EXPECT_EQ(testutil::FamilyNames(registry),
            (std::set<std::string>{"probe_dns_lookup_time_seconds", "probe_grpc_duration_seconds",
                                   "probe_grpc_healthcheck_response", "probe_grpc_ssl", "probe_grpc_status_code",
                                   "probe_ip_addr_hash", "probe_ip_protocol"}));
}

}  // namespace
}  // namespace prober::grpc
