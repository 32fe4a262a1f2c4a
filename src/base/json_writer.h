// An ordered JSON writer: members come out in the order they are written,
// int64 values stay exact, and strings are escaped the way the agent's log
// lines and JSON forms expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Appends s as a JSON string (quotes included). Escapes '"', '\\' and
// control characters (\b \f \n \r \t short, the rest \u00XX); invalid UTF-8
// becomes \ufffd. With escape_html, '<', '>', '&', U+2028 and U+2029 are
// written as \u escapes too.
void AppendJsonString(std::string* out, std::string_view s, bool escape_html = false);

// Appends v as a JSON number: the shortest decimal that reads back exactly,
// in exponent form below 1e-6 and from 1e21 on (as JavaScript prints
// numbers). NaN and infinities are not JSON numbers; they are written as the
// strings "NaN", "+Inf" and "-Inf".
void AppendJsonDouble(std::string* out, double v);

// Streams one JSON value into a string. Commas and colons are inserted as
// needed; the caller keeps Begin/End calls balanced.
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out, bool escape_html = false) : out_(out), escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next value is the member of this name.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON, spliced in unchanged.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for one member.
  JsonWriter& Member(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Member(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Member(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Member(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Member(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Member(std::string_view key, bool v) { return Key(key).Bool(v); }

  std::string* Out() const { return out_; }

 private:
  void BeforeValue();

  std::string* out_;
  bool escape_html_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace base
