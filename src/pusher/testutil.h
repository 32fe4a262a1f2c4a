// Tests only: payloads, a scripted tenant provider and metric lookups.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "metrics/registry.h"
#include "pusher/pusher.h"

namespace pusher::testing {

// Holds its series and streams by value, so the references that Metrics() and Streams() return
// stay valid as long as the payload lives, including while a publisher task still holds the shared
// pointer.
class TestPayload : public Payload {
 public:
  TestPayload(GlobalID tenant, std::vector<prom::TimeSeries> series, std::vector<varn::Stream> streams)
      : tenant_(tenant), series_(std::move(series)), streams_(std::move(streams)) {}
  GlobalID Tenant() const override { return tenant_; }
  const std::vector<prom::TimeSeries>& Metrics() const override { return series_; }
  const std::vector<varn::Stream>& Streams() const override { return streams_; }

 private:
  GlobalID tenant_;
  std::vector<prom::TimeSeries> series_;
  std::vector<varn::Stream> streams_;
};

// n series named test_metric_<tag> with label i=0..n-1, one sample each.
inline std::vector<prom::TimeSeries> MakeSeries(int n, const std::string& tag, int64_t ts_ms = 1700000000000,
                                                double value = 1) {
  // The elements are created up front and filled in place below. With n = 0 the vector stays
  // empty, which Deliver takes as a payload without series.
  std::vector<prom::TimeSeries> out(n);
  for (int i = 0; i < n; ++i) {
    auto* l = out[i].add_labels();
    l->set_name("__name__");
    l->set_value("test_metric_" + tag);
    l = out[i].add_labels();
    l->set_name("i");
    // The index keeps the label sets apart: MakeSeries(2, "a") gives test_metric_a with i="0" and
    // test_metric_a with i="1", two series rather than one series twice.
    l->set_value(std::to_string(i));
    auto* s = out[i].add_samples();
    s->set_value(value);
    s->set_timestamp(ts_ms);
  }
  return out;
}

inline std::vector<varn::Stream> MakeStreams(int n, const std::string& tag, int lines = 2) {
  std::vector<varn::Stream> out(n);
  for (int i = 0; i < n; ++i) {
    // The quotes are part of the label syntax. MakeStreams(1, "a") gives
    // {probe="p",tag="a",i="0"}, so streams of one call differ only in i.
    out[i].set_labels("{probe=\"p\",tag=\"" + tag + "\",i=\"" + std::to_string(i) + "\"}");
    for (int j = 0; j < lines; ++j) {
      auto* e = out[i].add_entries();
      // Adding j makes each entry one unit later than the one before, so the lines of a stream
      // have distinct, rising timestamps.
      varn::SetTimestamp(e, 1700000000000000000LL + j);
      e->set_line("level=info msg=\"line " + std::to_string(j) + "\"");
    }
  }
  return out;
}

// A count of 0 leaves that part empty: MakePayload(t, 3, 0, "a") has three series and no streams,
// so a delivery skips the log store.
inline std::shared_ptr<const Payload> MakePayload(GlobalID tenant, int series, int streams, const std::string& tag) {
  return std::make_shared<TestPayload>(tenant, MakeSeries(series, tag), MakeStreams(streams, tag));
}

// Answers every tenant with the configured stores; can be told to fail.
class FakeTenants : public TenantProvider {
 public:
  FakeTenants(std::string metrics_url, std::string logs_url, std::string user = "", std::string pass = "")
      : metrics_url_(std::move(metrics_url)),
        logs_url_(std::move(logs_url)),
        user_(std::move(user)),
        pass_(std::move(pass)) {}
  base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr&, const watchmere::TenantInfo& info) override {
    // Counted before the failure check, so lookups that fail are included in Calls().
    calls_.fetch_add(1);
    // Held for the whole answer, so a SetStores() on another thread cannot mix old and new
    // addresses in one record.
    std::lock_guard<std::mutex> l(mu_);
    if (fail_) return base::New("tenant not available");
    watchmere::Tenant t;
    t.set_id(info.id());
    t.set_stackid(77);
    t.set_modified(modified_);
    // Until SetStores() is called, omit_empty_ is false and both stores are filled in even with an
    // empty address. Afterwards an empty address leaves the field unset.
    if (!metrics_url_.empty() || !omit_empty_) {
      auto* m = t.mutable_metricsremote();
      m->set_name("metrics");
      m->set_url(metrics_url_);
      m->set_username(user_);
      m->set_password(pass_);
    }
    if (!logs_url_.empty() || !omit_empty_) {
      auto* e = t.mutable_eventsremote();
      e->set_name("logs");
      e->set_url(logs_url_);
      e->set_username(user_);
      e->set_password(pass_);
    }
    return t;
  }
  // What later answers carry; an empty address leaves that store out.
  void SetStores(std::string metrics_url, std::string logs_url, double modified) {
    std::lock_guard<std::mutex> l(mu_);
    // Stays on from here; nothing turns it off again.
    omit_empty_ = true;
    metrics_url_ = std::move(metrics_url);
    logs_url_ = std::move(logs_url);
    modified_ = modified;
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = f;
  }
  // Reads the atomic without taking mu_, so a test may poll it while other threads are looking up
  // tenants.
  int Calls() const { return calls_.load(); }

 private:
  // Guards the strings, the two flags and modified_; calls_ is atomic and stands apart.
  std::mutex mu_;
  std::string metrics_url_, logs_url_, user_, pass_;
  bool fail_ = false;
  bool omit_empty_ = false;
  double modified_ = 0;
  std::atomic<int> calls_{0};
};

// A clock whose sleeps return at once and are recorded.
class RecordingClock : public base::Clock {
 public:
  base::TimePoint Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  // Both readings move together.
  base::MonoTime Mono() const override { return base::MonoTime(Now().time_since_epoch()); }
  // Ignores the context and reports a completed sleep each time, so a cancelled context does not
  // cut a wait short here.
  bool SleepUntil(const base::ContextPtr&, base::MonoTime t) override {
    std::lock_guard<std::mutex> l(mu_);
    // Carrying the offset over to the other time type is valid because Mono() is derived from
    // Now().
    const base::TimePoint until(t.time_since_epoch());
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
    // Time jumps to the target, so the next wait is measured from the end of this one. From 0,
    // sleeping until 100 ms and then until 300 ms records 100 and 200.
    now_ = until;
    return true;
  }
  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  base::TimePoint now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Polls f until it holds or limit passes; for states other threads reach.
inline bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Real time, not a RecordingClock, because the threads being waited for run in real time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // f runs at least once, even with a limit of zero. The deadline is looked at only after a failed
  // poll.
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The value of the counter or gauge with exactly these labels; 0 when absent.
inline double MetricValue(metrics::Registry& reg, const std::string& name,
                          const std::map<std::string, std::string>& labels) {
  std::vector<metrics::model::MetricFamily> fams;
  base::IgnoreError(reg.Gather(&fams), "callers compare values; a series that failed to gather reads as absent");
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      std::map<std::string, std::string> got;
      // Gathering the labels in a map makes the comparison independent of their order. The match
      // must be complete: a series with one label more than asked for is skipped.
      for (const auto& l : m.labels) got[l.name] = l.value;
      if (got != labels) continue;
      if (m.counter) return *m.counter;
      if (m.gauge) return *m.gauge;
    }
  }
  // A result of 0 therefore does not tell a missing series from one that stands at zero.
  return 0;
}

}  // namespace pusher::testing
