// The check log stream of a run: the log writer that the prober and the run
// write logfmt records through, and the conversion of those records into
// one stream for the tenant's log store.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "probelog/logger.h"
#include "scraper/labels.h"
#include "varn/push.h"

namespace scraper {

// The run's log writer: one logfmt line per record into a buffer. Each
// record carries, after a leading "level" pair if it has one, "ts" (from
// timestamp), "target" and the log labels, then its own pairs. Not safe for
// concurrent use.
class LogWriter : public probelog::Logger {
 public:
  LogWriter(std::function<std::string()> timestamp, const std::string& target, const LabelList& log_labels);
  base::Error Log(const std::vector<std::string>& keyvals) override;
  const std::string& Output() const { return buf_; }

 private:
  std::function<std::string()> timestamp_;
  std::string prefix_;      // " target=... labels..." of every record
  base::Error prefix_err_;  // what refuses every record when they cannot be written
  std::string buf_;
  std::string line_;
};

// {name="value",...} with values unescaped; "" for no labels.
std::string FmtLabels(const LabelList& labels);

// RFC 3339 with an optional fraction of up to nine digits ("Z" or ±hh:mm).
std::optional<std::chrono::system_clock::time_point> ParseRfC3339(std::string_view text);

// The labels that fit the tenant's log-label limit (one place kept for
// probe_success, which is appended) and the overflow, followed by
// execution_id, that every entry carries as structured metadata.
struct CutLogLabels {
  LabelList stream;
  std::vector<varn::LabelAdapter> overflow;
};
CutLogLabels CutToLimit(const LabelList& log_labels, int64_t max_log_labels, const std::string& success,
                        const std::string& execution_id);

// One stream from the writer's output: an entry per readable record,
// stamped with its "time" or else its "ts".
std::vector<varn::Stream> ExtractLogs(const std::string& output, const LabelList& stream_labels,
                                      const std::vector<varn::LabelAdapter>& overflow, const base::Logger& logger);

}  // namespace scraper
