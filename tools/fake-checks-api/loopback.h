// The setup client tests share: a fake checks API on a loopback port and a
// plaintext connection to it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fake-checks-api/server.h"
#include "pb/watchmere/api_client.h"

namespace fake_checks_api {

struct Loopback {
  std::unique_ptr<Server> server;
  std::shared_ptr<watchmere::Connection> conn;  // carries the token
};

// Parses scenario_json, serves it on 127.0.0.1 and dials it with token.
base::Result<Loopback> ServeOnLoopback(const std::string& scenario_json, const std::string& token = "test-token");

}  // namespace fake_checks_api
