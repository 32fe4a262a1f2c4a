// Test helpers for the DNS engine and prober: a log writer that keeps its
// records, gathered gauges by name, and small loopback servers that answer
// the way unbound never would (wrong identifier, garbage, nothing at all).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "metrics/registry.h"
#include "probelog/logger.h"
#include "prober/dns/engine/ldns_include.h"

namespace prober::dns::engine::testutil {

using Record = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class RecordingLogger : public ::probelog::Logger {
 public:
  base::Error Log(const std::vector<std::string>& keyvals) override {
    records.push_back(keyvals);
    return {};
  }
  // The records whose "msg" is msg, in order.
  std::vector<Record> With(std::string_view msg) const {
    std::vector<Record> out;
    for (const auto& r : records) {
      if (Get(r, "msg") == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(Get(r, "msg"));
    return out;
  }
  // The value of key in r; "<absent>" when r has no such key.
  static std::string Get(const Record& r, std::string_view key) {
    for (size_t i = 0; i + 1 < r.size(); i += 2) {
      if (r[i] == key) return r[i + 1];
    }
    return "<absent>";
  }
  std::vector<Record> records;
};

struct Gathered {
  std::vector<metrics::model::MetricFamily> families;
  // The gauge's value (the series with label value label when given).
  std::optional<double> Gauge(std::string_view name, std::string_view label = {}) const {
    for (const auto& f : families) {
      if (f.name != name) continue;
      for (const auto& m : f.metrics) {
        if (label.empty() ? m.labels.empty() : (m.labels.size() == 1 && m.labels[0].value == label)) {
          return m.gauge;
        }
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& f : families) out.push_back(f.name);
    return out;
  }
};

inline Gathered Gather(metrics::Registry& registry) {
  Gathered g;
  if (auto err = registry.Gather(&g.families)) ADD_FAILURE() << err.Text();
  return g;
}

// How a test server answers one query: the datagrams (UDP) or the byte
// chunks (TCP, sent as they are) to send back, in order.
using Answer = std::function<std::vector<Bytes>(const Bytes& query)>;

// A reply to query: same identifier (plus id_delta) and question (or qname
// instead), QR and RD set, rcode, and the answer records given as text.
inline Bytes MakeReply(const Bytes& query, const std::vector<std::string>& answers, int id_delta = 0,
                       const char* qname = nullptr, ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, query.data(), query.size()) != LDNS_STATUS_OK) return {};
  ldns_pkt* r = ldns_pkt_clone(q);
  ldns_pkt_free(q);
  ldns_pkt_set_qr(r, true);
  ldns_pkt_set_id(r, static_cast<uint16_t>(ldns_pkt_id(r) + id_delta));
  ldns_pkt_set_rcode(r, static_cast<uint8_t>(rcode));
  if (qname) {
    ldns_rr* qrr = ldns_rr_list_rr(ldns_pkt_question(r), 0);
    ldns_rdf_deep_free(ldns_rr_owner(qrr));
    ldns_rr_set_owner(qrr, ldns_dname_new_frm_str(qname));
  }
  for (const auto& a : answers) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, a.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
      ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
  }
  uint8_t* wire = nullptr;
  size_t n = 0;
  Bytes out;
  if (ldns_pkt2wire(&wire, r, &n) == LDNS_STATUS_OK) out.assign(wire, wire + n);
  free(wire);
  ldns_pkt_free(r);
  return out;
}

// bytes with the two-byte length prefix of DNS over TCP.
inline Bytes Framed(const Bytes& b) {
  Bytes out{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A server on 127.0.0.1 (UDP or TCP) that answers every query with what
// answer returns; with no answer function it reads and never answers.
class TestServer {
 public:
  TestServer(bool tcp, Answer answer) : tcp_(tcp), answer_(std::move(answer)) {
    fd_ = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (tcp) listen(fd_, 8);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }
  // The source addresses of the queries so far.
  std::vector<std::string> Peers() const {
    std::lock_guard<std::mutex> l(mu_);
    return peers_;
  }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }
  void Note(const sockaddr_in& from) {
    char buf[INET_ADDRSTRLEN];
    std::lock_guard<std::mutex> l(mu_);
    peers_.push_back(inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf));
    ++queries_;
  }
  void Loop() {
    Bytes buf(65535);
    while (Readable(fd_)) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (!tcp_) {
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        Note(from);
        if (!answer_) continue;
        for (const auto& d : answer_(Bytes(buf.begin(), buf.begin() + n))) {
          sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        continue;
      }
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&from), &fl);
      if (c < 0) continue;
      Note(from);
      uint8_t len[2];
      if (Readable(c) && recv(c, len, 2, MSG_WAITALL) == 2) {
        size_t n = (len[0] << 8) | len[1];
        if (recv(c, buf.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n) && answer_) {
          for (const auto& d : answer_(Bytes(buf.begin(), buf.begin() + n))) send(c, d.data(), d.size(), MSG_NOSIGNAL);
        }
      }
      if (!answer_) Readable(c);  // hold the connection open until the end
      close(c);
    }
  }

  bool tcp_;
  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  std::thread thread_;
};

}  // namespace prober::dns::engine::testutil
