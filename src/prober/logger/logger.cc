/*
 * Turns structured records into flat key and value lists for a plain Logger. StructuredLogger::Log
 * asks the handler whether the level is enabled, builds a Record and passes it on; slogHandler
 * then renders the level, time and attributes as text. The discarding handler refuses every level,
 * so a logger built on it stops at that first question.
 */
#include "prober/logger/logger.h"

#include "base/format.h"

namespace prober::logger {
namespace {

// shared_from_this requires an object already owned by a shared_ptr, so instances must be created
// through make_shared, as Discard does. Having no state, one instance can stand for all derived
// handlers.
class DiscardHandler : public Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool Enabled(int) const override { return false; }
  base::Error Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
};

}  // namespace

// Picks the highest named level not above the given one and appends the distance. A level below
// Debug still uses DEBUG; its minus sign comes from to_string, so one below gives DEBUG-1, while a
// plus has to be added by hand.
std::string LevelName(int level) {
  auto named = [](const char* base, int diff) {
    if (diff == 0) return std::string(base);
    return std::string(base) + (diff > 0 ? "+" : "") + std::to_string(diff);
  };
  if (level < static_cast<int>(Level::Info)) return named("DEBUG", level - static_cast<int>(Level::Debug));
  if (level < static_cast<int>(Level::Warn)) return named("INFO", level - static_cast<int>(Level::Info));
  if (level < static_cast<int>(Level::Error)) return named("WARN", level - static_cast<int>(Level::Warn));
  return named("ERROR", level - static_cast<int>(Level::Error));
}

std::string FormatTimeLong(const Time& t) {
  // An unset time has no usable value in t, so a fixed text stands in for it.
  if (!t.set) return "0001-01-01 00:00:00 +0000 UTC";
  return base::FormatTimeLong(t.t);
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::FormatFloat(v, 'g', -1); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const Time& t) const { return FormatTimeLong(t); }
  };
  return std::visit(Visitor{}, v_);
}

void StructuredLogger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // A logger without a handler is allowed and drops the message. Testing the level first avoids
  // reading the clock and copying the message for nothing.
  if (!handler_ || !handler_->Enabled(static_cast<int>(level))) return;
  Record r{std::chrono::system_clock::now(), static_cast<int>(level), std::string(msg), std::move(attrs)};
  (void)handler_->Handle(r);
}

base::Error slogHandler::Handle(const Record& record) {
  std::vector<std::string> kv;
  // Six slots for the three fixed pairs, plus two per attribute.
  kv.reserve(6 + record.attrs.size() * 2);
  // The order is relied on by readers that index the list: the level is at 1 and the message at 3.
  // Attributes follow in the order given, and one named like a fixed key is appended, not merged.
  kv.push_back("level");
  kv.push_back(LevelName(record.level));
  kv.push_back("msg");
  kv.push_back(record.message);
  kv.push_back("time");
  kv.push_back(FormatRFC3339Nano(record.time));
  for (const auto& a : record.attrs) {
    kv.push_back(a.key);
    kv.push_back(a.value.Text());
  }
  return logger_->Log(kv);
}

std::shared_ptr<Handler> slogHandler::WithAttrs(std::vector<Attr>) { return std::make_shared<slogHandler>(logger_); }
std::shared_ptr<Handler> slogHandler::WithGroup(std::string_view) { return std::make_shared<slogHandler>(logger_); }

StructuredLogger ToSlog(Logger* logger) { return StructuredLogger(std::make_shared<slogHandler>(logger)); }

StructuredLogger Discard() { return StructuredLogger(std::make_shared<DiscardHandler>()); }

}  // namespace prober::logger
