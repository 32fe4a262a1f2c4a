// The probe log writer and the leveled structured logger that the probing
// engines write through. ToSlog bridges the two: every record, debug
// included, becomes one key/value record of the check's log stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace probelog {

struct Record;

// One record of a check's log stream: keys at even positions, values at odd.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual base::Error Log(const std::vector<std::string>& keyvals) = 0;
  // A structured logger's record: "level", "msg", "time", then its
  // attributes. By default their texts go through Log; a writer that can
  // take them as they are overrides this with the same outcome.
  virtual base::Error LogRecord(const Record& record);
};

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between as the lower name with a
// signed distance, such as "INFO+2".
std::string LevelName(int level);
inline std::string LevelName(Level level) { return LevelName(static_cast<int>(level)); }

// A point in time that may be unset (the zero time).
struct Time {
  base::TimePoint t{};
  bool set = false;
  static Time Now() { return Time{std::chrono::system_clock::now(), true}; }
  static Time At(base::TimePoint tp) { return Time{tp, true}; }
};

// A typed attribute value; its text form follows the structured logger's rules.
class Value {
 public:
  Value(std::string s) : v_(std::move(s)) {}                     // NOLINT: implicit on purpose
  Value(const char* s) : v_(std::string(s)) {}                   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}              // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                     // NOLINT
  Value(bool v) : v_(v) {}                                       // NOLINT
  Value(std::chrono::nanoseconds d) : v_(d) {}                   // NOLINT
  Value(Time t) : v_(t) {}                                       // NOLINT
  Value(const base::Error& e) : v_(e.Text()) {}                  // NOLINT

  std::string Text() const;
  // Text() appended to *out.
  void AppendText(std::string* out) const;
  // The text itself when the value is one; null otherwise.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, Time> v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Valid during Handle only: message and attributes belong to the caller.
struct Record {
  base::TimePoint time;
  int level = 0;
  std::string_view message;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual base::Error Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// The leveled structured logger of the probing engines.
class StructuredLogger {
 public:
  explicit StructuredLogger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // Attributes are only read: a braced list is not copied into a vector.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
    Log(level, msg, std::span<const Attr>(attrs));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }
  void Debug(std::string_view msg, const std::vector<Attr>& attrs) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const std::vector<Attr>& attrs) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const std::vector<Attr>& attrs) const { Log(Level::kError, msg, attrs); }
  bool Enabled(Level level) const { return handler_->Enabled(static_cast<int>(level)); }

  StructuredLogger With(std::vector<Attr> attrs) const {
    return StructuredLogger(handler_->WithAttrs(std::move(attrs)));
  }
  StructuredLogger WithGroup(std::string_view name) const { return StructuredLogger(handler_->WithGroup(name)); }
  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// Writes every record to the probe log writer: level, msg, time, then the
// record's own attributes. Attributes and groups added later are dropped.
class SlogHandler : public Handler {
 public:
  explicit SlogHandler(Logger* logger) : logger_(logger) {}
  bool Enabled(int) const override { return true; }
  base::Error Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override;
  std::shared_ptr<Handler> WithGroup(std::string_view) override;

 private:
  Logger* logger_;
};

// The log writer must outlive the returned logger (it lives for one run).
StructuredLogger ToSlog(Logger* logger);

// A logger that drops everything.
StructuredLogger Discard();

// The probe log writes times and durations as the rest of the agent does.
using base::FormatDuration;
using base::FormatRFC3339Nano;

// Go's long time form: "2006-01-02 15:04:05.999999999 +0000 UTC"; the zero
// time for an unset one.
std::string FormatTimeLong(const Time& t);

}  // namespace probelog
