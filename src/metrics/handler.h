// The "/metrics" endpoint's logic, independent of the HTTP server: gathers
// a registry and renders the text exposition, counting its own scrapes in
// promhttp_metric_handler_* families.
#pragma once

#include <memory>
#include <string>

#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace metrics {

struct ExpositionResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class ExpositionHandler {
 public:
  // Registers promhttp_metric_handler_requests_total{code},
  // promhttp_metric_handler_requests_in_flight and
  // promhttp_metric_handler_errors_total{cause} in registerer, reusing
  // them when already registered there; any other registration failure
  // aborts. gatherer and registerer must outlive the handler.
  ExpositionHandler(Gatherer& gatherer, Registerer& registerer);

  // A gather error answers 500 with "An error has occurred while serving
  // metrics:\n\n" and the error; otherwise 200 with the text exposition.
  // Safe for concurrent calls.
  ExpositionResponse Serve();

 private:
  Gatherer& gatherer_;
  std::shared_ptr<CounterVec> requests_;
  std::shared_ptr<Gauge> in_flight_;
  std::shared_ptr<CounterVec> errors_;
};

}  // namespace metrics
