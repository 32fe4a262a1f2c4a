// logfmt: records of key=value pairs, one record per line, as probers write
// them into a check's log stream.
//
// Encoding: keys must be non-empty and free of blanks, control characters,
// '=', '"' and invalid UTF-8. A value is written bare unless it holds a
// blank, a control character, '=', '"' or invalid UTF-8; then it is quoted
// with JSON-style backslash escapes (invalid bytes become \ufffd). An empty
// value is written as nothing after the '='.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using KeyValue = std::pair<std::string, std::string>;
using KeyValues = std::vector<KeyValue>;

// "invalid key": the sentinel for keys that logfmt cannot carry.
const Error& ErrLogfmtInvalidKey();

// Appends one pair, preceded by a blank when *out is not empty. With
// quote_null a value that reads null is written "null" so that it decodes
// as the text, not as a missing value. Nothing is appended on error.
Error AppendLogfmtPair(std::string* out, std::string_view key, std::string_view value, bool quote_null = true);
// Appends the value alone, quoted when needed.
void AppendLogfmtValue(std::string* out, std::string_view value, bool quote_null = true);
// The pairs of one record joined by blanks, without the newline.
Result<std::string> EncodeLogfmt(const KeyValues& kvs);

// Reads records line by line. A line (without its newline) must be shorter
// than max_line bytes. Typical use:
//   LogfmtDecoder d(text);
//   while (d.ScanRecord()) while (d.ScanKeyval()) use(d.key(), d.value());
//   if (d.err()) ...
class LogfmtDecoder {
 public:
  static constexpr size_t kDefaultMaxLine = 64 * 1024;
  explicit LogfmtDecoder(std::string_view data, size_t max_line = kDefaultMaxLine) : data_(data), max_line_(max_line) {}

  // Moves to the next line; false at the end of the input or on an error.
  bool ScanRecord();
  // Moves to the next pair of the current line; false at its end or on a
  // syntax error.
  bool ScanKeyval();
  const std::string& Key() const { return key_; }
  // The value; empty for a key without '=' or with nothing after it.
  const std::string& Value() const { return value_; }
  // Set once reading stopped on a fault: a syntax error ("logfmt syntax
  // error at pos P on line L: MSG") or a line that is too long
  // ("bufio.Scanner: token too long").
  const Error& Err() const { return err_; }

 private:
  void SyntaxError(const std::string& msg);
  void UnexpectedByte(char c);

  std::string_view data_;
  size_t max_line_;
  size_t next_ = 0;  // start of the next line in data_
  std::string_view line_;
  size_t pos_ = 0;
  size_t line_num_ = 0;
  std::string key_;
  std::string value_;
  Error err_;
};

// Every record of text. On a fault the records read so far (including the
// pairs of the faulty record before the fault) are kept in *records and the
// fault is returned.
Error DecodeLogfmt(std::string_view text, std::vector<KeyValues>* records,
                   size_t max_line = LogfmtDecoder::kDefaultMaxLine);

// The key/value logger that probers write their records through: one call,
// one record. Values are already texts.
class KvLogger {
 public:
  virtual ~KvLogger() = default;
  virtual Error Log(const KeyValues& kvs) = 0;
};

// Writes each record as one logfmt line into a string (not owned). A record
// that cannot be encoded is not written and its error is returned. Not safe
// for concurrent use.
class LogfmtLogger : public KvLogger {
 public:
  explicit LogfmtLogger(std::string* out) : out_(out) {}
  Error Log(const KeyValues& kvs) override;

 private:
  std::string* out_;
};

// Drops every record.
class DiscardKvLogger : public KvLogger {
 public:
  Error Log(const KeyValues&) override { return Error(); }
};

// Keeps every record as it was given; for tests and collectors. Safe for
// concurrent use.
class CaptureKvLogger : public KvLogger {
 public:
  Error Log(const KeyValues& kvs) override;
  std::vector<KeyValues> Records() const;

 private:
  mutable std::mutex mu_;
  std::vector<KeyValues> records_;
};

}  // namespace base
