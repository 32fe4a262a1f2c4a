/*
 * Runs one DNS probe from its settings to a verdict: it checks the settings, resolves the server,
 * sends the query until a reply arrives or the attempts or the time run out, then judges the
 * reply's code and its three sections. Only time-outs lead to another attempt; a reply that fails
 * a check ends the run. The steps return early on failure, and the gauges keep what they held at
 * that point. ProbeDNSWithError owns the metric set and registers it after the run, so failed
 * probes report their gauges too.
 */
#include "prober/dns/engine/engine.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/hostport.h"
#include "engine/config/config.h"
#include "engine/prober/http.h"
#include "prober/dns/engine/exchange.h"
#include "prober/dns/engine/names.h"
#include "prober/dns/engine/text.h"

namespace prober::dns::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Without a deadline and without a retry time-out an attempt still ends.
constexpr std::chrono::seconds kDefaultAttemptTimeout{2};

// Registration and updates must name the same family, so both take the name from here.
constexpr char kDuration[] = "probe_dns_duration_seconds";

// Writes the engine's records: "level", the lower-case level, "msg", the
// message, then the pairs. One scratch list serves every record of a run.
class Records {
 public:
  using KV = std::pair<std::string_view, std::string_view>;
  explicit Records(LogWriter& logger) : logger_(logger) {}
  void Info(std::string_view msg, std::initializer_list<KV> kv = {}) { Write("info", msg, kv); }
  void Error(std::string_view msg, std::initializer_list<KV> kv = {}) { Write("error", msg, kv); }

 private:
  // The list is resized to the exact length first, 4 strings plus 2 for each pair, so two pairs
  // give 8 and nothing from a longer earlier record is left at the end. The views are copied into
  // the strings, so callers may pass temporaries.
  void Write(std::string_view level, std::string_view msg, std::initializer_list<KV> kv) {
    rec_.resize(4 + 2 * kv.size());
    rec_[0].assign("level");
    rec_[1].assign(level);
    rec_[2].assign("msg");
    rec_[3].assign(msg);
    size_t i = 4;
    for (const auto& [k, v] : kv) {
      rec_[i++].assign(k);
      rec_[i++].assign(v);
    }
    base::IgnoreError(logger_.Log(rec_), "a refused record is lost; the probe goes on");
  }

  // Held by reference: the logger must outlive this object.
  LogWriter& logger_;
  std::vector<std::string> rec_;
};

// A cause and a reason as one error: the two texts on two lines, the cause
// reachable through the chain.
class JoinedError : public base::ErrorNode {
 public:
  JoinedError(base::Error cause, std::string reason) : cause_(std::move(cause)), reason_(std::move(reason)) {}
  std::string Text() const override { return cause_.Text() + "\n" + reason_; }
  const base::Error* Unwrap() const override { return &cause_; }

 private:
  base::Error cause_;
  std::string reason_;
};

// The cause's text comes first, so a joined error begins with the underlying reason, while
// base::Is can still find the cause through Unwrap.
base::Error Join(base::Error cause, std::string reason) {
  return base::Make<JoinedError>(std::move(cause), std::move(reason));
}

// An IP literal as the source address of the queries.
std::optional<std::string> ParseSourceIP(const std::string& text) {
  in_addr a4;
  in6_addr a6;
  char buf[INET6_ADDRSTRLEN];
  // Converting to binary and back gives the address in its usual spelling. Host names aren't
  // looked up here; they fail both conversions and give an empty result.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return std::string(inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf));
    return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  }
  return std::nullopt;
}

// The server's host and port; a target without a port (an IPv6 literal
// without brackets included) is all host and gets port 53.
std::pair<std::string, std::string> SplitTarget(const std::string& target) {
  // "[::1]:5353" splits into "::1" and "5353". "[::1]" has no port, so its brackets are taken off
  // below and it gets 53; "::1" is kept whole. Malformed text such as "a:b:c" also passes as a
  // host and fails later, in the lookup. The port's text isn't checked here.
  auto hp = base::SplitHostPort(target);
  if (hp.Ok()) return *hp;
  // The length test keeps "[]" from turning into an empty host.
  if (target.size() > 2 && target.front() == '[' && target.back() == ']') {
    return {target.substr(1, target.size() - 2), "53"};
  }
  return {target, "53"};
}

// The header holds the low four bits of the code and EDNS the bits above them. An extended part of
// 1 with a header code of 0 gives 1 << 4 = 16.
uint16_t Rcode(const ldns_pkt* reply) {
  return static_cast<uint16_t>((ldns_pkt_edns_extended_rcode(reply) << 4) | ldns_pkt_get_rcode(reply));
}

// A null list counts as empty, so loops over a section need no null check of their own.
size_t Count(const ldns_rr_list* rrs) { return rrs ? ldns_rr_list_rr_count(rrs) : 0; }

using SectionTexts = std::array<std::vector<std::string>, 3>;

std::vector<std::string> Texts(const ldns_rr_list* rrs) {
  std::vector<std::string> out;
  out.reserve(Count(rrs));
  for (size_t i = 0; i < Count(rrs); ++i) out.push_back(RRText(ldns_rr_list_rr(rrs, i)));
  return out;
}

// The reply as dig shows it, from the records' texts: header, flags,
// counts, the question and the three sections.
std::string ReplyText(const ldns_pkt* reply, const SectionTexts& texts) {
  std::string s = ";; ->>HEADER<<- opcode: ";
  // The lookup gives null for an opcode without a name; the number is shown instead, as is done
  // for unknown response codes below.
  const ldns_lookup_table* op = ldns_lookup_by_id(ldns_opcodes, ldns_pkt_get_opcode(reply));
  s += op ? op->name : "OPCODE" + std::to_string(ldns_pkt_get_opcode(reply));
  s += ", rcode: ";
  uint16_t rcode = Rcode(reply);
  std::string_view rname = RcodeName(rcode);
  s += rname.empty() ? "RCODE" + std::to_string(rcode) : std::string(rname);
  s += ", id: ";
  s += std::to_string(ldns_pkt_id(reply));
  s += "\n;; flags:";
  const std::pair<bool, const char*> flags[] = {{ldns_pkt_qr(reply), " qr"}, {ldns_pkt_aa(reply), " aa"},
                                                {ldns_pkt_tc(reply), " tc"}, {ldns_pkt_rd(reply), " rd"},
                                                {ldns_pkt_cd(reply), " cd"}, {ldns_pkt_ra(reply), " ra"},
                                                {ldns_pkt_ad(reply), " ad"}};
  for (const auto& [set, name] : flags) {
    if (set) s += name;
  }
  // The question count comes from the packet's header, while the other three count the texts that
  // are printed below.
  s += " ; QUERY: " + std::to_string(ldns_pkt_qdcount(reply)) + ", ANSWER: " + std::to_string(texts[0].size()) +
       ", AUTHORITY: " + std::to_string(texts[1].size()) + ", ADDITIONAL: " + std::to_string(texts[2].size());
  s += "\n;; QUESTION SECTION:\n";
  const ldns_rr_list* q = ldns_pkt_question(reply);
  for (size_t i = 0; i < Count(q); ++i) s += ";; " + RRText(ldns_rr_list_rr(q, i)) + "\n";
  const char* names[] = {"ANSWER", "AUTHORITY", "ADDITIONAL"};
  // Index 0 is the answer, 1 the authority and 2 the additional section. Probe fills the array in
  // the same order.
  for (size_t k = 0; k < texts.size(); ++k) {
    s += "\n;; ";
    s += names[k];
    s += " SECTION:\n";
    for (const auto& t : texts[k]) s += t + "\n";
  }
  s += "\n;; MSG SIZE  rcvd: " + std::to_string(ldns_pkt_size(reply));
  return s;
}

// Records are checked in order, each against the forbidden patterns first and then the required
// ones, and the first failure ends the check. An empty section fails if there are required
// patterns, but passes if there are only forbidden ones.
bool ValidTexts(const std::vector<std::string>& texts, const DNSRRValidator& v, Records& rec) {
  size_t n = texts.size();
  if (n == 0 && !v.fail_if_not_matches_regexp.empty()) {
    rec.Error("fail_if_not_matches_regexp specified but no RRs returned");
    return false;
  }
  // Compiled at the first record that needs them: an invalid pattern only
  // fails a section that has records.
  std::vector<std::optional<base::Result<::engine::config::Regexp>>> must_not(v.fail_if_matches_regexp.size());
  std::vector<std::optional<base::Result<::engine::config::Regexp>>> must(v.fail_if_not_matches_regexp.size());
  // Fills a slot on first use and lets later records reuse the compiled pattern. The vectors never
  // grow after this point, so the returned reference stays valid. A bad pattern is logged on each
  // call, but both callers return at once, so it appears once.
  auto compiled = [&](auto& slot, const std::string& pattern) -> const base::Result<::engine::config::Regexp>& {
    if (!slot) slot.emplace(::engine::config::NewRegexp(pattern));
    if (!slot->Ok()) rec.Error("Error matching regexp", {{"regexp", pattern}, {"err", slot->Error().Text()}});
    return *slot;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string& text = texts[i];
    rec.Info("Validating RR", {{"rr", text}});
    for (size_t j = 0; j < must_not.size(); ++j) {
      const auto& re = compiled(must_not[j], v.fail_if_matches_regexp[j]);
      if (!re.Ok()) return false;
      if (re->Match(text)) {
        rec.Error("At least one RR matched regexp", {{"regexp", v.fail_if_matches_regexp[j]}, {"rr", text}});
        return false;
      }
    }
    for (size_t j = 0; j < must.size(); ++j) {
      const auto& re = compiled(must[j], v.fail_if_not_matches_regexp[j]);
      if (!re.Ok()) return false;
      if (!re->Match(text)) {
        rec.Error("At least one RR did not match regexp", {{"regexp", v.fail_if_not_matches_regexp[j]}, {"rr", text}});
        return false;
      }
    }
  }
  return true;
}

// Type and transport are checked before the lookup, so a bad value costs no network traffic. Such
// a run ends with the five families registered here, while one that reaches ChooseProtocol has
// eight.
base::Error Probe(const base::ContextPtr& ctx, const std::string& target, const DNSProbe& m, MetricSet& metrics,
                  LogWriter& logger) {
  Records rec(logger);
  metrics.Register(kDuration, "Duration of DNS request by phase", {"phase"});
  // The three phases are touched before the first early return, so that they are reported even
  // when a run never gets as far as measuring them.
  metrics.With(kDuration, {"resolve"});
  metrics.With(kDuration, {"connect"});
  metrics.With(kDuration, {"request"});
  metrics.Register("probe_dns_answer_rrs", "Returns number of entries in the answer resource record list");
  metrics.Register("probe_dns_authority_rrs", "Returns number of entries in the authority resource record list");
  metrics.Register("probe_dns_additional_rrs", "Returns number of entries in the additional resource record list");
  metrics.Register("probe_dns_query_succeeded", "Displays whether or not the query was executed successfully");

  const uint16_t qclass = LDNS_RR_CLASS_IN;
  uint16_t qtype = LDNS_RR_TYPE_ANY;
  if (!m.query_type.empty()) {
    // The name must match in exact case: "A" is known and "a" is refused. An empty type skips the
    // lookup and stays ANY.
    auto t = TypeByName(m.query_type);
    if (!t) {
      rec.Error("Invalid query type", {{"Type seen", m.query_type}, {"Existing types", ExistingTypes()}});
      return base::New("Invalid query type");
    }
    qtype = *t;
  }

  std::string_view transport = m.transport_protocol.empty() ? "udp" : std::string_view(m.transport_protocol);
  if (transport != "udp" && transport != "tcp") {
    rec.Error("Configuration error: Expected transport protocol udp or tcp", {{"protocol", m.transport_protocol}});
    return base::New("Invalid transport protocol");
  }

  auto [host, port] = SplitTarget(target);
  IPAddr ip;
  double lookup_seconds = 0;
  if (auto e =
          ChooseProtocol(ctx, m.ip_protocol, m.ip_protocol_fallback, host, metrics, logger, &ip, &lookup_seconds)) {
    rec.Error("Error resolving address", {{"err", e.Text()}});
    return Join(e, "Error resolving address");
  }
  // A failed lookup returns before this line. Its time then shows only in
  // probe_dns_lookup_time_seconds, and the resolve phase stays as it was.
  metrics.With(kDuration, {"resolve"}) += lookup_seconds;

  // Joining puts brackets around an IPv6 address, so "::1" and "53" become "[::1]:53". The network
  // name gets the matching digit, as in "udp6".
  std::string server = base::JoinHostPort(ip.String(), port);
  std::string network(transport);
  network += ip.Is4() ? '4' : '6';

  std::string local;
  if (!m.source_ip_address.empty()) {
    auto parsed = ParseSourceIP(m.source_ip_address);
    if (!parsed) {
      rec.Error("Error parsing source ip address", {{"srcIP", m.source_ip_address}});
      return base::New("Error parsing source ip address");
    }
    local = *parsed;
    rec.Info("Using local address", {{"srcIP", local}});
  }

  // The question is the same for every attempt; each gets a fresh
  // identifier.
  auto query = Query::New(m.query_name, qtype, qclass, m.recursion);
  // A query that couldn't be built isn't reported here. The error is picked up inside the first
  // attempt, so the usual attempt and error records are still written.
  const std::string type_text = std::to_string(qtype);
  const std::string class_text = std::to_string(qclass);
  ExchangeOptions opts{network, server, local, {}};

  for (int64_t attempt = 0;; ++attempt) {
    // The first attempt is number 0, so retries = 3 allows attempts 0 to 3, four in all, and the
    // fifth pass returns. The loop comes round only after a time-out, so this error means that
    // every attempt timed out.
    if (attempt > m.retries) return base::New("Too many retries.");
    const std::string retry_text = std::to_string(attempt);
    rec.Info("Making DNS query", {{"target", server},
                                  {"dial_protocol", network},
                                  {"query", m.query_name},
                                  {"type", type_text},
                                  {"class", class_text},
                                  {"retry", retry_text}});

    // A positive limit for each attempt wins. Otherwise the attempt may use all the time left,
    // worked out afresh each time round. The run's deadline still applies to a fixed limit,
    // because Exchange also gets the context.
    if (m.retry_timeout > std::chrono::nanoseconds::zero()) {
      opts.timeout = m.retry_timeout;
    } else if (auto d = ctx->Deadline()) {
      opts.timeout = *d - std::chrono::steady_clock::now();
    } else {
      opts.timeout = kDefaultAttemptTimeout;
    }

    auto start = Clock::now();
    Exchanged ex;
    base::Error err;
    if (!query.Ok()) {
      err = query.Error();
    } else {
      // The cast keeps the low 16 bits of the random number, which is the width of a DNS
      // identifier.
      query->SetId(static_cast<uint16_t>(arc4random()));
      err = Exchange(ctx, *query, opts, &ex);
    }
    // This covers the whole exchange and rtt only the part that Exchange measured, so the rest
    // counts as connecting: 30 ms in all with an rtt of 20 ms gives 10 ms. The values are
    // assigned, not added, so after retries they describe the last attempt.
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    double rtt = std::chrono::duration<double>(ex.rtt).count();
    metrics.With(kDuration, {"connect"}) = took - rtt;
    metrics.With(kDuration, {"request"}) = rtt;

    if (err) {
      rec.Error("Error while sending a DNS query", {{"err", err.Text()}});
      // The run's deadline is tested before the general time-out, so an error that counts as both
      // ends the run and isn't retried.
      if (base::Is(err, base::DeadlineExceeded())) return err;
      if (IsNetTimeout(err)) continue;
      return Join(err, "Error while sending a DNS query");
    }

    // The packet belongs to ex, which lives until the end of this pass of the loop; the section
    // lists point into it.
    const ldns_pkt* reply = ex.reply.get();
    const ldns_rr_list* answer = ldns_pkt_answer(reply);
    const ldns_rr_list* authority = ldns_pkt_authority(reply);
    const ldns_rr_list* additional = ldns_pkt_additional(reply);
    // Each record's text serves the reply's text and its section's checks.
    const SectionTexts texts = {Texts(answer), Texts(authority), Texts(additional)};
    rec.Info("Got response", {{"response", ReplyText(reply, texts)}, {"retry", retry_text}});
    metrics.Set("probe_dns_answer_rrs", static_cast<double>(Count(answer)));
    metrics.Set("probe_dns_authority_rrs", static_cast<double>(Count(authority)));
    metrics.Set("probe_dns_additional_rrs", static_cast<double>(Count(additional)));
    // Set once a reply has been parsed and before it is judged, so a refused code or a failed
    // section still leaves it at 1.
    metrics.Set("probe_dns_query_succeeded", 1);
    if (qtype == LDNS_RR_TYPE_SOA) {
      // Registered only for SOA queries. If the answer holds no SOA record, the gauge is present
      // with the value 0.
      metrics.Register("probe_dns_serial", "Returns the serial number of the zone");
      for (size_t i = 0; i < Count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        // Skips other record types in the answer and SOA records too short to hold a serial, which
        // is the third field, index 2. With several SOA records the last one sets the gauge.
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 3) continue;
        metrics.Set("probe_dns_serial", ldns_rdf2native_int32(ldns_rr_rdf(rr, 2)));
      }
    }

    // The code is judged first, so a refused reply writes no section records.
    if (!ValidRcode(Rcode(reply), m.valid_rcodes, logger)) return base::New("Invalid rcode");
    struct Section {
      const char* validating;
      const char* failed;
      const std::vector<std::string>& texts;
      const DNSRRValidator& validator;
    };
    const Section sections[] = {
        {"Validating Answer RRs", "Answer RRs validation failed", texts[0], m.validate_answer},
        {"Validating Authority RRs", "Authority RRs validation failed", texts[1], m.validate_authority},
        {"Validating Additional RRs", "Additional RRs validation failed", texts[2], m.validate_additional},
    };
    // Sections are judged in the order answer, authority, additional, and the first failure gives
    // the error. The "Validating" record is written even for an empty section.
    for (const auto& s : sections) {
      rec.Info(s.validating);
      if (!ValidTexts(s.texts, s.validator, rec)) {
        rec.Error(s.failed);
        return base::New(s.failed);
      }
    }
    return {};
  }
}

}  // namespace

base::Error ProbeDNSWithError(const base::ContextPtr& ctx, const std::string& target, const Module& module,
                              metrics::Registerer& registry, LogWriter& logger) {
  MetricSet metrics;
  base::Error err = Probe(ctx, target, module.dns, metrics, logger);
  ::engine::prober::RegisterMetricSet(std::move(metrics), registry);
  return err;
}

bool ValidRcode(uint16_t rcode, const std::vector<std::string>& valid_rcodes, LogWriter& logger) {
  Records rec(logger);
  std::vector<uint16_t> accepted;
  // The default applies only to an empty list; a list that names other codes doesn't include
  // NOERROR.
  if (valid_rcodes.empty()) accepted.push_back(LDNS_RCODE_NOERROR);
  // All names are resolved before the comparison. With {"NOERROR", "BOGUS"} the result is
  // therefore false even for a NOERROR reply.
  for (const auto& name : valid_rcodes) {
    auto code = RcodeByName(name);
    if (!code) {
      rec.Error("Invalid rcode", {{"rcode", name}, {"known_rcode", KnownRcodes()}});
      return false;
    }
    accepted.push_back(*code);
  }
  const std::string code_text = std::to_string(rcode);
  if (std::find(accepted.begin(), accepted.end(), rcode) != accepted.end()) {
    rec.Info("Rcode is valid", {{"rcode", code_text}, {"string_rcode", RcodeName(rcode)}});
    return true;
  }
  // Accepted codes are listed as numbers with spaces between them: NOERROR and NXDOMAIN give "[0
  // 3]".
  std::string list = "[";
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (i) list += ' ';
    list += std::to_string(accepted[i]);
  }
  list += ']';
  rec.Error("Rcode is not one of the valid rcodes",
            {{"rcode", code_text}, {"string_rcode", RcodeName(rcode)}, {"valid_rcodes", list}});
  return false;
}

bool ValidRRs(const ldns_rr_list* rrs, const DNSRRValidator& v, LogWriter& logger) {
  Records rec(logger);
  return ValidTexts(Texts(rrs), v, rec);
}

base::Error ChooseProtocol(const base::ContextPtr& ctx, const std::string& ip_protocol, bool fallback,
                           const std::string& host, MetricSet& metrics, LogWriter& logger, IPAddr* out,
                           double* lookup_seconds) {
  Records rec(logger);
  metrics.Register("probe_ip_protocol", "Specifies whether probe ip protocol is IP4 or IP6");
  metrics.Register("probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds");
  metrics.Register("probe_ip_addr_hash",
                   "Specifies the hash of IP address. It's useful to detect if the IP address changes.");
  // An empty value means IPv6, and anything else that isn't "ip6" means IPv4.
  const std::string preferred = (ip_protocol == "ip6" || ip_protocol.empty()) ? "ip6" : "ip4";
  const std::string other = preferred == "ip6" ? "ip4" : "ip6";
  rec.Info("Resolving target address", {{"target", host}, {"ip_protocol", preferred}});
  auto start = Clock::now();
  // Called straight after the lookup in both branches, before its result is examined, so failed
  // lookups are timed too.
  auto finish = [&] {
    *lookup_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    metrics.Add("probe_dns_lookup_time_seconds", *lookup_seconds);
  };
  auto take = [&](const IPAddr& ip, const std::string& family) {
    rec.Info("Resolved target address", {{"target", host}, {"ip", ip.String()}});
    metrics.Set("probe_ip_protocol", ProtocolToGauge(family));
    metrics.Set("probe_ip_addr_hash", IpHash(ip));
    *out = ip;
  };

  if (!fallback) {
    auto addrs = ::engine::prober::LookupIP(ctx, host, preferred);
    finish();
    // A lookup that succeeds with an empty list also fails the step, with an error made here
    // because there is none to pass on.
    if (!addrs.Ok() || addrs->empty()) {
      std::string why = addrs.Ok() ? std::string() : addrs.Error().Text();
      rec.Error("Resolution with IP protocol failed", {{"target", host}, {"ip_protocol", preferred}, {"err", why}});
      return addrs.Ok() ? base::New("lookup " + host + ": no address") : addrs.Error();
    }
    take(addrs->front(), preferred);
    return {};
  }
  auto addrs = ::engine::prober::LookupIP(ctx, host, "");
  finish();
  if (!addrs.Ok()) {
    rec.Error("Resolution with IP protocol failed", {{"target", host}, {"err", addrs.Error().Text()}});
    return addrs.Error();
  }
  const IPAddr* last_other = nullptr;
  for (const auto& ip : *addrs) {
    if (ip.Is4() == (preferred == "ip4")) {
      take(ip, preferred);
      return {};
    }
    last_other = &ip;
  }
  // Reached only when the lookup gave an empty list, since an address of either family would have
  // returned or been remembered.
  if (!last_other) return base::New("unable to find ip; no fallback");
  take(*last_other, other);
  return {};
}

int ProtocolToGauge(std::string_view protocol) {
  if (protocol == "ip4") return 4;
  if (protocol == "ip6") return 6;
  return 0;
}

}  // namespace prober::dns::engine
