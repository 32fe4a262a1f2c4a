/*
 * Writes and reads key=value lines. On the way out a key is checked and a value is copied bare or
 * quoted, both decided by one scan that skips plain ASCII a word at a time. On the way in the
 * decoder cuts the text into lines with ScanRecord and each line into pairs with ScanKeyval,
 * undoing the quotes. The first fault is kept in err_ and stops both scans for good, so a caller
 * loops until they return false and then asks for the error. The loggers at the end take whole
 * records.
 */
#include "base/logfmt.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace base {
namespace {

// Index of the first byte of s at or after i that is below kBelow, equal to
// kA or kB, or not ASCII; s.size() if none. Eight bytes at a time: most
// texts are plain ASCII.
template <unsigned char kBelow, char kA, char kB>
size_t PlainAsciiRun(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when some byte of v is zero: 0x00 - 0x01 borrows and sets the high bit, while ~v rules
  // out bytes that had it already. XOR with a repeated character turns each match into such a zero
  // byte.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // A copy, since s.data() + i need not be aligned for a 64-bit load. Byte order does not
    // matter: the tests only ask whether the word holds a hit.
    std::memcpy(&w, s.data() + i, 8);
    // With no high bit set, (w - kBelow per byte) borrows into a byte's
    // high bit exactly where that byte is below kBelow.
    if ((w & kHigh) != 0 || ((w - kBelow * kOnes) & ~w & kHigh) != 0 ||
        has_zero(w ^ (static_cast<unsigned char>(kA) * kOnes)) != 0 ||
        has_zero(w ^ (static_cast<unsigned char>(kB) * kOnes)) != 0) {
      // Leaves i at the start of the word with the hit; the byte loop below finds its exact place
      // and also handles the last one to seven bytes.
      break;
    }
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < kBelow || c == kA || c == kB || c >= 0x80) break;
  }
  return i;
}

// True when s holds a blank, a control character, '=', '"', an invalid
// UTF-8 sequence or U+FFFD (which stands for one).
bool NeedsQuoting(std::string_view s) {
  for (size_t i = PlainAsciiRun<0x21, '=', '"'>(s, 0); i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0 || r == 0xFFFD) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;
  for (size_t i = PlainAsciiRun<0x20, '\\', '"'>(s, 0); i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        // Reached for plain ASCII after a multibyte character, where the fast scan can take over
        // again.
        i = PlainAsciiRun<0x20, '\\', '"'>(s, i + 1);
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out->push_back('\\');
          out->push_back(static_cast<char>(b));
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
    if (n == 0 || r == 0xFFFD) {
      out->append(s.substr(start, i - start));
      *out += "\\ufffd";
      // An invalid sequence is passed one byte at a time, but a genuine U+FFFD is skipped at its
      // full width of three bytes, so that it gives one escape and not three.
      i += n == 0 ? 1 : n;
      start = i;
      continue;
    }
    i += n;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

// Four hex digits after "\u" at s[i], or -1.
int GetU4(std::string_view s, size_t i) {
  // The length is tested first, so a call at or near the end of s, as when looking for a second
  // surrogate, gives -1 without reading past it.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    // For 00e9 r goes 0, 0, 14, 233.
    r = r * 16 + d;
  }
  return r;
}

// Undoes JSON string escapes of the text between the quotes; false when the
// text holds an unknown escape, a bare quote or a control character.
bool Unquote(std::string_view s, std::string* out) {
  out->clear();
  for (size_t r = 0; r < s.size();) {
    auto c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      if (r + 1 >= s.size()) return false;
      char e = s[r + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case '\'':
          out->push_back(e);
          r += 2;
          break;
        case 'b':
          out->push_back('\b');
          r += 2;
          break;
        case 'f':
          out->push_back('\f');
          r += 2;
          break;
        case 'n':
          out->push_back('\n');
          r += 2;
          break;
        case 'r':
          out->push_back('\r');
          r += 2;
          break;
        case 't':
          out->push_back('\t');
          r += 2;
          break;
        case 'u': {
          int rr = GetU4(s, r);
          if (rr < 0) return false;
          r += 6;
          char32_t rune = static_cast<char32_t>(rr);
          if (rr >= 0xD800 && rr < 0xE000) {
            int rr1 = GetU4(s, r);
            if (rr < 0xDC00 && rr1 >= 0xDC00 && rr1 < 0xE000) {
              rune = 0x10000 + ((static_cast<char32_t>(rr) - 0xD800) << 10) + (static_cast<char32_t>(rr1) - 0xDC00);
              r += 6;
            } else {
              rune = 0xFFFD;
            }
          }
          AppendRune(out, rune);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (c == '"' || c < ' ') return false;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++r;
      continue;
    }
    char32_t rune;
    size_t n = DecodeRune(s, r, &rune);
    if (n == 0) {
      AppendRune(out, kRuneError);
      ++r;
    } else {
      out->append(s.substr(r, n));
      r += n;
    }
  }
  return true;
}

// A key has no quoted form, so whatever would force quotes on a value makes a key invalid.
bool ValidKey(std::string_view key) { return !key.empty() && !NeedsQuoting(key); }

// Whether the bytes contain an invalid UTF-8 sequence or U+FFFD.
bool HasBadRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0 || r == 0xFFFD) return true;
    i += n;
  }
  return false;
}

}  // namespace

const Error& ErrLogfmtInvalidKey() {
  static const Error kErr = New("invalid key");
  return kErr;
}

void AppendLogfmtValue(std::string* out, std::string_view value, bool quote_null) {
  if (quote_null && value == "null") {
    out->append("\"null\"");
  } else if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out->append(value);
  }
}

Error AppendLogfmtPair(std::string* out, std::string_view key, std::string_view value, bool quote_null) {
  // Checked before the output is touched, which is what keeps it unchanged on error.
  if (!ValidKey(key)) return ErrLogfmtInvalidKey();
  // Room for the plain form in one step; quoting grows it further.
  out->reserve(out->size() + key.size() + value.size() + 2);
  if (!out->empty()) out->push_back(' ');
  out->append(key);
  out->push_back('=');
  AppendLogfmtValue(out, value, quote_null);
  return Error();
}

Result<std::string> EncodeLogfmt(const KeyValues& kvs) {
  std::string out;
  for (const auto& [k, v] : kvs) {
    if (Error err = AppendLogfmtPair(&out, k, v)) return err;
  }
  return out;
}

bool LogfmtDecoder::ScanRecord() {
  if (err_) return false;
  // A final newline starts no further record: "a=1\n" is one line, while "\n" is one empty line.
  if (next_ >= data_.size()) return false;
  size_t nl = data_.find('\n', next_);
  size_t end = nl == std::string_view::npos ? data_.size() : nl;
  // Counted with a trailing '\r' but without the newline. With a limit of 65536 the longest line
  // that passes has 65535 bytes.
  if (end - next_ >= max_line_) {
    err_ = New("bufio.Scanner: token too long");
    return false;
  }
  line_ = data_.substr(next_, end - next_);
  if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
  next_ = nl == std::string_view::npos ? data_.size() : nl + 1;
  ++line_num_;
  pos_ = 0;
  return true;
}

void LogfmtDecoder::SyntaxError(const std::string& msg) {
  char buf[96];
  // pos_ counts from 0 and the message from 1, so callers must set pos_ to the place to report
  // before they get here. The message is joined on outside buf and so is not cut to its size.
  std::snprintf(buf, sizeof buf, "logfmt syntax error at pos %zu on line %zu: ", pos_ + 1, line_num_);
  err_ = New(buf + msg);
}

void LogfmtDecoder::UnexpectedByte(char c) {
  // As Go's %q prints a byte: a quoted character literal.
  std::string lit = "'";
  auto b = static_cast<unsigned char>(c);
  switch (b) {
    case '\'':
      lit += "\\'";
      break;
    case '\\':
      lit += "\\\\";
      break;
    default:
      if (b >= 0x20 && b < 0x7F) {
        lit.push_back(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        lit += hex;
      }
  }
  lit += "'";
  SyntaxError("unexpected " + lit);
}

bool LogfmtDecoder::ScanKeyval() {
  key_.clear();
  value_.clear();
  if (err_) return false;
  const std::string_view line = line_;
  auto at = [&](size_t i) { return static_cast<unsigned char>(line[i]); };

  // Skip blanks and control characters before the key.
  while (pos_ < line.size() && at(pos_) <= ' ') ++pos_;
  if (pos_ >= line.size()) return false;

  // Key.
  size_t start = pos_;
  bool multibyte = false;
  // Ends the key at pos_, whether '=', a blank or the end of the line stopped it. The check for
  // bad UTF-8 runs only if a byte of 0x80 or more was seen.
  auto take_key = [&]() -> bool {
    if (pos_ > start) {
      std::string_view k = line.substr(start, pos_ - start);
      if (multibyte && HasBadRune(k)) {
        SyntaxError("invalid key");
        return false;
      }
      key_.assign(k);
    }
    return true;
  };
  for (; pos_ < line.size(); ++pos_) {
    unsigned char c = at(pos_);
    if (c == '=') {
      if (!take_key()) return false;
      if (key_.empty()) {
        UnexpectedByte(static_cast<char>(c));
        return false;
      }
      goto equal;
    }
    if (c == '"') {
      UnexpectedByte(static_cast<char>(c));
      return false;
    }
    // A key without '=' is a pair with an empty value. pos_ stays on the blank, which the next
    // call skips.
    if (c <= ' ') return take_key();
    if (c >= 0x80) multibyte = true;
  }
  return take_key();

equal:
  ++pos_;
  if (pos_ >= line.size()) return true;
  if (at(pos_) <= ' ') return true;
  if (at(pos_) == '"') {
    // Quoted value.
    bool has_esc = false, esc = false;
    start = pos_;
    for (size_t i = pos_ + 1; i < line.size(); ++i) {
      unsigned char c = at(i);
      // The byte after a backslash is passed over whatever it is, so \" does not close the value,
      // while in \\" the second backslash uses up the flag and the quote does close it.
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        has_esc = esc = true;
      } else if (c == '"') {
        // Moved past the closing quote before unquoting, so a bad escape is reported there: a="\x"
        // has its last quote at index 5 and gives pos 7.
        pos_ = i + 1;
        std::string_view inner = line.substr(start + 1, i - start - 1);
        if (has_esc) {
          if (!Unquote(inner, &value_)) {
            value_.clear();
            SyntaxError("invalid quoted value");
            return false;
          }
        } else {
          value_.assign(inner);
        }
        return true;
      }
    }
    pos_ = line.size();
    SyntaxError("unterminated quoted value");
    return false;
  }
  // Bare value.
  start = pos_;
  for (; pos_ < line.size(); ++pos_) {
    unsigned char c = at(pos_);
    if (c == '=' || c == '"') {
      UnexpectedByte(static_cast<char>(c));
      return false;
    }
    if (c <= ' ') break;
  }
  value_.assign(line.substr(start, pos_ - start));
  return true;
}

Error DecodeLogfmt(std::string_view text, std::vector<KeyValues>* records, size_t max_line) {
  LogfmtDecoder d(text, max_line);
  while (d.ScanRecord()) {
    // Added before any pair is read, so a blank line still yields an empty record.
    records->emplace_back();
    while (d.ScanKeyval()) records->back().emplace_back(d.Key(), d.Value());
  }
  return d.Err();
}

Error LogfmtLogger::Log(const KeyValues& kvs) {
  // Written straight into the output; a record that fails is taken back.
  const size_t start = out_->size();
  // Empty before the first pair only. AppendLogfmtPair would not do here: it puts a blank before
  // the key whenever the output holds text, and here that may be earlier lines.
  std::string_view sep;
  for (const auto& [k, v] : kvs) {
    if (!ValidKey(k)) {
      out_->resize(start);
      return ErrLogfmtInvalidKey();
    }
    out_->append(sep);
    sep = " ";
    out_->append(k);
    out_->push_back('=');
    AppendLogfmtValue(out_, v, true);
  }
  out_->push_back('\n');
  return Error();
}

Error CaptureKvLogger::Log(const KeyValues& kvs) {
  std::lock_guard<std::mutex> l(mu_);
  records_.push_back(kvs);
  return Error();
}

std::vector<KeyValues> CaptureKvLogger::Records() const {
  // The copy is made while the lock is held, so the caller can read it while other threads go on
  // logging.
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

}  // namespace base
