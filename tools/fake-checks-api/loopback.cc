/*
 * Chains three steps that each need the one before, and returns the first failure wrapped with the
 * name of its step.
 */
#include "fake-checks-api/loopback.h"

namespace fake_checks_api {

base::Result<Loopback> ServeOnLoopback(const std::string& scenario_json, const std::string& token) {
  auto scenario = ParseScenario(scenario_json);
  if (!scenario.Ok()) return base::Wrap("parsing scenario", scenario.Error());
  auto server = Server::Start(std::move(*scenario), "127.0.0.1:0");
  if (!server.Ok()) return base::Wrap("starting fake checks API", server.Error());
  // The server was started on port 0, so the port to dial is known only from its Address.
  auto conn = watchmere::Connection::Dial((*server)->Address(), token, /*insecure=*/true);
  if (!conn.Ok()) return base::Wrap("dialing fake checks API", conn.Error());
  return Loopback{std::move(*server), std::move(*conn)};
}

}  // namespace fake_checks_api
