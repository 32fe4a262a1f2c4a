/*
 * Turns command-line text into typed settings held by the caller and prints the usage text for
 * them. Registration wraps the caller's pointer in a FlagValue adapter and hands it to Var, which
 * saves the current value as the default text, so settings need their defaults before
 * registration. Parse then looks names up in the map and calls Set, which writes through the
 * pointer once the text has been accepted. Values are written as they are met, so an error halfway
 * leaves the earlier flags changed.
 */
#include "cmd/watchmere-agent/flags.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace wmagent {
namespace {

const base::Error& ErrParse() {
  static const base::Error kE = base::New("parse error");
  return kE;
}
const base::Error& ErrRange() {
  static const base::Error kE = base::New("value out of range");
  return kE;
}

// Compares bytes directly, so it can take the negative char values that UTF-8 bytes have where
// char is signed; std::isdigit would need a cast to unsigned char first.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The adapter borrows the pointer and doesn't free it, so the setting must outlive any Parse call.
// The same holds for the other adapters below.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    // Returning before the write keeps the old value when the text is rejected.
    if (!v.Ok()) return v.Error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  bool* p_;
};

class Int64Value : public FlagValue {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto v = ParseInt(text);
    if (!v.Ok()) return v.Error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }

 private:
  int64_t* p_;
};

class Float64Value : public FlagValue {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto v = ParseFloat(text);
    if (!v.Ok()) return v.Error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return base::FormatFloat(*p_, 'g', -1); }
  std::string TypeName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    auto v = ParseDuration(text);
    // The detailed message from ParseDuration is dropped here, so "-d 90" ends in a plain "parse
    // error".
    if (!v.Ok()) return ErrParse();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

// Digits of base b with no sign or prefix; false on a stray character.
bool AccumulateDigits(std::string_view s, unsigned b, uint64_t* out, bool* overflow) {
  // This is how ParseInt comes to reject "", "-" and a bare "0x".
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters were mapped to 10 through 35, so this one test rejects whatever the base lacks: the
    // 8 in "08", or g (16) in base 16.
    if (d >= b) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / b) {
      *overflow = true;
      v = std::numeric_limits<uint64_t>::max();
      // Scanning goes on after an overflow so that a stray character later in the text still gives
      // a parse error and not a range error.
      continue;
    }
    v = v * b + d;
  }
  *out = v;
  return true;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned b = 10;
  // A leading 0 picks the base only if something follows it, so "0" stays decimal while "017" is
  // read in base 8 as 1 * 8 + 7 = 15.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      b = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      b = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      b = 2;
      s.remove_prefix(2);
    } else {
      b = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t u = 0;
  bool overflow = false;
  if (!AccumulateDigits(s, b, &u, &overflow)) return ErrParse();
  const uint64_t limit = uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is out of range, but the same
  // digits after a minus sign give INT64_MIN.
  if (overflow || (!neg && u >= limit) || (neg && u > limit)) return ErrRange();
  // Unsigned negation is defined even for u = 2^63, where negating a signed value would overflow.
  if (neg) return static_cast<int64_t>(0 - u);
  return static_cast<int64_t>(u);
}

// Checks the whole text against a small grammar and leaves just the conversion to strtod, which by
// itself would also take leading blanks, hex floats, "inf" and "nan".
base::Result<double> ParseFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return ErrParse();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return ErrParse();
  }
  if (i != s.size()) return ErrParse();
  std::string text(s);
  // strtod doesn't clear errno on success, so an old ERANGE could be mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // ERANGE can also report underflow; the isinf test lets such tiny results through and refuses
  // overflow, as with "1e999".
  if (errno == ERANGE && std::isinf(v)) return ErrRange();
  return v;
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse();
}

// Sums number-and-unit pairs as unsigned nanoseconds and applies the sign at the end. "1m30s" adds
// 60000000000 and 30000000000; units may come in any order.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return base::New("time: invalid duration " + base::Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  const uint64_t max = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > (max - 1) / 10) return invalid();  // overflow
      v = v * 10 + (s[i] - '0');
      if (v > max) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    // scale grows tenfold with each digit kept in f, so ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;  // keep consuming digits, drop their value
          continue;
        }
        f = f * 10 + (s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The scan above stops at a digit or point, which splits "1h30m" after the h. A bare "90" gets
    // here with nothing scanned.
    if (u == 0) return base::New("time: missing unit in duration " + base::Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return base::New("time: unknown unit " + base::Quote(unit_text) + " in duration " + base::Quote(orig));
    }
    // Dividing first keeps the multiplication below from wrapping.
    if (v > max / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is 3600000000000 and 5 * (3600000000000 / 10) adds 1800000000000. The cast
      // drops anything below a nanosecond, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > max) return invalid();
    }
    total += v;
    if (total > max) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > max - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void FlagSet::Bool(const std::string& name, bool* p, const std::string& help) {
  Var(name, std::make_unique<BoolValue>(p), help);
}
void FlagSet::Int64(const std::string& name, int64_t* p, const std::string& help) {
  Var(name, std::make_unique<Int64Value>(p), help);
}
void FlagSet::Float64(const std::string& name, double* p, const std::string& help) {
  Var(name, std::make_unique<Float64Value>(p), help);
}
void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* p, const std::string& help) {
  Var(name, std::make_unique<DurationValue>(p), help);
}
void FlagSet::String(const std::string& name, std::string* p, const std::string& help) {
  Var(name, std::make_unique<StringValue>(p), help);
}

void FlagSet::Var(const std::string& name, std::unique_ptr<FlagValue> value, const std::string& help) {
  if (flags_.count(name)) std::abort();  // registering a flag twice is a programming error
  Flag f;
  f.name = name;
  f.help = help;
  // Must be read before the move on the next line, which leaves value null. Being a saved text, it
  // still shows the default in Usage after Parse has changed the setting.
  f.default_text = value->String();
  f.value = std::move(value);
  flags_.emplace(name, std::move(f));
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed out;
  auto fail = [&](std::string msg) {
    out.outcome = Outcome::kError;
    out.error = std::move(msg);
    return out;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag, so it ends the loop and goes to rest with whatever
    // follows it.
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      // Cuts at the first '=', so "-s=a=b" gives "a=b". has_value tells "-s=" (an empty value)
      // from "-s" (no value yet).
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the map lookup, so a program that registers "h" or "help" gets its own flag
      // instead.
      if (name == "help" || name == "h") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    FlagValue& fv = *it->second.value;
    if (fv.IsBoolFlag()) {
      if (has_value) {
        if (auto err = fv.Set(value)) {
          return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": " + err.Text());
        }
      } else if (auto err = fv.Set("true")) {
        return fail("invalid boolean flag " + name + ": " + err.Text());
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (auto err = fv.Set(value)) {
      return fail("invalid value " + base::Quote(value) + " for flag -" + name + ": " + err.Text());
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f.value->TypeName();
    if (!type.empty()) line += " " + type;
    // One-letter booleans keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string help = f.help;
    // The inserted text is 6 characters long and begins with a newline itself; without the step
    // past it, the search would find that newline forever.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    line += help;
    if (f.default_text != f.value->ZeroText()) {
      line += " (default " + (f.value->QuoteDefault() ? base::Quote(f.default_text) : f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace wmagent
