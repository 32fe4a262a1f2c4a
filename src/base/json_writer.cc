/*
 * Builds JSON text by appending to the caller's string. Two free functions encode strings and
 * doubles, and the writer's methods place them in sequence: keys, values and opening brackets
 * first pass through BeforeValue, which decides on the comma. It goes by a stack with one flag per
 * open container and by a flag that a key leaves for its value.
 */
#include "base/json_writer.h"

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  // First byte not yet copied: plain bytes are only counted over and go out in one piece when an
  // escape interrupts them or the text ends.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool html = escape_html && (b == '<' || b == '>' || b == '&');
      if (b >= 0x20 && b != '"' && b != '\\' && !html) {
        ++i;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\b':
          *out += "\\b";
          break;
        case '\f':
          *out += "\\f";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:
          *out += "\\u00";
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out->append(s.substr(start, i - start));
      *out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (escape_html && (r == 0x2028 || r == 0x2029)) {
      out->append(s.substr(start, i - start));
      *out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

void AppendJsonDouble(std::string* out, double v) {
  if (std::isnan(v)) {
    *out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    *out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  double a = std::fabs(v);
  // Zero is below 1e-6 too, but must come out as 0 and not in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e', -1);
    // e-07 -> e-7, as JavaScript writes exponents.
    size_t n = s.size();
    // For 1e-07 the tail e-07 matches and the zero at n - 2 goes, giving 1e-7; 1e-10 has a 1 there
    // and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    *out += s;
    return;
  }
  *out += FormatFloat(v, 'f', -1);
}

void JsonWriter::BeforeValue() {
  // The key has already written any comma for this member, so its value must add none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  // Pushed only after BeforeValue, which has to see the flag of the enclosing container, not of
  // this new one.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_->push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_->push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key, escape_html_);
  out_->push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  *out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  *out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  *out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  *out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
  return *this;
}

}  // namespace base
