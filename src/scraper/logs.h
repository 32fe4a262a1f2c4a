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

// The run's log writer: each record becomes an entry of the run's log
// stream straight away. An entry's line is the record in logfmt: its
// leading "level" pair if it has one, "target" and the log labels, then its
// own pairs without "ts" and "time"; its time is the record's last "time",
// else the clock's time when it was written. The rules of reading such
// lines back are kept: a record whose "time" cannot be parsed is dropped
// with a warning, own "ts" pairs are ignored, and a record whose full line
// (with "ts" and "time") reaches 64 KiB ends the stream with an error. Not
// safe for concurrent use.
class LogWriter : public probelog::Logger {
 public:
  LogWriter(std::function<base::TimePoint()> now, const std::string& target, const LabelList& log_labels);
  base::Error Log(const std::vector<std::string>& keyvals) override;
  // The record's typed values are written as they are: no texts of its
  // time or attributes in between.
  base::Error LogRecord(const probelog::Record& record) override;

 private:
  // One record: its level (or null), the time it carries before its own
  // pairs (or null), the bytes its pairs take about, and pairs(fn), which
  // calls fn(key, value) for each own pair in order and returns the first
  // error fn returns.
  template <typename Pairs>
  base::Error Write(const std::string* level, const base::TimePoint* time, size_t size_hint, const Pairs& pairs);

  friend std::vector<varn::Stream> ExtractLogs(LogWriter& writer, const LabelList& stream_labels,
                                               const std::vector<varn::LabelAdapter>& overflow,
                                               const base::Logger& logger);

  std::function<base::TimePoint()> now_;
  std::string prefix_;      // "target=... labels..." of every record
  base::Error prefix_err_;  // what refuses every record when they cannot be written
  varn::Stream stream_;
  bool read_any_ = false;               // a record was read (the one that ends the stream is not)
  bool too_long_ = false;               // a record ended the stream
  std::vector<std::string> bad_times_;  // values of the dropped records' "time", in order
  std::string text_;                    // scratch for a typed value's text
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

// The writer's entries as one stream (taken from it), every entry carrying
// the overflow as structured metadata; logs what the writer dropped.
std::vector<varn::Stream> ExtractLogs(LogWriter& writer, const LabelList& stream_labels,
                                      const std::vector<varn::LabelAdapter>& overflow, const base::Logger& logger);

}  // namespace scraper
