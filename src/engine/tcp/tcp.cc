/*
 * Probes a TCP target and reports the outcome as a bool, gauges and log records. Control runs from
 * ProbeTCP through ProbeTCPInto to DialTCP, which resolves, connects and handshakes if asked, and
 * then to ProbeQueryResponses, which plays the steps on that connection. A step pulls lines from a
 * LineScanner until its pattern matches, and ExpandTemplate puts the captured groups into the text
 * to send. The scanner is kept from step to step because it may hold lines already read. The
 * groups point into its buffer, so they must be used before the next Scan.
 */
#include "engine/tcp/tcp.h"

#include <re2/re2.h>

#include <cstring>

#include "base/hostport.h"
#include "engine/prober/http.h"
#include "engine/prober/tls_info.h"
#include "engine/prober/utils.h"

namespace engine::tcp {

namespace logger = ::probelog;
using prober::MetricSet;

namespace {

// The longest line the dialogue reads, terminator included.
constexpr size_t kMaxLine = 64 * 1024;

// Lines of a connection: a line ends at a line feed, one carriage return
// before it is dropped, and what follows the last line feed is a final line
// when the input ends or reading fails.
class LineScanner {
 public:
  explicit LineScanner(Conn& conn) : conn_(conn), buf_(new char[kMaxLine]) {}

  // Searches the unread bytes for a line feed and reads from the connection only when there is
  // none. With "three\nfour" buffered and the input then ended, one call yields three, the next
  // moves four to the front, reads 0 bytes, sets eof_ and yields four, and a third returns false.
  bool Scan() {
    for (;;) {
      if (const void* nl = std::memchr(buf_.get() + start_, '\n', end_ - start_)) {
        size_t at = static_cast<const char*>(nl) - buf_.get();
        SetToken(start_, at);
        start_ = at + 1;
        return true;
      }
      // Tested after the search, so whole lines already buffered are handed out before an end or
      // an error stops the scan.
      if (eof_ || err_) {
        if (start_ < end_) {
          SetToken(start_, end_);
          start_ = end_;
          return true;
        }
        token_ = {};
        return false;
      }
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // The unread bytes now start at offset 0, so a full buffer means 65536 bytes without a line
      // feed. Reading on would ask for 0 bytes, and a result of 0 counts as the end of the input.
      if (end_ == kMaxLine) {
        err_ = base::New("bufio.Scanner: token too long");
        too_long_ = true;
        token_ = {};
        return false;
      }
      auto n = conn_.Read(buf_.get() + end_, kMaxLine - end_);
      if (!n.Ok()) {
        // Kept instead of returned, since the next turn still has to deliver an unfinished last
        // line.
        err_ = n.Error();
      } else if (*n == 0) {
        eof_ = true;
      } else {
        end_ += *n;
      }
    }
  }

  // Points into buf_, so it holds only until the next Scan moves or overwrites the bytes.
  std::string_view Text() const { return token_; }
  // Empty at the plain end of the input.
  const base::Error& Err() const { return err_; }

 private:
  void SetToken(size_t from, size_t to) {
    // The length test keeps an empty line from looking at the byte before its start.
    if (to > from && buf_[to - 1] == '\r') --to;
    token_ = std::string_view(buf_.get() + from, to - from);
  }

  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  // The unread bytes are those in [start_, end_).
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool too_long_ = false;
  base::Error err_;
  std::string_view token_;
};

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void RecordTLS(const Conn& conn, MetricSet& metrics) { prober::SetTLSMetrics(conn.TlsState(), metrics); }

}  // namespace

std::string ExpandTemplate(std::string_view tmpl, const std::vector<std::optional<std::string_view>>& groups,
                           const std::map<std::string, int>& names) {
  std::string out;
  out.reserve(tmpl.size());
  for (;;) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    // $name, ${name}: the name is the longest run of letters, digits and
    // underscores; anything else leaves the dollar sign as it stands.
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    size_t i = brace ? 1 : 0;
    size_t name_start = i;
    while (i < tmpl.size() && IsNameByte(tmpl[i])) ++i;
    std::string_view name = tmpl.substr(name_start, i - name_start);
    if (name.empty() || (brace && (i >= tmpl.size() || tmpl[i] != '}'))) {
      // Only the dollar sign has been consumed: in "${1|" the rest, "{1|", goes round the loop
      // again as plain text.
      out += '$';
      continue;
    }
    if (brace) ++i;
    tmpl.remove_prefix(i);
    int num = 0;
    for (char c : name) {
      // Checked before multiplying, so the largest result is 99999999 * 10 + 9, which fits an int.
      // One letter, as in "1x", makes the whole name a non-number.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // Makes "01" a name to look up and not group 1, while "0" alone still means the whole match.
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      auto it = names.find(std::string(name));
      if (it != names.end()) num = it->second;
    }
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num]) out.append(*groups[num]);
  }
  out.append(tmpl);
  return out;
}

base::Result<std::unique_ptr<Conn>> DialTCP(const base::ContextPtr& ctx, const std::string& target, MetricSet& metrics,
                                            const logger::StructuredLogger& log, const Module& module) {
  const TCPProbe& cfg = module.tcp;
  auto hp = base::SplitHostPort(target);
  if (!hp.Ok()) {
    log.Error("Error splitting target address and port", {{"err", hp.Error()}});
    return hp.Error();
  }
  const auto& [host, port] = *hp;
  prober::IPAddr ip;
  double lookup = 0;
  if (auto err =
          prober::ChooseProtocol(ctx, cfg.ip_protocol, cfg.ip_protocol_fallback, host, metrics, log, &ip, &lookup)) {
    log.Error("Error resolving address", {{"err", err}});
    return err;
  }
  std::optional<prober::IPAddr> local;
  if (!cfg.source_ip_address.empty()) {
    prober::IPAddr src;
    // An address with a zone is refused just like text that does not parse.
    if (!prober::ParseIP(cfg.source_ip_address, &src) || !src.zone.empty()) {
      log.Error("Error parsing source ip address", {{"srcIP", cfg.source_ip_address}});
      return base::New("error parsing source ip address: " + cfg.source_ip_address);
    }
    log.Debug("Using local address", {{"srcIP", src.String()}});
    local = src;
  }
  if (!cfg.tls) {
    log.Debug("Dialing TCP without TLS");
    return Conn::Dial(ctx, ip, port, local ? &*local : nullptr);
  }
  // Built before the connection is opened, so bad TLS settings fail without connecting to the
  // target.
  auto tls_ctx = NewTLSClientContext(cfg.tls_config);
  if (!tls_ctx.Ok()) {
    log.Error("Error creating TLS configuration", {{"err", tls_ctx.Error()}});
    return tls_ctx.Error();
  }
  log.Debug("Dialing TCP with TLS");
  auto conn = Conn::Dial(ctx, ip, port, local ? &*local : nullptr);
  if (!conn.Ok()) return conn.Error();
  // The handshake shares the dial's limit: the run's deadline.
  (*conn)->SetDeadline(ctx->Deadline());
  if (auto err =
          (*conn)->Handshake(*tls_ctx, ServerNameFor(cfg.tls_config, host), !cfg.tls_config.insecure_skip_verify)) {
    return err;
  }
  (*conn)->SetDeadline(std::nullopt);
  // Handed over without a deadline; ProbeQueryResponses sets the run's deadline again before it
  // reads.
  return conn;
}

bool ProbeQueryResponses(const base::ContextPtr& ctx, const std::string& target, Conn& conn, MetricSet& metrics,
                         const logger::StructuredLogger& log, const Module& module) {
  const TCPProbe& cfg = module.tcp;
  // Registered before the first step, so both gauges are present at 0 even when the module has no
  // steps.
  metrics.Register("probe_failed_due_to_regex", "Indicates if probe failed due to regex");
  metrics.Register("probe_failed_due_to_bytes", "Indicates if probe failed due to bytes");
  // One deadline covers the whole dialogue; it is not renewed from step to step.
  conn.SetDeadline(ctx->Deadline());
  if (cfg.tls) RecordTLS(conn, metrics);
  auto scanner = std::make_unique<LineScanner>(conn);
  std::vector<std::optional<std::string_view>> groups;
  std::vector<re2::StringPiece> pieces;
  for (size_t i = 0; i < cfg.query_response.size(); ++i) {
    const QueryResponse& qr = cfg.query_response[i];
    log.Debug("Processing query response entry", {{"entry_number", i}});
    std::string expanded;
    std::string_view send = qr.send;
    if (qr.expect) {
      const re2::RE2* re = qr.expect->Re();
      // One piece more than the pattern has groups, because index 0 takes the whole match.
      pieces.assign(re->NumberOfCapturingGroups() + 1, re2::StringPiece());
      bool matched = false;
      while (scanner->Scan()) {
        std::string_view line = scanner->Text();
        log.Debug("Read line", {{"line", line}});
        if (re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, pieces.data(),
                      static_cast<int>(pieces.size()))) {
          log.Debug("Regexp matched", {{"regexp", qr.expect->String()}, {"line", line}});
          matched = true;
          break;
        }
      }
      // Checked even after a match: a fragment left by a failed read can match, and the step still
      // fails. Returning here also keeps timeouts and overlong lines out of the regex gauge.
      if (scanner->Err()) {
        log.Error("Error reading from connection", {{"err", scanner->Err().Text()}});
        return false;
      }
      if (!matched) {
        metrics.Set("probe_failed_due_to_regex", 1);
        log.Error("Regexp did not match", {{"regexp", qr.expect->String()}, {"line", scanner->Text()}});
        return false;
      }
      metrics.Set("probe_failed_due_to_regex", 0);
      groups.clear();
      for (const auto& p : pieces) {
        // A null data pointer marks a group that took no part, unlike a group that matched an
        // empty text.
        groups.push_back(p.data() ? std::optional<std::string_view>(std::string_view(p.data(), p.size()))
                                  : std::nullopt);
      }
      expanded = ExpandTemplate(qr.send, groups, re->NamedCapturingGroups());
      // The view needs expanded to outlive this block, which is why that string is declared
      // outside it.
      send = expanded;
    }
    // Tests the expanded text: "$2" with no second group becomes empty and sends nothing, not even
    // a bare line feed.
    if (!send.empty()) {
      log.Debug("Sending line", {{"line", send}});
      std::string line;
      line.reserve(send.size() + 1);
      line.append(send).push_back('\n');
      if (auto err = conn.Write(line)) {
        log.Error("Failed to send", {{"err", err}});
        return false;
      }
    }
    // Comes after this step's expect and send, without waiting for a reply to that send. A
    // server's go-ahead must therefore be matched by the expect of the step that carries
    // start_tls, with the STARTTLS command sent by an earlier step.
    if (qr.start_tls) {
      auto tls_ctx = NewTLSClientContext(cfg.tls_config);
      if (!tls_ctx.Ok()) {
        log.Error("Failed to create TLS configuration", {{"err", tls_ctx.Error()}});
        return false;
      }
      // The whole target serves as the host name when it does not split into host and port.
      std::string host = target;
      if (auto hp = base::SplitHostPort(target); hp.Ok()) host = hp->first;
      if (auto err =
              conn.Handshake(*tls_ctx, ServerNameFor(cfg.tls_config, host), !cfg.tls_config.insecure_skip_verify)) {
        log.Error("TLS Handshake (client) failed", {{"err", err}});
        return false;
      }
      log.Debug("TLS Handshake (client) succeeded.");
      // Whatever the plain scanner had buffered belongs to the old stream.
      scanner = std::make_unique<LineScanner>(conn);
      RecordTLS(conn, metrics);
    }
  }
  return true;
}

// Logs a dial failure a second time under one common message, after DialTCP has logged the
// specific cause. The connection is owned here, so it ends with this call.
bool ProbeTCPInto(const base::ContextPtr& ctx, const std::string& target, MetricSet& metrics,
                  const logger::StructuredLogger& log, const Module& module) {
  auto conn = DialTCP(ctx, target, metrics, log, module);
  if (!conn.Ok()) {
    log.Error("Error dialing TCP", {{"err", conn.Error()}});
    return false;
  }
  log.Debug("Successfully dialed");
  return ProbeQueryResponses(ctx, target, **conn, metrics, log, module);
}

bool ProbeTCP(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
              const logger::StructuredLogger& log, const Module& module) {
  MetricSet set;
  bool ok = ProbeTCPInto(ctx, target, set, log, module);
  // Done for failed runs too, so the gauges set before a failure still reach the registry.
  prober::RegisterMetricSet(std::move(set), registry);
  return ok;
}

}  // namespace engine::tcp
