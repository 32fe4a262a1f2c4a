/*
 * Turns strings, doubles and lists into text. Quote walks its input rune by rune and asks
 * IsPrintableRune whether to copy or escape. FormatFloat lets std::to_chars do the rounding, then
 * takes its scientific output apart into digits and an exponent and lays them out again in the
 * requested style. Nothing is shared between calls.
 */
#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

// Whether Quote keeps r as it is, judged without the tables of unassigned
// code points: controls, format characters, separators other than U+0020, private use
// and noncharacters are not printable.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || r == 0x202F || r == 0x205F || r == 0x3000) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Covers the private use planes 15 and 16 up to the end of the code space.
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The longest escape, \U with eight digits, takes 10 characters plus the terminator.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A length of 0 marks undecodable input. Only one byte is escaped before decoding resumes, so
    // a truncated sequence e2 82 comes out as \xe2\x82, and i still advances.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintableRune(r)) {
          // Copies the n source bytes, so the original UTF-8 encoding is kept.
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Digits and decimal exponent: v = 0.d1d2d3... * 10^dp (dp as in Go's decimal).
  // Room for the 309 integer digits of the largest double plus the digits asked for.
  std::vector<char> storage(400 + static_cast<size_t>(std::max(prec, 0)));
  char* buf = storage.data();
  const size_t buf_size = storage.size();
  std::to_chars_result res;
  if (prec < 0) {
    // Without a precision argument, to_chars yields the fewest digits that read back as the same
    // double.
    res = std::to_chars(buf, buf + buf_size, v, std::chars_format::scientific);
  } else {
    int p = prec;
    // For 'g' the precision counts significant digits, but to_chars counts digits after the point,
    // so 3 becomes 2. Both 0 and 1 ask for a single digit.
    if (fmt == 'g') p = prec == 0 ? 0 : prec - 1;
    if (fmt == 'f') {
      res = std::to_chars(buf, buf + buf_size, v, std::chars_format::fixed, prec);
      return std::string(buf, res.ptr);
    }
    res = std::to_chars(buf, buf + buf_size, v, std::chars_format::scientific, p);
  }
  std::string sci(buf, res.ptr);
  bool neg = false;
  size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  // Splits the scientific text: "-1.2e-04" gives neg, mantissa "1.2" and exponent -4, hence digits
  // "12" and dp -3.
  size_t epos = sci.find('e');
  std::string mant = sci.substr(pos, epos - pos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // 'e' with a precision must keep its trailing zeros; the other cases drop them but leave at
  // least one digit, so zero stays "0".
  if (prec < 0 || fmt == 'g') {
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  bool zero = digits == "0";
  int nd = static_cast<int>(digits.size());
  // dp is where the point falls relative to the digits: 123.456 has dp 3, 0.0001 has dp -3.
  int dp = zero ? 1 : exp10 + 1;

  auto fmt_e = [&](int nd_shown) {
    std::string o = neg ? "-" : "";
    o.push_back(digits[0]);
    if (nd_shown > 1) {
      o.push_back('.');
      o.append(digits, 1, nd_shown - 1);
      for (int k = static_cast<int>(digits.size()); k < nd_shown; ++k) o.push_back('0');
    }
    int e = zero ? 0 : dp - 1;
    o.push_back('e');
    o.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    if (e < 10) o.push_back('0');
    o += std::to_string(e);
    return o;
  };
  // Positions outside the digits print as 0. For 0.0001, dp is -3 and frac is 4, so idx runs from
  // -3 to 0 and gives "0001" after the point.
  auto fmt_f = [&](int frac) {
    std::string o = neg ? "-" : "";
    if (dp > 0) {
      for (int k = 0; k < dp; ++k) o.push_back(k < nd ? digits[k] : '0');
    } else {
      o.push_back('0');
    }
    if (frac > 0) {
      o.push_back('.');
      for (int k = 0; k < frac; ++k) {
        int idx = dp + k;
        o.push_back(idx >= 0 && idx < nd ? digits[idx] : '0');
      }
    }
    return o;
  };

  switch (fmt) {
    case 'e':
      return fmt_e(prec < 0 ? nd : prec + 1);
    case 'f':
      // Reached only for shortest output, since 'f' with a precision has already returned.
      return fmt_f(std::max(nd - dp, 0));
    default: {
      // Shortest output switches to exponent form at 6: 123456 has x = 5 and stays plain, 1e6 has
      // x = 6 and becomes "1e+06".
      int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
      if (prec >= 0 && eprec > nd && nd >= dp) eprec = nd;
      int x = dp - 1;
      if (x < -4 || x >= eprec) return fmt_e(nd);
      return fmt_f(std::max(nd - dp, 0));
    }
  }
}

// Items go in verbatim, so one containing a blank reads like two.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace base
