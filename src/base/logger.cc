/*
 * Turns a log call into one line of JSON and hands it to a sink in a single call. Log and Print
 * first test the shared level, then Write joins the level, the stored context, the call's fields,
 * the time, the caller and the message. With encodes its fields once into an immutable link that
 * points at its parent's, so later lines only copy that text. Copies and children share one sink,
 * level and clock through shared_, while the context and the caller flag belong to each handle.
 * Sinks that hold state lock around each write, so threads can log at once.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/clock.h"

namespace base {

// The switch has no default, so a compiler can flag an enumerator left out; the last return covers
// other numbers cast to Level.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  // Compares exactly, case included, so "INFO" fails. A level added to the enum must join this
  // list too, or its name won't parse.
  for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (text == LevelName(l)) return l;
  }
  std::string msg = "unknown log level \"";
  msg.append(text);
  msg += "\"";
  return New(std::move(msg));
}

void LogField::WriteTo(JsonWriter& w) const {
  // The key goes first, so the branch taken below must write exactly one value, or the object
  // would be malformed.
  w.Key(key_);
  switch (kind_) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kString:
      w.String(str_);
      break;
    case Kind::kInt:
      w.Int(int_);
      break;
    case Kind::kUint:
      w.Uint(uint_);
      break;
    case Kind::kDouble:
      w.Double(double_);
      break;
    case Kind::kBool:
      w.Bool(bool_);
      break;
    case Kind::kRaw:
      w.Raw(str_.empty() ? std::string_view("null") : std::string_view(str_));
      break;
    case Kind::kLazy: {
      // An empty std::function throws when called, hence the test. This runs while the line is
      // built, or at once when the field is given to With.
      std::string json = lazy_ ? lazy_() : std::string();
      w.Raw(json.empty() ? std::string_view("null") : std::string_view(json));
      break;
    }
    case Kind::kObject:
      if (object_) {
        object_(w);
      } else {
        w.Null();
      }
      break;
    case Kind::kList:
      w.BeginArray();
      for (const auto& s : list_) w.String(s);
      w.EndArray();
      break;
  }
}

namespace {

class OstreamLogSink : public LogSink {
 public:
  explicit OstreamLogSink(std::ostream* os) : os_(os) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    os_->write(line.data(), static_cast<std::streamsize>(line.size()));
    os_->flush();
  }

 private:
  std::mutex mu_;
  std::ostream* os_;
};

class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    // write may take only part of the line. With 100 bytes given and 60 taken, the last 40 go
    // next, still under the lock so that no other line of this sink lands between them.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // Nowhere left to report a failing log output.
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

class DiscardSink : public LogSink {
 public:
  void Write(std::string_view) override {}
};

// Trims a compiler-given path to the part from the source root on.
std::string_view ShortPath(std::string_view path) {
  // The last match wins, and the + 1 skips its slash: "/work/src/base/a.cc" gives "src/base/a.cc".
  // A path without "/src/" comes back whole.
  size_t pos = path.rfind("/src/");
  if (pos != std::string_view::npos) return path.substr(pos + 1);
  return path;
}

}  // namespace

std::shared_ptr<LogSink> OstreamSink(std::ostream* os) { return std::make_shared<OstreamLogSink>(os); }
std::shared_ptr<LogSink> FdSink(int fd) { return std::make_shared<FdLogSink>(fd); }

void CaptureSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  text_.append(line);
}

std::string CaptureSink::Text() const {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

std::vector<std::string> CaptureSink::Lines() const {
  // Text takes the lock and returns a copy, so the splitting runs unlocked. Holding the lock here
  // as well could deadlock, as std::mutex is not recursive.
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    // With "a\nb\n" start goes 0, 2, 4 and stops at the size, so the final newline adds no empty
    // entry.
    start = nl + 1;
  }
  return lines;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  text_.clear();
}

Logger::Logger() : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::make_shared<DiscardSink>();
  // One above the highest level, so Enabled is false for every level and Print returns early as
  // well.
  shared_->level = static_cast<int>(Level::kError) + 1;
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string program)
    : Logger(std::move(sink), std::move(program), Options{}) {}

Logger::Logger(std::ostream* sink, std::string program) : Logger(OstreamSink(sink), std::move(program)) {}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string program, Options options)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = sink ? std::move(sink) : std::make_shared<DiscardSink>();
  shared_->level = static_cast<int>(options.level);
  shared_->timestamp = options.timestamp;
  shared_->clock = options.clock;
  if (!program.empty()) {
    auto c = std::make_shared<Context>();
    // Context text keeps its leading comma: program "prog" is stored as ,"program":"prog" with
    // size 17.
    c->own.push_back(',');
    AppendJsonString(&c->own, "program");
    c->own += ':';
    AppendJsonString(&c->own, program);
    c->size = c->own.size();
    context_ = std::move(c);
  }
}

Logger Logger::With(std::initializer_list<LogField> fields) const { return With(std::vector<LogField>(fields)); }

Logger Logger::With(const std::vector<LogField>& fields) const {
  Logger child = *this;
  // No link is made for an empty list. Write relies on this: a context that exists starts with a
  // comma and has at least one member.
  if (fields.empty()) return child;
  auto c = std::make_shared<Context>();
  for (const auto& f : fields) {
    c->own += ',';
    // A fresh writer per field knows of no earlier member, so the comma is added by hand above.
    JsonWriter w(&c->own);
    f.WriteTo(w);
  }
  c->own.shrink_to_fit();
  // Counts the whole chain, so Write can reserve space without walking it.
  c->size = c->own.size() + (context_ ? context_->size : 0);
  c->parent = context_;
  child.context_ = std::move(c);
  return child;
}

void Logger::AppendContext(const Context* c, std::string* line) {
  // Chains are a few links long: the process's logger, a component's, a
  // check's.
  if (!c) return;
  AppendContext(c->parent.get(), line);
  line->append(c->own);
}

Logger Logger::WithCaller() const {
  Logger child = *this;
  child.caller_ = true;
  return child;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= shared_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) const { shared_->level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level Logger::GetLevel() const {
  int l = shared_->level.load(std::memory_order_relaxed);
  if (l > static_cast<int>(Level::kError)) return Level::kError;  // the discarding logger
  return static_cast<Level>(l);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<LogField> fields, SourceLocation loc) const {
  if (!Enabled(level)) return;
  Write(&level, msg, fields.begin(), fields.end(), loc);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<LogField>& fields, SourceLocation loc) const {
  if (!Enabled(level)) return;
  Write(&level, msg, fields.data(), fields.data() + fields.size(), loc);
}

void Logger::Print(std::string_view msg, std::initializer_list<LogField> fields, SourceLocation loc) const {
  // Print skips the level filter, but a discarding logger still stops here before a line is built.
  if (shared_->level.load(std::memory_order_relaxed) > static_cast<int>(Level::kError)) return;
  Write(nullptr, msg, fields.begin(), fields.end(), loc);
}

void Logger::Write(const Level* level, std::string_view msg, const LogField* begin, const LogField* end,
                   const SourceLocation& loc) const {
  std::string line;
  line.reserve(128 + (context_ ? context_->size : 0));
  JsonWriter w(&line);
  w.BeginObject();
  if (level) w.Key("level").String(LevelName(*level));
  if (context_) {
    // Without a level the line reads {,"a":1 after the context is added, and erasing one byte at
    // this offset gives {"a":1.
    const size_t at = line.size();
    AppendContext(context_.get(), &line);
    // The context starts with a comma; drop it when it would open the object.
    if (!level) line.erase(at, 1);
  }
  // From here commas depend on this flag rather than on a writer: member() puts one in front
  // unless the member opens the object.
  bool any = level || context_;
  auto member = [&] {
    if (any) line.push_back(',');
    any = true;
  };
  for (const LogField* f = begin; f != end; ++f) {
    member();
    JsonWriter fw(&line);
    f->WriteTo(fw);
  }
  if (shared_->timestamp) {
    auto now = shared_->clock ? shared_->clock->Now() : std::chrono::system_clock::now();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    member();
    AppendJsonString(&line, "time");
    line += ':';
    line += std::to_string(ms);
  }
  if (caller_) {
    member();
    AppendJsonString(&line, "caller");
    line += ':';
    std::string pos(ShortPath(loc.file_name()));
    pos += ':';
    pos += std::to_string(loc.line());
    AppendJsonString(&line, pos);
  }
  if (!msg.empty()) {
    member();
    AppendJsonString(&line, "msg");
    line += ':';
    AppendJsonString(&line, msg);
  }
  line += "}\n";
  shared_->sink->Write(line);
}

}  // namespace base
