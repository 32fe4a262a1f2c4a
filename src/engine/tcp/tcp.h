// The TCP query/response engine: one probe dials a target (plainly or over
// TLS), records the TLS facts of every handshake and plays a line dialogue
// of expect/send steps, with STARTTLS upgrades in between.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/prober/metric_set.h"
#include "engine/tcp/conn.h"
#include "probelog/logger.h"

namespace metrics {
class Registerer;
}

namespace engine::tcp {

// One dialogue step: wait for a line matching expect (when set), send the
// send text expanded with the match's groups (nothing when empty), then
// upgrade to TLS when start_tls is set.
struct QueryResponse {
  std::optional<config::Regexp> expect;
  std::string send;
  bool start_tls = false;
};

struct TCPProbe {
  std::string ip_protocol;  // "ip4", "ip6" or empty (ip6)
  bool ip_protocol_fallback = false;
  std::string source_ip_address;  // empty: the system's choice
  std::vector<QueryResponse> query_response;
  bool tls = false;  // TLS from the start
  config::TLSConfig tls_config;
};

// What a TCP check's runs work from; built once per check.
struct Module {
  std::string prober;  // "tcp"
  std::chrono::nanoseconds timeout{0};
  TCPProbe tcp;
};

// Resolves and dials target (host:port), with TLS when the module asks.
// Records the resolution gauges in metrics; TLS facts are recorded by the
// dialogue.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::ContextPtr& ctx, const std::string& target,
                                            prober::MetricSet& metrics, const ::probelog::StructuredLogger& log,
                                            const Module& module);

// Plays the module's steps on conn; false when a step failed (log says why).
bool ProbeQueryResponses(const base::ContextPtr& ctx, const std::string& target, Conn& conn, prober::MetricSet& metrics,
                         const ::probelog::StructuredLogger& log, const Module& module);

// Dial and dialogue; the connection is closed before returning.
bool ProbeTCPInto(const base::ContextPtr& ctx, const std::string& target, prober::MetricSet& metrics,
                  const ::probelog::StructuredLogger& log, const Module& module);

// ProbeTCPInto with the run's gauges registered in registry.
bool ProbeTCP(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
              const ::probelog::StructuredLogger& log, const Module& module);

// Replaces every $1, ${1}, $name, ${name} in tmpl with the group's text in
// the match (empty when the group is unknown or took no part) and $$ with $.
// groups[0] is the whole match; names maps group names to indexes.
std::string ExpandTemplate(std::string_view tmpl, const std::vector<std::optional<std::string_view>>& groups,
                           const std::map<std::string, int>& names);

}  // namespace engine::tcp
