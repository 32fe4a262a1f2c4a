#include "fake-checks-api/loopback.h"

namespace fake_checks_api {

base::Result<Loopback> ServeOnLoopback(const std::string& scenario_json, const std::string& token) {
  auto scenario = ParseScenario(scenario_json);
  if (!scenario.ok()) return base::Wrap("parsing scenario", scenario.error());
  auto server = Server::Start(std::move(*scenario), "127.0.0.1:0");
  if (!server.ok()) return base::Wrap("starting fake checks API", server.error());
  auto conn = watchmere::Connection::Dial((*server)->address(), token, /*insecure=*/true);
  if (!conn.ok()) return base::Wrap("dialing fake checks API", conn.error());
  return Loopback{std::move(*server), std::move(*conn)};
}

}  // namespace fake_checks_api
