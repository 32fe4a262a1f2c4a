// The form in which cached values are stored: a self-describing record that
// carries its type description (type name, field names and field types)
// ahead of its data, so a reader matches fields by name and agents sharing a
// memcached server can read each other's entries.
//
// Layout (all integers are unsigned LEB128 varints unless noted):
//   "WMC1"  type-name  field-count  { name kind }...  { value }...
// where a text is its length and bytes, kind is one byte (see Field::Kind),
// and a value is a zig-zag varint (kInt, kTime in Unix nanoseconds), eight
// little-endian bytes of an IEEE double (kFloat), one byte (kBool) or a text
// (kBytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace cache {

struct Field {
  enum class Kind : uint8_t { kInt = 1, kFloat = 2, kBool = 3, kBytes = 4, kTime = 5 };

  std::string name;
  Kind kind = Kind::kInt;
  int64_t i = 0;  // kInt, kTime (nanoseconds since the Unix epoch)
  double f = 0;
  bool b = false;
  std::string bytes;
};

// One value's type name and fields, in order.
struct Record {
  std::string type;
  std::vector<Field> fields;

  void AddInt(std::string name, int64_t v);
  void AddFloat(std::string name, double v);
  void AddBool(std::string name, bool v);
  void AddBytes(std::string name, std::string v);
  void AddTime(std::string name, base::TimePoint v);

  // The field of that name, or nullptr.
  const Field* Find(std::string_view name) const;
  // The named field's value; false when it is absent. A field of another
  // kind is an error naming the field.
  base::Result<bool> GetInt(std::string_view name, int64_t* out) const;
  base::Result<bool> GetFloat(std::string_view name, double* out) const;
  base::Result<bool> GetBool(std::string_view name, bool* out) const;
  base::Result<bool> GetBytes(std::string_view name, std::string* out) const;
  base::Result<bool> GetTime(std::string_view name, base::TimePoint* out) const;
};

// What the caches store: anything that turns itself into a Record and reads
// itself back from one, matching fields by name (a field the record lacks
// is left as it is).
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error ToRecord(Record* out) const = 0;
  virtual base::Error FromRecord(const Record& in) = 0;
};

std::string EncodeRecord(const Record& r);
base::Result<Record> DecodeRecord(std::string_view data);

// Value -> bytes and back; failures read "failed to encode value: ..." and
// "failed to decode value: ...".
base::Result<std::string> Encode(const Value& v);
base::Error Decode(std::string_view data, Value* dst);

}  // namespace cache
