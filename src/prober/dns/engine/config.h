// The DNS probe's module record. The DNS prober fills it in memory from a
// check's settings; nothing reads it from a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace prober::dns::engine {

// Regular-expression conditions on the records of one reply section.
struct DNSRRValidator {
  // The section fails when any record's text matches any of these.
  std::vector<std::string> fail_if_matches_regexp;
  // The section fails when any record's text misses one of these, and when
  // it is empty while this list is not.
  std::vector<std::string> fail_if_not_matches_regexp;
};

struct DNSProbe {
  std::string ip_protocol;  // "ip4" or "ip6"; empty counts as "ip6"
  bool ip_protocol_fallback = false;
  std::string source_ip_address;   // an IP literal; empty: the system's choice
  std::string transport_protocol;  // "udp" or "tcp"; empty counts as "udp"
  std::string query_name;
  std::string query_type;  // a type mnemonic, exact case; empty counts as ANY
  bool recursion = false;
  std::vector<std::string> valid_rcodes;  // empty: NOERROR only
  DNSRRValidator validate_answer;
  DNSRRValidator validate_authority;
  DNSRRValidator validate_additional;
  // Further attempts allowed after an attempt that timed out.
  int64_t retries = 0;
  // The limit of each attempt; zero or less: the time left until the run's
  // deadline.
  std::chrono::nanoseconds retry_timeout{0};
};

struct Module {
  std::string prober;                   // "dns"; not read by the engine
  std::chrono::nanoseconds timeout{0};  // not read: the run's deadline rules
  DNSProbe dns;
};

}  // namespace prober::dns::engine
