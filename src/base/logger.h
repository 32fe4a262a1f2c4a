// The agent's structured logger: one JSON object per line, written with one
// write per line so concurrent lines never interleave.
//
//   {"level":"info","program":"watchmere-agent","subsystem":"updater",
//    "check":42,"time":1700000000123,"msg":"starting scraper"}
//
// Members come in this order: "level", the logger's own fields (those of
// With, oldest first; "program" is the root's), the line's fields, "time"
// (Unix epoch milliseconds), "caller" when enabled, and "msg" when not empty.
// A Logger is a cheap handle: copies and children share the sink and one
// level that can be changed at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace base {

// std::source_location where the compiler supports it (GCC); clang 14 with
// GCC's library lacks it, so tools built with clang log no caller.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// NOLINTBEGIN(readability-identifier-naming): std::source_location's names.
struct SourceLocation {
  static constexpr SourceLocation current() noexcept { return {}; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
  constexpr unsigned line() const noexcept { return 0; }
  constexpr unsigned column() const noexcept { return 0; }
};
// NOLINTEND(readability-identifier-naming)
#endif

class Clock;

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// "trace", "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// The inverse of LevelName; other texts are an error.
Result<Level> ParseLevel(std::string_view text);

// Already-encoded JSON (a log form), spliced into the line as it is.
struct RawJson {
  std::string json;
};

// JSON built only when the line is actually written.
struct LazyJson {
  std::function<std::string()> build;
};

// A value that writes itself (a message's log form) straight into the line,
// only when the line is written: one JSON value, usually an object.
struct LogObject {
  std::function<void(JsonWriter&)> write;
};

// One key/value member of a log line.
class LogField {
 public:
  LogField(std::string key, std::string_view v) : key_(std::move(key)), kind_(Kind::kString), str_(v) {}
  LogField(std::string key, const char* v) : key_(std::move(key)), kind_(Kind::kString), str_(v ? v : "") {}
  LogField(std::string key, std::string v) : key_(std::move(key)), kind_(Kind::kString), str_(std::move(v)) {}
  LogField(std::string key, bool v) : key_(std::move(key)), kind_(Kind::kBool), bool_(v) {}
  LogField(std::string key, double v) : key_(std::move(key)), kind_(Kind::kDouble), double_(v) {}
  LogField(std::string key, float v) : key_(std::move(key)), kind_(Kind::kDouble), double_(v) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  LogField(std::string key, I v) : key_(std::move(key)) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  // An error's text; null for no error.
  LogField(std::string key, const Error& err) : key_(std::move(key)) {
    if (err) {
      kind_ = Kind::kString;
      str_ = err.Text();
    }
  }
  LogField(std::string key, RawJson v) : key_(std::move(key)), kind_(Kind::kRaw), str_(std::move(v.json)) {}
  LogField(std::string key, LazyJson v) : key_(std::move(key)), kind_(Kind::kLazy), lazy_(std::move(v.build)) {}
  LogField(std::string key, LogObject v) : key_(std::move(key)), kind_(Kind::kObject), object_(std::move(v.write)) {}
  // A list of texts as a JSON array.
  LogField(std::string key, std::vector<std::string> v)
      : key_(std::move(key)), kind_(Kind::kList), list_(std::move(v)) {}

  const std::string& Key() const { return key_; }
  // Writes the member (key and value) into an open object.
  void WriteTo(JsonWriter& w) const;

 private:
  enum class Kind { kNull, kString, kInt, kUint, kDouble, kBool, kRaw, kLazy, kObject, kList };
  std::string key_;
  Kind kind_ = Kind::kNull;
  // Plain members rather than a variant: cheap, and free of GCC's false
  // maybe-uninitialized warnings on arrays of fields.
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  bool bool_ = false;
  std::function<std::string()> lazy_;
  std::function<void(JsonWriter&)> object_;
  std::vector<std::string> list_;
};

// Where finished lines go. Write gets one whole line, newline included, and
// must be safe to call from many threads.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to an ostream (not owned), one locked write and flush per line.
std::shared_ptr<LogSink> OstreamSink(std::ostream* os);
// Writes to a file descriptor (not owned), e.g. 1 for standard output.
std::shared_ptr<LogSink> FdSink(int fd);

// Keeps every line in memory; for tests.
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::string Text() const;
  // The lines without their newlines.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Logger {
 public:
  struct Options {
    // Add "time" to every line.
    bool timestamp = true;
    // Time source for "time"; the system clock when null. Not owned.
    const Clock* clock = nullptr;
    Level level = Level::kTrace;
  };

  // Discards everything.
  Logger();
  // "program" is added to every line unless empty.
  Logger(std::shared_ptr<LogSink> sink, std::string program);
  Logger(std::shared_ptr<LogSink> sink, std::string program, Options options);
  Logger(std::ostream* sink, std::string program);

  static Logger Discard() { return Logger(); }

  // A child whose lines carry these fields after its parent's.
  Logger With(std::initializer_list<LogField> fields) const;
  Logger With(const std::vector<LogField>& fields) const;
  // A child that adds the source position ("caller") of each log call.
  Logger WithCaller() const;

  bool Enabled(Level level) const;
  // The level is shared by this logger, its copies and all its relatives.
  void SetLevel(Level level) const;
  Level GetLevel() const;

  void Log(Level level, std::string_view msg, std::initializer_list<LogField> fields = {},
           SourceLocation loc = SourceLocation::current()) const;
  void Log(Level level, std::string_view msg, const std::vector<LogField>& fields,
           SourceLocation loc = SourceLocation::current()) const;
  // A line without a level; written whatever the level is.
  void Print(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const;

  void Trace(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kTrace, msg, fields, loc);
  }
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(Level::kError, msg, fields, loc);
  }

 private:
  struct Shared {
    std::shared_ptr<LogSink> sink;
    std::atomic<int> level{0};
    bool timestamp = true;
    const Clock* clock = nullptr;
  };

  void Write(const Level* level, std::string_view msg, const LogField* begin, const LogField* end,
             const SourceLocation& loc) const;

  // The encoded members of the fields added by one With (or the program
  // name): ,"k":v,... after those of its parent. Loggers made With from one
  // logger share its part: an agent keeps a few loggers for every check.
  struct Context {
    std::shared_ptr<const Context> parent;
    std::string own;
    size_t size = 0;  // of the whole chain
  };

  // Appends c's chain, its oldest fields first.
  static void AppendContext(const Context* c, std::string* line);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Context> context_;  // null when there are no fields
  bool caller_ = false;
};

}  // namespace base
