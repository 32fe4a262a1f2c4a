/*
 * Adapts counters of the metrics library to the small interfaces that a scraper counts through,
 * and offers a variant that drops what it is given. A counter or counter vector is first wrapped
 * as an incrementer, then the pair is passed to NewMetrics, which sees only the interfaces and so
 * works with stubs too. The wrappers share ownership of the counters and keep no counts
 * themselves.
 */
#include "scraper/seams.h"

namespace scraper {
namespace {

class MetricsImpl : public Metrics {
 public:
  // Both pointers must be non-null, since the Add methods dereference them unchecked. The vector
  // must accept exactly one label value.
  MetricsImpl(std::shared_ptr<Incrementer> scrape, std::shared_ptr<IncrementerVec> errors)
      : scrape_counter_(std::move(scrape)), error_counter_(std::move(errors)) {}
  void AddScrape() override { scrape_counter_->Inc(); }
  // The error series appear only once an error of their source happened.
  void AddCheckError() override { error_counter_->WithLabelValues({"check"})->Inc(); }
  void AddCollectorError() override { error_counter_->WithLabelValues({"collector"})->Inc(); }

 private:
  std::shared_ptr<Incrementer> scrape_counter_;
  std::shared_ptr<IncrementerVec> error_counter_;
};

class CounterIncrementer : public Incrementer {
 public:
  explicit CounterIncrementer(std::shared_ptr<metrics::Counter> c) : c_(std::move(c)) {}
  void Inc() override { c_->Inc(); }

 private:
  std::shared_ptr<metrics::Counter> c_;
};

class CounterVecWrapper : public IncrementerVec {
 public:
  explicit CounterVecWrapper(std::shared_ptr<metrics::CounterVec> v) : v_(std::move(v)) {}
  std::shared_ptr<Incrementer> WithLabelValues(const std::vector<std::string>& values) override {
    // Asks the vector on each call and wraps the result anew, so two calls with the same values
    // return different Incrementer objects.
    return std::make_shared<CounterIncrementer>(v_->WithLabelValues(values));
  }

 private:
  std::shared_ptr<metrics::CounterVec> v_;
};

// Lets callers count unconditionally instead of testing for a null Metrics.
class NoopMetricsImpl : public Metrics {
 public:
  void AddScrape() override {}
  void AddCheckError() override {}
  void AddCollectorError() override {}
};

}  // namespace

std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Incrementer> scrape_counter,
                                    std::shared_ptr<IncrementerVec> error_counter) {
  return std::make_shared<MetricsImpl>(std::move(scrape_counter), std::move(error_counter));
}

std::shared_ptr<Incrementer> NewIncrementerFromCounter(std::shared_ptr<metrics::Counter> counter) {
  return std::make_shared<CounterIncrementer>(std::move(counter));
}

std::shared_ptr<IncrementerVec> NewIncrementerFromCounterVec(std::shared_ptr<metrics::CounterVec> vec) {
  return std::make_shared<CounterVecWrapper>(std::move(vec));
}

std::shared_ptr<Metrics> NoopMetrics() { return std::make_shared<NoopMetricsImpl>(); }

}  // namespace scraper
