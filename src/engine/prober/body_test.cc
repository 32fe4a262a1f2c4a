// Resident memory of runs against very large bodies, served on the fly by a
// loopback server of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/prober/body.h"
#include "engine/prober/http.h"
#include "engine/prober/testutil.h"
#include "fixture_common.h"

namespace engine::prober {
namespace {

using testutil::Gauge;
using testutil::Records;

constexpr int64_t kMiB = 1024 * 1024;

// Serves every connection the same head followed by body(): the body is
// written piece by piece as the reader takes it.
class StreamServer {
 public:
  StreamServer(std::string head, std::function<void(const std::function<bool(std::string_view)>&)> body)
      : head_(std::move(head)), body_(std::move(body)) {
    fd_ = testfixtures::ListenLoopback(8, &port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StreamServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      workers_.emplace_back([this, c] { Serve(c); });
    }
    for (auto& w : workers_) w.join();
  }

  void Serve(int c) {
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    auto send_all = [&](std::string_view d) {
      while (!d.empty()) {
        ssize_t n = send(c, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        d.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    if (send_all(head_)) body_(send_all);
    close(c);
  }

  std::string head_;
  std::function<void(const std::function<bool(std::string_view)>&)> body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;  // one per connection, joined by Loop
  std::thread thread_;
};

// One gzip member holding n zero bytes.
std::string GzipZeros(size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string in(kMiB, '\0');
  std::string out;
  char buf[65536];
  for (size_t left = n; left > 0;) {
    size_t take = std::min(left, in.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(take);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

// A size line of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
int64_t StatusBytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}
// The peak (VmHWM) starts over from the current resident set.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct RunResult {
  bool ok = false;
  Records log;
  MetricSet metrics;
};

void Probe(const std::string& url, const std::string& coding, const std::string& regexp, RunResult* r) {
  config::Module m;
  m.prober = "http";
  m.http.ip_protocol = "ip4";
  m.http.headers["user-agent"] = "wm-test";
  m.http.compression = coding;
  if (!regexp.empty()) m.http.fail_if_body_not_matches_regexp.push_back(*config::NewRegexp(regexp));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(100));
  base::ScopedCancel sc(cancel);
  r->ok = ProbeHTTPInto(ctx, url, r->metrics, ::probelog::ToSlog(&r->log), m);
}

// A 10 GiB gzip bomb (about 10 MB on the wire) and a 1 GiB plain body, each
// with and without a body check: the body is decoded and counted as it
// arrives, so resident memory stays far below the body's size; a body check
// of a body beyond kMaxCheckedBody fails as a read error and the rest is
// still counted.
TEST(LargeBodyTest, ResidentMemoryStaysBoundedWhateverTheBodySize) {
  const int64_t member = 64 * kMiB;
  const int members = 160;  // 10 GiB decoded
  const std::string gz = GzipZeros(member);
  StreamServer bomb("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(static_cast<int64_t>(gz.size()) * members) + "\r\n\r\n",
                    [&](const auto& send) {
                      for (int i = 0; i < members; ++i) {
                        if (!send(gz)) return;
                      }
                    });
  const int64_t plain_size = 1024 * kMiB;
  StreamServer plain("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(plain_size) + "\r\n\r\n",
                     [&](const auto& send) {
                       const std::string chunk(kMiB, 'a');
                       for (int64_t i = 0; i < plain_size / kMiB; ++i) {
                         if (!send(chunk)) return;
                       }
                     });
  struct Case {
    std::string name, url, coding, regexp;
    int64_t length;
  } cases[] = {
      {"gzip bomb", bomb.Url(), "gzip", "", member * members},
      {"gzip bomb, body check", bomb.Url(), "gzip", "x", member * members},
      {"plain", plain.Url(), "", "", plain_size},
      {"plain, body check", plain.Url(), "", "a", plain_size},
  };
  // All four at once (the decoding is CPU-bound): the peak is theirs together.
  std::vector<RunResult> results(std::size(cases));
  int64_t rest = StatusBytes("VmRSS");
  ResetPeakRSS();
  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
      runs.emplace_back([&, i] { Probe(cases[i].url, cases[i].coding, cases[i].regexp, &results[i]); });
    }
    for (auto& t : runs) t.join();
  }
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' shadow memory grows with every byte touched, so the bound
  // holds for the real build only; what is decoded and counted is checked in
  // every build.
  EXPECT_LT(StatusBytes("VmHWM") - rest, 100 * kMiB);
#endif
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Gauge(r.metrics, "probe_http_uncompressed_body_length"), static_cast<double>(c.length));
    EXPECT_EQ(r.log.Find("Failed to read HTTP response body"), nullptr) << r.log.Dump();
    if (c.regexp.empty()) {
      EXPECT_TRUE(r.ok) << r.log.Dump();
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.log.Field("Error reading HTTP body", "err").find("the most a body check reads"), std::string::npos)
          << r.log.Dump();
      EXPECT_EQ(Gauge(r.metrics, "probe_failed_due_to_regex"), 1);
    }
  }
}

// A body check sees the decoded body, whichever way it was cut on the wire.
TEST(ResponseBodyTest, DecodesAcrossAnyCutAndKeepsOnlyForACheck) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string gz(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  std::string two = gz + gz;  // two members
  for (size_t cut : {1ul, 3ul, 9ul, 10ul, 11ul, 4096ul}) {
    SCOPED_TRACE(cut);
    ResponseBody kept("gzip", true);
    ResponseBody counted("gzip", false);
    for (size_t i = 0; i < two.size(); i += cut) {
      ASSERT_TRUE(kept.Write(std::string_view(two).substr(i, cut)));
      ASSERT_TRUE(counted.Write(std::string_view(two).substr(i, cut)));
    }
    kept.End();
    counted.End();
    EXPECT_FALSE(kept.DecodeError());
    EXPECT_EQ(kept.Kept(), text + text);
    EXPECT_EQ(counted.Kept(), "");
    EXPECT_EQ(counted.Length(), static_cast<int64_t>(2 * text.size()));
  }
  // Cut short: a read error, not a decoder error.
  ResponseBody short_body("gzip", true);
  ASSERT_TRUE(short_body.Write(std::string_view(gz).substr(0, gz.size() / 2)));
  short_body.End();
  EXPECT_FALSE(short_body.DecoderError());
  EXPECT_EQ(short_body.DecodeError().Text(), "unexpected EOF");
  // Not gzip, or too short for its header: no decoder.
  for (std::string raw : {std::string("plain text body"), std::string("\x1f\x8b")}) {
    ResponseBody b("gzip", true);
    b.Write(raw);
    b.End();
    EXPECT_TRUE(b.DecoderError()) << raw;
  }
}

}  // namespace
}  // namespace engine::prober
