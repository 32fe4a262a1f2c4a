/*
 * Turns structured log records into the flat key/value texts that a Logger writes. A
 * StructuredLogger stamps the time and gives a Record to its handler; SlogHandler passes it to
 * Logger::LogRecord, which renders level, message, time and attributes as alternating keys and
 * values and calls Log with them. The texts live in a scratch kept per thread, so that later
 * records reuse their buffers. The discarding handler reports every level as disabled, which stops
 * its records before they are built.
 */
#include "probelog/logger.h"

#include <charconv>

#include "base/format.h"

namespace probelog {
namespace {

// Without state of its own, the handler can return itself from WithAttrs and WithGroup.
// shared_from_this throws unless a shared_ptr owns the object, so create it with make_shared, as
// Discard does.
class DiscardHandler : public Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool Enabled(int) const override { return false; }
  base::Error Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
};

}  // namespace

namespace {

// A level without a name is written as the nearest named one below it plus the distance, such as
// INFO+1. Levels under kDebug count down from DEBUG, as in DEBUG-1, where to_chars supplies the
// minus sign.
void AppendLevelName(std::string* out, int level) {
  switch (level) {
    case static_cast<int>(Level::kDebug):
      out->append("DEBUG");
      return;
    case static_cast<int>(Level::kInfo):
      out->append("INFO");
      return;
    case static_cast<int>(Level::kWarn):
      out->append("WARN");
      return;
    case static_cast<int>(Level::kError):
      out->append("ERROR");
      return;
    default:
      break;
  }
  auto named = [out](std::string_view base, int diff) {
    out->append(base);
    if (diff == 0) return;
    if (diff > 0) out->push_back('+');
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, diff);
    (void)ec;
    out->append(digits, end);
  };
  // The tests must run from low to high, as each relies on the earlier ones having taken the
  // smaller levels.
  if (level < static_cast<int>(Level::kInfo)) return named("DEBUG", level - static_cast<int>(Level::kDebug));
  if (level < static_cast<int>(Level::kWarn)) return named("INFO", level - static_cast<int>(Level::kInfo));
  if (level < static_cast<int>(Level::kError)) return named("WARN", level - static_cast<int>(Level::kWarn));
  named("ERROR", level - static_cast<int>(Level::kError));
}

template <typename Int>
void AppendInt(std::string* out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code can be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out->append(digits, end);
}

// The key/value texts handed to the log writer, reused record after record
// on one thread so that their buffers stay allocated. Strings dropped from
// the end by a shorter record are kept aside for the next longer one. Every
// check runs on a thread of its own, so what stays allocated is bounded.
class KeyvalScratch {
 public:
  static constexpr size_t kMaxKeptCapacity = 256;
  // Enough for 29 attributes: 6 fixed texts and 2 for each attribute make 64.
  static constexpr size_t kMaxKeptStrings = 64;

  // n cleared strings.
  std::vector<std::string>& Take(size_t n) {
    // The writer sees the whole vector, so surplus strings must leave it, not just be cleared.
    // Going from 10 texts to 6 moves four to spare_, and the next record of 10 takes them back
    // with their buffers.
    while (kv_.size() > n) {
      spare_.push_back(std::move(kv_.back()));
      kv_.pop_back();
    }
    for (auto& s : kv_) s.clear();
    while (kv_.size() < n) {
      if (spare_.empty()) {
        kv_.emplace_back();
      } else {
        kv_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        kv_.back().clear();
      }
    }
    return kv_;
  }

  // Frees what an unusually large record left behind: strings longer than
  // kMaxKeptCapacity, and strings beyond kMaxKeptStrings.
  void Trim() {
    // Spares go first, and kv_ is dropped only when it exceeds the limit alone: 40 in use with 30
    // spare loses the 30, while 66 in use loses everything.
    if (kv_.size() + spare_.size() > kMaxKeptStrings) {
      spare_.clear();
      spare_.shrink_to_fit();
      if (kv_.size() > kMaxKeptStrings) {
        kv_.clear();
        kv_.shrink_to_fit();
      }
    }
    for (auto& s : kv_) {
      // clear() would keep the buffer; swapping with a temporary releases it.
      if (s.capacity() > kMaxKeptCapacity) std::string().swap(s);
    }
  }

 private:
  std::vector<std::string> kv_;
  std::vector<std::string> spare_;
};

}  // namespace

std::string LevelName(int level) {
  std::string out;
  AppendLevelName(&out, level);
  return out;
}

std::string FormatTimeLong(const Time& t) {
  std::string out;
  Value(t).AppendText(&out);
  return out;
}

std::string Value::Text() const {
  std::string out;
  AppendText(&out);
  return out;
}

void Value::AppendText(std::string* out) const {
  struct Visitor {
    std::string* out;
    void operator()(const std::string& s) const { out->append(s); }
    void operator()(int64_t v) const { AppendInt(out, v); }
    void operator()(uint64_t v) const { AppendInt(out, v); }
    void operator()(double v) const { out->append(base::FormatFloat(v, 'g', -1)); }
    void operator()(bool v) const { out->append(v ? "true" : "false"); }
    void operator()(std::chrono::nanoseconds d) const { out->append(FormatDuration(d)); }
    void operator()(const Time& t) const {
      if (!t.set) {
        out->append("0001-01-01 00:00:00 +0000 UTC");
      } else {
        base::AppendTimeLong(out, t.t);
      }
    }
  };
  std::visit(Visitor{out}, v_);
}

void StructuredLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // Asking first spares a disabled level the clock reading and the Record.
  if (!handler_ || !handler_->Enabled(static_cast<int>(level))) return;
  base::IgnoreError(handler_->Handle(Record{std::chrono::system_clock::now(), static_cast<int>(level), msg, attrs}),
                    "a log line that cannot be written has nowhere else to go");
}

base::Error SlogHandler::Handle(const Record& record) { return logger_->LogRecord(record); }

base::Error Logger::LogRecord(const Record& record) {
  thread_local KeyvalScratch scratch;
  thread_local bool busy = false;
  // A writer that logs through this adapter again gets its own texts.
  KeyvalScratch own;
  KeyvalScratch& s = busy ? own : scratch;
  // A nested call must leave busy set when it returns, because the outer Log is still reading
  // scratch. Resetting it to false there would let a second nested call clear those texts.
  bool was_busy = busy;
  busy = true;
  // Keys take the even places and values the odd ones; two attributes give 10 strings. The size is
  // fixed up front, so the references taken in the loop stay valid.
  std::vector<std::string>& kv = s.Take(6 + record.attrs.size() * 2);
  kv[0].append("level");
  AppendLevelName(&kv[1], record.level);
  kv[2].append("msg");
  kv[3].append(record.message);
  kv[4].append("time");
  base::AppendRFC3339Nano(&kv[5], record.time);
  constexpr size_t kLong = KeyvalScratch::kMaxKeptCapacity;
  // Of the first six texts only the message has no natural bound, so the others are not checked.
  bool long_text = kv[3].size() > kLong;
  size_t i = 6;
  for (const auto& a : record.attrs) {
    std::string& key = kv[i++];
    std::string& value = kv[i++];
    key.append(a.key);
    a.value.AppendText(&value);
    long_text = long_text || key.size() > kLong || value.size() > kLong;
  }
  // Trim may empty kv, so it has to wait until Log has returned.
  base::Error err = Log(kv);
  // A longer text than the limit can only have come from this record.
  if (kv.size() > KeyvalScratch::kMaxKeptStrings || long_text) s.Trim();
  busy = was_busy;
  return err;
}

std::shared_ptr<Handler> SlogHandler::WithAttrs(std::vector<Attr>) { return std::make_shared<SlogHandler>(logger_); }
std::shared_ptr<Handler> SlogHandler::WithGroup(std::string_view) { return std::make_shared<SlogHandler>(logger_); }

StructuredLogger ToSlog(Logger* logger) { return StructuredLogger(std::make_shared<SlogHandler>(logger)); }

StructuredLogger Discard() { return StructuredLogger(std::make_shared<DiscardHandler>()); }

}  // namespace probelog
