#include "scraper/seams.h"

namespace scraper {
namespace {

class metricsImpl : public Metrics {
 public:
  metricsImpl(std::shared_ptr<Incrementer> scrape, std::shared_ptr<IncrementerVec> errors)
      : scrapeCounter_(std::move(scrape)), errorCounter_(std::move(errors)) {}
  void AddScrape() override { scrapeCounter_->Inc(); }
  // The error series appear only once an error of their source happened.
  void AddCheckError() override { errorCounter_->WithLabelValues({"check"})->Inc(); }
  void AddCollectorError() override { errorCounter_->WithLabelValues({"collector"})->Inc(); }

 private:
  std::shared_ptr<Incrementer> scrapeCounter_;
  std::shared_ptr<IncrementerVec> errorCounter_;
};

class counterIncrementer : public Incrementer {
 public:
  explicit counterIncrementer(std::shared_ptr<metrics::Counter> c) : c_(std::move(c)) {}
  void Inc() override { c_->Inc(); }

 private:
  std::shared_ptr<metrics::Counter> c_;
};

class counterVecWrapper : public IncrementerVec {
 public:
  explicit counterVecWrapper(std::shared_ptr<metrics::CounterVec> v) : v_(std::move(v)) {}
  std::shared_ptr<Incrementer> WithLabelValues(const std::vector<std::string>& values) override {
    return std::make_shared<counterIncrementer>(v_->WithLabelValues(values));
  }

 private:
  std::shared_ptr<metrics::CounterVec> v_;
};

class noopMetrics : public Metrics {
 public:
  void AddScrape() override {}
  void AddCheckError() override {}
  void AddCollectorError() override {}
};

}  // namespace

std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Incrementer> scrape_counter,
                                    std::shared_ptr<IncrementerVec> error_counter) {
  return std::make_shared<metricsImpl>(std::move(scrape_counter), std::move(error_counter));
}

std::shared_ptr<Incrementer> NewIncrementerFromCounter(std::shared_ptr<metrics::Counter> counter) {
  return std::make_shared<counterIncrementer>(std::move(counter));
}

std::shared_ptr<IncrementerVec> NewIncrementerFromCounterVec(std::shared_ptr<metrics::CounterVec> vec) {
  return std::make_shared<counterVecWrapper>(std::move(vec));
}

std::shared_ptr<Metrics> NoopMetrics() { return std::make_shared<noopMetrics>(); }

}  // namespace scraper
