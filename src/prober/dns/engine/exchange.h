// One query and its reply over UDP (a connected socket) or TCP (two-byte
// length prefix), bounded by a time-out and by the run's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "prober/dns/engine/ldns_include.h"

namespace prober::dns::engine {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// A query message: header and one question, nothing else (no EDNS record).
// Built once per run; each attempt only sets a new identifier.
class Query {
 public:
  // name is made fully qualified (a dot appended unless it ends in an
  // unescaped one); "" is the root. Fails on a name the library refuses.
  static base::Result<Query> New(const std::string& name, uint16_t type, uint16_t klass, bool recursion);

  void SetId(uint16_t id) {
    wire_[0] = static_cast<uint8_t>(id >> 8);
    wire_[1] = static_cast<uint8_t>(id);
  }
  uint16_t Id() const { return static_cast<uint16_t>((wire_[0] << 8) | wire_[1]); }
  const ldns_rdf* Name() const { return name_.get(); }
  uint16_t Type() const { return type_; }
  uint16_t Klass() const { return klass_; }
  const std::vector<uint8_t>& Wire() const { return wire_; }

 private:
  Query() = default;
  RdfPtr name_;
  uint16_t type_ = 0;
  uint16_t klass_ = 0;
  std::vector<uint8_t> wire_;
};

// A failure of the network exchange. Timeout() is true when the attempt's
// own time-out ran out (not the context's deadline).
class NetError : public base::ErrorNode {
 public:
  NetError(std::string text, bool timeout) : text_(std::move(text)), timeout_(timeout) {}
  std::string Text() const override { return text_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

// True when err is, or wraps, a NetError that timed out.
bool IsNetTimeout(const base::Error& err);

struct ExchangeOptions {
  std::string_view network;             // "udp4", "udp6", "tcp4" or "tcp6"
  std::string_view address;             // IP literal and port: "192.0.2.1:53", "[2001:db8::1]:53"
  std::string_view local;               // IP literal to send from (any port); empty: none
  std::chrono::nanoseconds timeout{0};  // covers dialling, writing and reading
};

struct Exchanged {
  PktPtr reply;  // set on success only
  // From writing the query to the reply (or to the failure once the query
  // was written; 0 before that).
  std::chrono::nanoseconds rtt{0};
};

// Sends query and waits for its reply. A message whose identifier or
// question differs from the query's is ignored and the wait goes on; a reply
// that cannot be parsed is an error. The context ending fails the exchange
// with an error wrapping its cause (base::Canceled or
// base::DeadlineExceeded); the time-out running out first gives a NetError
// with Timeout() set.
base::Error Exchange(const base::ContextPtr& ctx, const Query& query, const ExchangeOptions& options, Exchanged* out);

}  // namespace prober::dns::engine
