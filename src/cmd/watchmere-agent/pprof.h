// Runtime profiling over HTTP under /debug/pprof/: the command line, symbol
// lookup and a CPU profile (gperftools format, which the pprof tool reads).
// Profiles that only a garbage-collected runtime has (goroutine, heap,
// allocs, block, mutex, threadcreate, execution trace) answer 501.
#pragma once

#include <string>

#include "http/server.h"

namespace wmagent {

// Serves a request whose path starts with "/debug/pprof/".
void ServePprof(const http::Request& req, http::Response& res);

// "0x<addr> <symbol>" lines for the "+"-separated addresses of the query
// (GET) or the body (POST), after "num_symbols: 1".
std::string LookupSymbols(const std::string& addresses);

}  // namespace wmagent
