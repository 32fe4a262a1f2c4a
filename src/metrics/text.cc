/*
 * Converts metric families to and from a line-based text format, with HELP and TYPE comments ahead
 * of the samples. WriteFamilyText renders a family into a private buffer through the Append
 * helpers, so a family reaches the output whole or not at all. In the other direction TextParser
 * cuts the input into lines and hands each to Comment or Sample, which both find their family by
 * name through SetOrCreateFamily. A TYPE line has to come before its family's samples, because it
 * decides how suffixes such as _sum and the labels quantile and le are read. The first error stops
 * either direction.
 */
#include "metrics/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "base/utf8.h"
#include "metrics/desc.h"

namespace metrics {

// ---------------------------------------------------------------- writer

namespace {

// Newlines have to be escaped because the format ends a record at each line break. The quote flag
// is true for label values, which stand between double quotes, and false for help text, where the
// parser rejects an escaped quote.
void AppendEscaped(std::string* out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '"':
        if (quote) {
          out->append("\\\"");
          break;
        }
        [[fallthrough]];
      default:
        out->push_back(c);
    }
  }
}

// Handles the three commonest values without calling the formatter. Negative zero compares equal
// to 0 and so prints as 0, while NaN fails all three comparisons and goes to FormatFloat.
void AppendFloat(std::string* out, double v) {
  if (v == 1) {
    out->push_back('1');
  } else if (v == 0) {
    out->push_back('0');
  } else if (v == -1) {
    out->append("-1");
  } else {
    out->append(base::FormatFloat(v, 'g', -1));
  }
}

// Writes one sample line. An empty extra_name means no additional label, and braces are left out
// when there are no labels at all. For example, name rpc, suffix _bucket, label code=200, extra
// label le with value 1 and an integer 3 give rpc_bucket{code="200",le="1"} 3.
void AppendSample(std::string* out, const std::string& name, std::string_view suffix, const model::Metric& m,
                  std::string_view extra_name, double extra_value, double value, const uint64_t* int_value) {
  out->append(name);
  out->append(suffix);
  if (!m.labels.empty() || !extra_name.empty()) {
    out->push_back('{');
    bool first = true;
    for (const auto& lp : m.labels) {
      if (!first) out->push_back(',');
      first = false;
      out->append(lp.name);
      out->append("=\"");
      AppendEscaped(out, lp.value, true);
      out->push_back('"');
    }
    if (!extra_name.empty()) {
      if (!first) out->push_back(',');
      out->append(extra_name);
      out->append("=\"");
      AppendFloat(out, extra_value);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  // A non-null int_value takes precedence over value. Counts go this way because a double cannot
  // hold every integer above 2^53 exactly.
  if (int_value) {
    out->append(std::to_string(*int_value));
  } else {
    AppendFloat(out, value);
  }
  if (m.timestamp_ms) {
    out->push_back(' ');
    out->append(std::to_string(*m.timestamp_ms));
  }
  out->push_back('\n');
}

}  // namespace

base::Error WriteFamilyText(const model::MetricFamily& f, std::string* out) {
  if (f.metrics.empty()) return base::New("MetricFamily has no metrics: " + base::Quote(f.name));
  if (f.name.empty()) return base::New("MetricFamily has no name");
  // Lines collect here first, since a metric later in the family may still turn out to lack its
  // value. Returning early then leaves *out untouched.
  std::string buf;
  if (!f.help.empty()) {
    buf += "# HELP " + f.name + " ";
    AppendEscaped(&buf, f.help, false);
    buf.push_back('\n');
  }
  buf += "# TYPE " + f.name + " " + std::string(model::TypeName(f.type)) + "\n";
  for (const auto& m : f.metrics) {
    // Captures the current metric by reference, so it can only be used within this loop iteration.
    auto missing = [&](const char* what) {
      return base::New(std::string("expected ") + what + " in metric " + f.name + " " + model::MetricString(m));
    };
    switch (f.type) {
      case model::MetricType::kCounter:
        if (!m.counter) return missing("counter");
        AppendSample(&buf, f.name, "", m, "", 0, *m.counter, nullptr);
        break;
      case model::MetricType::kGauge:
        if (!m.gauge) return missing("gauge");
        AppendSample(&buf, f.name, "", m, "", 0, *m.gauge, nullptr);
        break;
      case model::MetricType::kUntyped:
        if (!m.untyped) return missing("untyped");
        AppendSample(&buf, f.name, "", m, "", 0, *m.untyped, nullptr);
        break;
      case model::MetricType::kSummary:
        if (!m.summary) return missing("summary");
        for (const auto& q : m.summary->quantiles)
          AppendSample(&buf, f.name, "", m, "quantile", q.quantile, q.value, nullptr);
        AppendSample(&buf, f.name, "_sum", m, "", 0, m.summary->sample_sum, nullptr);
        // The 0 passed as value is a placeholder; the pointer to the count supplies the number
        // that is printed.
        AppendSample(&buf, f.name, "_count", m, "", 0, 0, &m.summary->sample_count);
        break;
      case model::MetricType::kHistogram: {
        if (!m.histogram) return missing("histogram");
        // Tracks whether the buckets already include positive infinity. Negative infinity does not
        // count, hence the sign test below.
        bool inf_seen = false;
        for (const auto& b : m.histogram->buckets) {
          AppendSample(&buf, f.name, "_bucket", m, "le", b.upper_bound, 0, &b.cumulative_count);
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
        }
        // Adds the closing infinite bucket when the data has none, using the total count since
        // every observation falls under it. With a single bucket le=1 holding 2 and a sample_count
        // of 5, the output gains an infinite bucket holding 5. Parsed text that already has this
        // bucket is not given a second one.
        if (!inf_seen) {
          AppendSample(&buf, f.name, "_bucket", m, "le", std::numeric_limits<double>::infinity(), 0,
                       &m.histogram->sample_count);
        }
        AppendSample(&buf, f.name, "_sum", m, "", 0, m.histogram->sample_sum, nullptr);
        AppendSample(&buf, f.name, "_count", m, "", 0, 0, &m.histogram->sample_count);
        break;
      }
    }
  }
  out->append(buf);
  return {};
}

// Families are appended one by one, so if the third fails, the first two are already in *out. A
// caller that needs all or nothing must pass a scratch string.
base::Error WriteText(const std::vector<model::MetricFamily>& families, std::string* out) {
  for (const auto& f : families) {
    if (auto err = WriteFamilyText(f, out)) return err;
  }
  return {};
}

// ---------------------------------------------------------------- parser

namespace {

// Carriage return is not a blank here, so one before the newline becomes part of the last token on
// the line.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's %q of a single byte.
std::string QuoteByte(char c) {
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\t':
      return "'\\t'";
    case '\r':
      return "'\\r'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
  // control character test below.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
  }
  if (u >= 0x80) {
    // A lone byte >= 0x80 is the rune U+0080..U+00FF in Go's %q.
    std::string s = "'";
    base::AppendRune(&s, u);
    return s + "'";
  }
  return std::string("'") + c + "'";
}

// Folds ASCII letters only and ignores the locale, so keywords compare the same way everywhere.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The float syntax the exposition format allows: decimal with optional
// sign and exponent, Inf/Infinity with optional sign, NaN; no hex, no
// underscores; out-of-range values are errors.
bool ParseFloat(std::string_view s, double* out) {
  // The letter p occurs in hexadecimal exponents and in none of the accepted spellings. A
  // hexadecimal number without an exponent is caught later: for 0x1, from_chars stops after the 0
  // and the check for leftover text fails.
  if (s.empty() || s.find_first_of("pP_") != std::string_view::npos) return false;
  size_t i = 0;
  bool neg = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view rest = s.substr(i);
  if (EqualsIgnoreCase(rest, "inf") || EqualsIgnoreCase(rest, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // NaN is accepted without a sign only; with one, it falls through to the digit test and is
  // rejected.
  if (i == 0 && EqualsIgnoreCase(rest, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // from_chars would itself accept a second minus sign and forms such as nan(x). Requiring a digit
  // or a dot first keeps out inputs like +-1.
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  if (ptr != rest.data() + rest.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as (signed) zero.
    std::string copy(rest);
    // from_chars reports overflow and underflow with the same code, so strtod tells them apart:
    // 1e400 comes back infinite and is refused, while 1e-400 comes back as zero or nearly so and
    // is kept. The copy exists because strtod needs a terminated string.
    errno = 0;
    double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) return false;
    v = r;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// Requires the entire token to be a decimal integer within int64_t. Use *out only when this
// returns true, because input such as 12x stores 12 before the leftover x causes failure.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Counts arrive as floats; out-of-range values are clamped.
uint64_t ToCount(double v) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 along with zero and
  // negative values.
  if (!(v > 0)) return 0;
  // This literal rounds to 2^64 as a double, the first value the cast below could not represent;
  // casting such a value is undefined behaviour. Smaller values lose their fraction, so 2.9
  // becomes 2.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Parsing details kept beside each family but not returned to the caller. type_set also becomes
// true at the first sample, which fixes the type from then on.
struct FamilyState {
  bool help_set = false;
  bool type_set = false;
  std::map<std::string, size_t> grouped;  // label signature -> metric index
};

// Reads text line by line, with line_ and i_ as the cursor shared by all methods. Parse moves the
// families out without clearing index_ or state_, so an instance is good for one call. Methods
// that parse a line return an empty string for success and a message otherwise.
class TextParser {
 public:
  base::Result<std::vector<model::MetricFamily>> Parse(std::string_view text) {
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
      ++line_no;
      size_t nl = text.find('\n', pos);
      bool terminated = nl != std::string_view::npos;
      size_t end = terminated ? nl : text.size();
      line_ = text.substr(pos, end - pos);
      pos = terminated ? nl + 1 : text.size();
      i_ = 0;
      std::string err = ParseLine();
      // The last line must end in a newline unless it holds nothing but blanks; even a complete
      // sample is refused without one. An error found within the line takes precedence over this
      // one.
      if (err.empty() && !terminated && line_.find_first_not_of(" \t") != std::string_view::npos) {
        err = "unexpected end of input stream";
      }
      if (!err.empty()) {
        return base::New("text format parsing error in line " + std::to_string(line_no) + ": " + err);
      }
    }
    // Families known only from HELP or TYPE lines have no metrics and are dropped. The others keep
    // the order in which their names first appeared.
    std::vector<model::MetricFamily> out;
    for (auto& f : families_) {
      if (!f.metrics.empty()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  bool AtEnd() const { return i_ >= line_.size(); }
  // A newline stands for the end of the line. It cannot be confused with real content, because
  // lines are cut at newlines.
  char Cur() const { return AtEnd() ? '\n' : line_[i_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(line_[i_])) ++i_;
  }
  std::string_view TokenUntilWhitespace() {
    size_t start = i_;
    while (!AtEnd() && !IsBlank(line_[i_])) ++i_;
    return line_.substr(start, i_ - start);
  }
  // Colons are allowed here but not in label names. If the first character does not fit, the
  // result is empty and the cursor stays put, which callers use to detect a bad name.
  std::string_view MetricNameToken() {
    size_t start = i_;
    if (!AtEnd() && (IsNameStart(line_[i_]) || line_[i_] == ':')) {
      ++i_;
      while (!AtEnd() && (IsNameStart(line_[i_]) || line_[i_] == ':' || IsDigit(line_[i_]))) ++i_;
    }
    return line_.substr(start, i_ - start);
  }
  std::string_view LabelNameToken() {
    size_t start = i_;
    if (!AtEnd() && IsNameStart(line_[i_])) {
      ++i_;
      while (!AtEnd() && (IsNameStart(line_[i_]) || IsDigit(line_[i_]))) ++i_;
    }
    return line_.substr(start, i_ - start);
  }

  std::string ParseLine() {
    SkipBlanks();
    if (AtEnd()) return {};
    if (Cur() == '#') {
      ++i_;
      return Comment();
    }
    return Sample();
  }

  // Finds the family a name belongs to: its own, or the summary or
  // histogram whose _sum, _count (or _bucket) sample it is.
  size_t SetOrCreateFamily(std::string_view name) {
    // Reset on each call, so flags from an earlier _count or _sum line cannot leak into this one.
    // Sample reads them when it stores the value.
    is_count_ = is_sum_ = false;
    std::string n(name);
    // An exact match wins over suffix stripping. If rpc_count was seen before rpc was declared a
    // summary, it remains a family of its own.
    if (auto it = index_.find(n); it != index_.end()) return it->second;
    // Removes the first matching suffix, or returns the name unchanged, which is already known to
    // be absent from index_. The strict size comparison keeps a metric named just _count from
    // becoming an empty name.
    auto strip = [&](std::initializer_list<std::string_view> suffixes) -> std::string {
      for (auto s : suffixes)
        if (name.size() > s.size() && name.ends_with(s)) return std::string(name.substr(0, name.size() - s.size()));
      return n;
    };
    std::string summary_name = strip({"_count", "_sum"});
    if (auto it = index_.find(summary_name); it != index_.end() &&
                                             families_[it->second].type == model::MetricType::kSummary &&
                                             state_[it->second].type_set) {
      is_count_ = name.ends_with("_count");
      is_sum_ = name.ends_with("_sum");
      return it->second;
    }
    // Only histograms own _bucket samples. With a summary named rpc, rpc_bucket becomes a separate
    // untyped family.
    std::string histogram_name = strip({"_count", "_sum", "_bucket"});
    if (auto it = index_.find(histogram_name); it != index_.end() &&
                                               families_[it->second].type == model::MetricType::kHistogram &&
                                               state_[it->second].type_set) {
      is_count_ = name.ends_with("_count");
      is_sum_ = name.ends_with("_sum");
      return it->second;
    }
    // index_ stores the position the family is about to take, and families_ and state_ must grow
    // together so that this position is valid in both.
    index_[n] = families_.size();
    families_.push_back({n, "", model::MetricType::kUntyped, {}});
    state_.emplace_back();
    return families_.size() - 1;
  }

  std::string Comment() {
    SkipBlanks();
    if (AtEnd()) return {};
    std::string_view keyword = TokenUntilWhitespace();
    if (AtEnd()) return {};
    if (keyword != "HELP" && keyword != "TYPE") return {};  // a plain comment
    SkipBlanks();
    std::string_view name = MetricNameToken();
    if (AtEnd()) return {};
    // This also stops empty names: blanks were just skipped, so if no name was read the cursor is
    // on a character that is not blank.
    if (!IsBlank(Cur())) return "invalid metric name in comment";
    size_t f = SetOrCreateFamily(name);
    SkipBlanks();
    if (AtEnd()) return {};
    std::string_view rest = line_.substr(i_);
    // Take these references only after SetOrCreateFamily, which may grow both vectors and move
    // their elements.
    auto& family = families_[f];
    auto& state = state_[f];
    if (keyword == "HELP") {
      if (state.help_set) return "second HELP line for metric name " + base::Quote(family.name);
      std::string help;
      for (size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] != '\\') {
          help.push_back(rest[k]);
          continue;
        }
        // A backslash at the very end of the line is paired with a newline, which matches neither
        // escape and is reported as invalid.
        char next = k + 1 < rest.size() ? rest[k + 1] : '\n';
        if (next == '\\') {
          help.push_back('\\');
        } else if (next == 'n') {
          help.push_back('\n');
        } else {
          return std::string("invalid escape sequence '\\") + next + "'";
        }
        ++k;
      }
      family.help = std::move(help);
      state.help_set = true;
      return {};
    }
    if (state.type_set) {
      return "second TYPE line for metric name " + base::Quote(family.name) + ", or TYPE reported after samples";
    }
    static const std::pair<std::string_view, model::MetricType> kTypes[] = {
        {"counter", model::MetricType::kCounter},
        {"gauge", model::MetricType::kGauge},
        {"summary", model::MetricType::kSummary},
        {"untyped", model::MetricType::kUntyped},
        {"histogram", model::MetricType::kHistogram}};
    // The whole remainder of the line is compared, ignoring case: COUNTER is accepted, but a
    // trailing blank makes the type unknown.
    for (const auto& [text, type] : kTypes) {
      if (EqualsIgnoreCase(rest, text)) {
        family.type = type;
        state.type_set = true;
        return {};
      }
    }
    return "unknown metric type " + base::Quote(rest);
  }

  std::string Sample() {
    std::string_view name = MetricNameToken();
    if (name.empty()) return "invalid metric name";
    size_t f = SetOrCreateFamily(name);
    // A first sample without a TYPE line settles the family as untyped. A later TYPE line then
    // fails, since samples already stored could not be reinterpreted.
    if (!state_[f].type_set) {
      families_[f].type = model::MetricType::kUntyped;
      state_[f].type_set = true;
    }
    const model::MetricType type = families_[f].type;
    const bool grouped = type == model::MetricType::kSummary || type == model::MetricType::kHistogram;
    const std::string& family_name = families_[f].name;
    model::Metric metric;
    std::map<std::string, std::string> signature_labels;
    // NaN marks the special label as absent, so a quantile or le that is itself NaN is treated
    // like a missing one.
    double quantile = std::numeric_limits<double>::quiet_NaN();
    double bucket = std::numeric_limits<double>::quiet_NaN();
    SkipBlanks();

    if (Cur() == '{') {
      ++i_;
      while (true) {
        SkipBlanks();
        // Checked at the top of each round, so both an empty label list and a comma before the
        // closing brace are accepted.
        if (Cur() == '}') {
          ++i_;
          SkipBlanks();
          break;
        }
        std::string label_name(LabelNameToken());
        if (label_name.empty()) return "invalid label name for metric " + base::Quote(family_name);
        if (label_name == "__name__") return "label name \"__name__\" is reserved";
        const bool special = (type == model::MetricType::kSummary && label_name == "quantile") ||
                             (type == model::MetricType::kHistogram && label_name == "le");
        if (!special) {
          for (const auto& lp : metric.labels) {
            if (lp.name == label_name) return "duplicate label names for metric " + base::Quote(family_name);
          }
        }
        SkipBlanks();
        if (Cur() != '=') return "expected '=' after label name, found " + QuoteByte(Cur());
        ++i_;
        SkipBlanks();
        if (Cur() != '"') return "expected '\"' at start of label value, found " + QuoteByte(Cur());
        ++i_;
        std::string value;
        while (true) {
          if (AtEnd()) return "label value " + base::Quote(value) + " contains unescaped new-line";
          char c = line_[i_++];
          if (c == '"') break;
          if (c != '\\') {
            value.push_back(c);
            continue;
          }
          if (AtEnd()) return "invalid escape sequence '\\\n'";
          char e = line_[i_++];
          if (e == '"' || e == '\\') {
            value.push_back(e);
          } else if (e == 'n') {
            value.push_back('\n');
          } else {
            return std::string("invalid escape sequence '\\") + e + "'";
          }
        }
        // Needed for more than correctness of the text: the grouping key below relies on byte 0xff
        // never occurring in a value, which valid UTF-8 guarantees.
        if (!IsValidUTF8(value)) return "invalid label value " + base::Quote(value);
        if (type == model::MetricType::kSummary && label_name == "quantile") {
          if (!ParseFloat(value, &quantile))
            return "expected float as value for 'quantile' label, got " + base::Quote(value);
        } else if (type == model::MetricType::kHistogram && label_name == "le") {
          if (!ParseFloat(value, &bucket)) return "expected float as value for 'le' label, got " + base::Quote(value);
        } else {
          // quantile and le stay out of both the labels and the key, because they vary between
          // lines of the same summary or histogram. The value is copied here before the next line
          // moves it away.
          if (grouped) signature_labels[label_name] = value;
          metric.labels.push_back({std::move(label_name), std::move(value)});
        }
        SkipBlanks();
        if (Cur() == ',') {
          ++i_;
          continue;
        }
        if (Cur() == '}') {
          ++i_;
          SkipBlanks();
          break;
        }
        return "unexpected end of label value " + base::Quote(metric.labels.empty() ? "" : metric.labels.back().value);
      }
    }

    auto& family = families_[f];
    model::Metric* target;
    if (grouped) {
      // Builds a key that does not depend on label order, since the map iterates by name. Lines
      // with a="1",b="2" and b="2",a="1" therefore share a metric, and the 0xff separators keep
      // adjacent names and values from running together.
      std::string sig;
      for (const auto& [k, v] : signature_labels) {
        sig += k;
        sig.push_back('\xff');
        sig += v;
        sig.push_back('\xff');
      }
      // Either finds the metric of an earlier line or records the index the new one is about to
      // get. So rpc{quantile="0.5"} 3, rpc_sum 10 and rpc_count 4 all fill a single summary.
      auto [it, inserted] = state_[f].grouped.try_emplace(sig, family.metrics.size());
      if (inserted) family.metrics.push_back(std::move(metric));
      target = &family.metrics[it->second];
    } else {
      // Other types get a new metric for each line, even when the labels repeat.
      family.metrics.push_back(std::move(metric));
      target = &family.metrics.back();
    }

    // The metric has already been added at this point. A bad value or timestamp leaves it
    // incomplete, but Parse returns the error and no families.
    std::string_view token = TokenUntilWhitespace();
    double value;
    if (!ParseFloat(token, &value)) return "expected float as value, got " + base::Quote(token);
    switch (type) {
      case model::MetricType::kCounter:
        target->counter = value;
        break;
      case model::MetricType::kGauge:
        target->gauge = value;
        break;
      case model::MetricType::kUntyped:
        target->untyped = value;
        break;
      case model::MetricType::kSummary:
        // Created only by the first line of the group; doing it again would wipe the sum, count
        // and quantiles gathered so far.
        if (!target->summary) target->summary.emplace();
        if (is_count_) {
          target->summary->sample_count = ToCount(value);
        } else if (is_sum_) {
          target->summary->sample_sum = value;
        } else if (!std::isnan(quantile)) {
          target->summary->quantiles.push_back({quantile, value});
        }
        break;
      case model::MetricType::kHistogram:
        if (!target->histogram) target->histogram.emplace();
        if (is_count_) {
          target->histogram->sample_count = ToCount(value);
        } else if (is_sum_) {
          // Buckets, sum and count may arrive in any order. Buckets are kept in input order, and a
          // line with neither a suffix flag nor an le value stores no number.
          target->histogram->sample_sum = value;
        } else if (!std::isnan(bucket)) {
          target->histogram->buckets.push_back({bucket, ToCount(value)});
        }
        break;
    }
    // The timestamp is optional, but once a blank follows the value an integer must come next. In
    // a grouped metric, the last line that carries a timestamp determines it.
    if (AtEnd()) return {};
    SkipBlanks();
    std::string_view ts_token = TokenUntilWhitespace();
    int64_t ts;
    if (!ParseInt64(ts_token, &ts)) return "expected integer as timestamp, got " + base::Quote(ts_token);
    target->timestamp_ms = ts;
    std::string_view rest = line_.substr(i_);
    if (!rest.empty()) return "spurious string after timestamp: " + base::Quote(rest);
    return {};
  }

  std::string_view line_;
  size_t i_ = 0;
  bool is_count_ = false;
  bool is_sum_ = false;
  // Families are referred to by index rather than by pointer, because this vector reallocates as
  // it grows.
  std::vector<model::MetricFamily> families_;
  std::vector<FamilyState> state_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

base::Result<std::vector<model::MetricFamily>> ParseText(std::string_view text) {
  TextParser parser;
  return parser.Parse(text);
}

}  // namespace metrics
