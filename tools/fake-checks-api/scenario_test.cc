/*
 * Exercises the path from scenario JSON to Scenario fields, and from a running Server to its
 * record file. The parsing tests pass literal JSON to ParseScenario and check either the decoded
 * fields or a fragment of the error text. The server tests bind port 0 on loopback, so they need
 * no fixed free port, and the recording test then calls the server through the project's own
 * client.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake-checks-api/scenario.h"
#include "fake-checks-api/server.h"
#include "pb/watchmere/api_client.h"

namespace fake_checks_api {
namespace {

TEST(Scenario, ParsesEveryPart) {
  auto sc = ParseScenario(R"({
    "token": "t",
    "probe": {"id": "1", "name": "p"},
    "registerStatus": {"code": "NOT_AUTHORIZED"},
    "tenants": [{"id": "-1001"}],
    "changes": [{"messages": [{"delayMs": 5, "message": {"isDeltaFirstBatch": true}}, {"raw": "0a ff"}],
                 "end": {"code": "UNAVAILABLE", "message": "m"}}],
    "adHoc": [{"end": "close"}],
    "telemetryStatus": {"code": "OK"},
    "vexaStatus": {"message": "fine"},
    "errors": {"/watchmere.Checks/Ping": [{"code": 12, "forever": true}, {"code": "INTERNAL", "times": 3}]},
    "rawReplies": {"/watchmere.Tenants/GetTenant": "1A09"}
  })");
  ASSERT_TRUE(sc.Ok()) << sc.Error().Text();
  EXPECT_EQ(sc->token, "t");
  EXPECT_EQ(sc->register_result.probe().name(), "p");
  EXPECT_EQ(sc->register_result.status().code(), watchmere::StatusCode::NOT_AUTHORIZED);
  // The id is given as a JSON string and may be negative; it becomes an int64 map key.
  EXPECT_EQ(sc->tenants.count(-1001), 1u);
  ASSERT_EQ(sc->changes.size(), 1u);
  ASSERT_EQ(sc->changes[0].messages.size(), 2u);
  EXPECT_EQ(sc->changes[0].messages[0].delay_ms, 5);
  // A "message" is encoded while parsing: 0x18 is the tag of field 3 as a varint (3 << 3), and
  // 0x01 is true.
  EXPECT_EQ(sc->changes[0].messages[0].bytes, std::string("\x18\x01", 2));
  // A "raw" entry is hex with spaces allowed between bytes. These two bytes are no complete
  // protobuf message, since 0xff starts a length that never ends, yet they are accepted.
  EXPECT_EQ(sc->changes[0].messages[1].bytes, std::string("\x0a\xff", 2));
  EXPECT_EQ(sc->changes[0].end, StreamScript::End::kError);
  EXPECT_EQ(sc->changes[0].error.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(sc->ad_hoc[0].end, StreamScript::End::kClose);
  auto& ping = sc->errors["/watchmere.Checks/Ping"];
  ASSERT_EQ(ping.size(), 2u);
  // The numeric code 12 and the name UNIMPLEMENTED mean the same gRPC status.
  EXPECT_EQ(ping[0].status.code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(ping[0].forever);
  EXPECT_EQ(ping[1].times, 3);
  EXPECT_EQ(sc->raw_replies["/watchmere.Tenants/GetTenant"], std::string("\x1a\x09", 2));
}

TEST(Scenario, DefaultsRegisterTheProbeAsOk) {
  auto sc = ParseScenario("{}");
  ASSERT_TRUE(sc.Ok());
  EXPECT_TRUE(sc->register_result.has_probe());
  EXPECT_EQ(sc->register_result.status().code(), watchmere::StatusCode::OK);
  EXPECT_TRUE(sc->changes.empty());
}

TEST(Scenario, BadInputNamesWhatIsWrong) {
  // want is a fragment of the error text, which for nested input includes the path to the bad
  // element, as with the digit g in "0g".
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"[", "not valid JSON"},
      {"[]", "want a JSON object"},
      {R"({"tokn": "x"})", "unknown key tokn"},
      {R"({"probe": {"nam": "x"}})", "probe"},
      {R"({"changes": [{"messages": [{"delayMs": 1}]}]})", "changes[0].messages[0]: want \"message\" or \"raw\""},
      {R"({"changes": [{"messages": [{"raw": "0g"}]}]})", "changes[0].messages[0].raw: not a hex digit"},
      {R"({"adHoc": [{"end": "later"}]})", "adHoc[0].end"},
      {R"({"errors": {"/x": [{"code": "NOPE"}]}})", "unknown status code NOPE"},
      {R"({"errors": {"/x": [{"code": "OK", "times": 0}]}})", "times: want a positive integer"},
  };
  for (const auto& c : cases) {
    auto sc = ParseScenario(c.json);
    ASSERT_FALSE(sc.Ok()) << c.json;
    EXPECT_NE(sc.Error().Text().find(c.want), std::string::npos) << c.json << " -> " << sc.Error().Text();
  }
}

TEST(Server, RecordsEveryCallAsAJsonLine) {
  std::string path = ::testing::TempDir() + "/fake_checks_api_calls.jsonl";
  // The server appends to the record file, so a file left by an earlier run would supply the first
  // line read below.
  std::remove(path.c_str());
  auto sc = ParseScenario(R"({"token": "tok"})");
  ASSERT_TRUE(sc.Ok());
  auto server = Server::Start(std::move(*sc), "127.0.0.1:0", path);
  ASSERT_TRUE(server.Ok()) << server.Error().Text();
  EXPECT_GT((*server)->Port(), 0);
  auto cc = watchmere::Connection::Dial((*server)->Address(), "tok", true);
  ASSERT_TRUE(cc.Ok());
  watchmere::PingRequest ping;
  ping.set_sequence(3);
  auto pong = watchmere::NewChecksClient(*cc)->Ping(base::Background(), ping);
  ASSERT_TRUE(pong.Ok()) << pong.Error().Text();
  EXPECT_EQ(pong->sequence(), 3);
  (*server)->Shutdown();

  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["method"], "/watchmere.Checks/Ping");
  EXPECT_EQ(rec["metadata"]["authorization"], "Bearer tok");
  // One tag byte plus one varint byte for the value 3.
  EXPECT_EQ(rec["requestBytes"], 2);
  EXPECT_EQ(rec["clientClosed"], true);
  // Protobuf JSON prints 64-bit integers as strings, hence "3" and not 3.
  EXPECT_EQ(rec["request"]["sequence"], "3");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(Server, ListeningOnABusyPortFails) {
  auto first = Server::Start(Scenario(), "127.0.0.1:0");
  ASSERT_TRUE(first.Ok());
  // Address() holds the real port chosen for the first server, which stays alive and keeps it
  // bound.
  auto second = Server::Start(Scenario(), (*first)->Address());
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.Error().Text().find("cannot listen"), std::string::npos);
}

}  // namespace
}  // namespace fake_checks_api
