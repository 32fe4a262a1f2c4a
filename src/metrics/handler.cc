/*
 * Answers a scrape by gathering metric families and rendering them as text, while keeping metrics
 * about the serving itself. The constructor creates those metrics and then swaps each for the one
 * already registered, if there is one, so handlers on the same registry share their counts. Serve
 * raises the in-flight gauge before gathering and counts the request only once its status is
 * known.
 */
#include "metrics/handler.h"

#include "metrics/text.h"

namespace metrics {

namespace {

// Registers c, or returns the equal collector registered before.
template <typename T>
std::shared_ptr<T> RegisterOrReuse(Registerer& reg, std::shared_ptr<T> c) {
  auto err = reg.Register(c);
  if (!err) return c;
  if (const auto* already = base::As<AlreadyRegisteredError>(err)) {
    // Reuse needs the registered collector to be of the same type T. If the cast fails, control
    // falls through to the abort below with the original error.
    if (auto existing = std::dynamic_pointer_cast<T>(already->existing)) return existing;
  }
  Panic(err.Text());
}

}  // namespace

ExpositionHandler::ExpositionHandler(Gatherer& gatherer, Registerer& registerer) : gatherer_(gatherer) {
  requests_ = NewCounterVec(
      {.name = "promhttp_metric_handler_requests_total", .help = "Total number of scrapes by HTTP status code."},
      {"code"});
  // Asking for each code creates its series at zero, so it shows up before the first such
  // response.
  for (const char* code : {"200", "500", "503"}) requests_->WithLabelValues({code});
  in_flight_ = NewGauge(
      {.name = "promhttp_metric_handler_requests_in_flight", .help = "Current number of scrapes being served."});
  errors_ = NewCounterVec({.name = "promhttp_metric_handler_errors_total",
                           .help = "Total number of internal errors encountered by the promhttp metric handler."},
                          {"cause"});
  for (const char* cause : {"gathering", "encoding"}) errors_->WithLabelValues({cause});
  requests_ = RegisterOrReuse(registerer, requests_);
  in_flight_ = RegisterOrReuse(registerer, in_flight_);
  errors_ = RegisterOrReuse(registerer, errors_);
}

ExpositionResponse ExpositionHandler::Serve() {
  in_flight_->Inc();
  ExpositionResponse resp;
  std::vector<model::MetricFamily> families;
  if (auto err = gatherer_.Gather(&families)) {
    errors_->WithLabelValues({"gathering"})->Inc();
    resp = {500, "text/plain; charset=utf-8", "An error has occurred while serving metrics:\n\n" + err.Text() + "\n"};
  } else if (auto werr = WriteText(families, &resp.body)) {
    errors_->WithLabelValues({"encoding"})->Inc();
    // Replacing the whole response also drops any text written to the body before the encoding
    // failed.
    resp = {500, "text/plain; charset=utf-8", "An error has occurred while serving metrics:\n\n" + werr.Text() + "\n"};
  } else {
    resp.status = 200;
    resp.content_type = std::string(kTextContentType);
  }
  in_flight_->Dec();
  requests_->WithLabelValues({std::to_string(resp.status)})->Inc();
  return resp;
}

}  // namespace metrics
