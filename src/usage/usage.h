// Anonymous usage report: after each successful registration the agent posts
// one small JSON record about the probe it runs as to the usage-statistics
// service. Start-up picks the HTTP reporter or, with -disable-usage-reports,
// the no-op one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "feature/feature.h"
#include "pb/watchmere/checks.pb.h"

namespace usage {

// Base address of the usage-statistics service this build reports to, set
// when building (CMake cache variable WM_USAGE_REPORT_ENDPOINT); empty when
// none was given.
std::string BuiltInEndpoint();
// Path appended to the endpoint.
inline constexpr char kReportPath[] = "watchmere-agent-usage-report";
// Overall limit of one report request.
inline constexpr std::chrono::seconds kRequestTimeout{10};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Error ReportProbe(const base::ContextPtr& ctx, const watchmere::Probe& probe,
                                  const feature::Collection& features) = 0;
};

// Posts the report; follows the standard proxy environment variables.
// Safe to use from several threads at once.
class HTTPReporter : public Reporter {
 public:
  // timeout bounds each request as a whole; the clock dates the report.
  explicit HTTPReporter(std::string endpoint, base::Duration timeout = kRequestTimeout,
                        base::Clock& clock = base::RealClock());

  // Fails with "failed to create request: %w", "failed to do request: %w"
  // or "unexpected status code: %d" (anything but 200).
  base::Error ReportProbe(const base::ContextPtr& ctx, const watchmere::Probe& probe,
                          const feature::Collection& features) override;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  base::Duration timeout_;
  base::Clock& clock_;
};

class NoOPReporter : public Reporter {
 public:
  base::Error ReportProbe(const base::ContextPtr&, const watchmere::Probe&, const feature::Collection&) override {
    return {};
  }
};

std::shared_ptr<Reporter> NewHTTPReporter(std::string endpoint);
std::shared_ptr<Reporter> NewNoOPReporter();

// The reporter start-up uses: the no-op one when reports are disabled or no
// endpoint is known, the HTTP one otherwise. Says once on logger which it is.
std::shared_ptr<Reporter> NewReporter(bool disabled, const std::string& endpoint, const base::Logger& logger);

// The JSON record that is posted.
struct Report {
  std::string created_at;
  std::string os;
  std::string arch;
  std::string report;  // the probe in the compact one-line text form
  std::string version;
  bool is_public = false;
  std::string features;
  std::string usage_stats_id;
  int64_t tenant_id = 0;
  int64_t probe_id = 0;

  // Keys in fixed order; '<', '>' and '&' escaped.
  std::string ToJSON() const;
};

Report NewReport(const watchmere::Probe& probe, const feature::Collection& features, base::TimePoint now);

// FNV-1a (64 bit) over name, id, region, "true"/"false" for public and the
// tenant id, as unsigned decimal text. Stable across labels, position and
// version, so one probe keeps one anonymous identity.
std::string HashOfProbe(const watchmere::Probe& probe);

// RFC 3339 to the second in the local zone ("Z" when the offset is zero).
std::string FormatRFC3339(base::TimePoint t);

}  // namespace usage
