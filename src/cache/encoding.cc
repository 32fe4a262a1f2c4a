/*
 * Turns cached values into bytes and back by way of a Record, a type name with a list of named,
 * typed fields. Encode has the value fill a Record and EncodeRecord writes it: the magic, the type
 * name, the field count, every field's name and kind, then all values in the same order.
 * DecodeRecord reads this back through Reader, whose position moves over the input once, and
 * Decode hands the Record to the value. Both directions must agree on the order and on how each
 * kind is written.
 */
#include "cache/encoding.h"

#include <cstring>

#include <fmt/format.h>

#include "base/format.h"

namespace cache {

namespace {

constexpr std::string_view kMagic = "WMC1";
// Bounds that keep a corrupt entry from asking for absurd allocations.
constexpr uint64_t kMaxFields = 1024;

// Writes 7 bits a byte, lowest first; a set high bit means more follow. 300 becomes 0xAC 0x02, 0 a
// single zero byte, and the largest values take ten bytes.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The length comes first, so the text may hold any bytes, zeros included.
void PutText(std::string* out, std::string_view s) {
  PutVarint(out, s.size());
  out->append(s);
}

// Interleaves the signs so that small negative numbers stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
// For negative v the shift by 63 gives all ones, which flips the doubled value.
uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Reads from a buffer it does not own. pos_ never passes the end, which the length checks below
// depend on.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  base::Error Varint(uint64_t* v) {
    uint64_t result = 0;
    // Ten rounds at most, with shifts 0 to 63. *v is written only when a byte without the high bit
    // ends the number.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return base::New("unexpected end of data");
      auto byte = static_cast<uint8_t>(data_[pos_++]);
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        *v = result;
        return {};
      }
    }
    return base::New("varint overflows 64 bits");
  }

  base::Error Text(std::string* s) {
    uint64_t n = 0;
    if (auto err = Varint(&n)) return err;
    // Compared with what is left rather than as pos_ + n, which could wrap around for a huge
    // length in a corrupt entry.
    if (n > data_.size() - pos_) return base::New("unexpected end of data");
    s->assign(data_.substr(pos_, n));
    pos_ += n;
    return {};
  }

  // Hands out a view into the input, not a copy; on failure the position stays where it was.
  base::Error Bytes(size_t n, std::string_view* out) {
    if (n > data_.size() - pos_) return base::New("unexpected end of data");
    *out = data_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

const char* KindName(Field::Kind k) {
  switch (k) {
    case Field::Kind::kInt:
      return "int";
    case Field::Kind::kFloat:
      return "float";
    case Field::Kind::kBool:
      return "bool";
    case Field::Kind::kBytes:
      return "bytes";
    case Field::Kind::kTime:
      return "time";
  }
  return "unknown";
}

// A byte must pass here before it is cast to Field::Kind. A new kind has to be admitted here and
// handled in KindName, EncodeRecord and DecodeRecord.
bool ValidKind(uint8_t k) { return k >= 1 && k <= 5; }

// The named field when it has the wanted kind; nullptr when absent.
base::Result<const Field*> Lookup(const Record& r, std::string_view name, Field::Kind want) {
  const Field* f = r.Find(name);
  // An absent field is a success holding a null pointer; only a field of the wrong kind is an
  // error.
  if (!f) return static_cast<const Field*>(nullptr);
  if (f->kind != want) {
    return base::New(fmt::format("field {} of {} is {}, want {}", base::Quote(name), base::Quote(r.type),
                                 KindName(f->kind), KindName(want)));
  }
  return f;
}

// The named field's value, read by get, when the field is there with the
// wanted kind; false when it is absent.
template <typename T, typename Get>
base::Result<bool> GetField(const Record& r, std::string_view name, Field::Kind want, T* out, Get get) {
  auto f = Lookup(r, name, want);
  if (!f) return f.Error();
  // *out is left untouched when the field is absent or of another kind, so a default set by the
  // caller survives.
  if (!*f) return false;
  *out = get(**f);
  return true;
}

// Appends a field of that name and kind; the caller sets its value.
Field& AddField(std::vector<Field>* fields, std::string name, Field::Kind kind) {
  // The reference holds only until the next field is added, since the vector may then move its
  // elements.
  Field& f = fields->emplace_back();
  f.name = std::move(name);
  f.kind = kind;
  return f;
}

}  // namespace

void Record::AddInt(std::string name, int64_t v) { AddField(&fields, std::move(name), Field::Kind::kInt).i = v; }

void Record::AddFloat(std::string name, double v) { AddField(&fields, std::move(name), Field::Kind::kFloat).f = v; }

void Record::AddBool(std::string name, bool v) { AddField(&fields, std::move(name), Field::Kind::kBool).b = v; }

void Record::AddBytes(std::string name, std::string v) {
  AddField(&fields, std::move(name), Field::Kind::kBytes).bytes = std::move(v);
}

void Record::AddTime(std::string name, base::TimePoint v) {
  // Times share the member i with integers, as nanoseconds since the clock's epoch; the kind tells
  // them apart.
  AddField(&fields, std::move(name), Field::Kind::kTime).i =
      std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
}

// Returns the first match, so a later field of the same name is not found. The pointer goes into
// fields and is lost when that vector grows.
const Field* Record::Find(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Result<bool> Record::GetInt(std::string_view name, int64_t* out) const {
  return GetField(*this, name, Field::Kind::kInt, out, [](const Field& f) { return f.i; });
}

base::Result<bool> Record::GetFloat(std::string_view name, double* out) const {
  return GetField(*this, name, Field::Kind::kFloat, out, [](const Field& f) { return f.f; });
}

base::Result<bool> Record::GetBool(std::string_view name, bool* out) const {
  return GetField(*this, name, Field::Kind::kBool, out, [](const Field& f) { return f.b; });
}

base::Result<bool> Record::GetBytes(std::string_view name, std::string* out) const {
  return GetField(*this, name, Field::Kind::kBytes, out, [](const Field& f) -> const std::string& { return f.bytes; });
}

base::Result<bool> Record::GetTime(std::string_view name, base::TimePoint* out) const {
  return GetField(*this, name, Field::Kind::kTime, out, [](const Field& f) {
    return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(f.i)));
  });
}

// A record of type t with one int field n = 1 gives WMC1, then 1 t, then the count 1, then 1 n and
// the kind byte, and last the value 2, the zigzag form of 1: 11 bytes.
std::string EncodeRecord(const Record& r) {
  std::string out(kMagic);
  PutText(&out, r.type);
  PutVarint(&out, r.fields.size());
  for (const auto& f : r.fields) {
    PutText(&out, f.name);
    out.push_back(static_cast<char>(f.kind));
  }
  for (const auto& f : r.fields) {
    switch (f.kind) {
      case Field::Kind::kInt:
      case Field::Kind::kTime:
        PutVarint(&out, ZigZag(f.i));
        break;
      case Field::Kind::kFloat: {
        uint64_t bits;
        std::memcpy(&bits, &f.f, sizeof bits);
        // Shifting writes the lowest byte first on every host, whatever its own byte order.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        break;
      }
      case Field::Kind::kBool:
        out.push_back(f.b ? 1 : 0);
        break;
      case Field::Kind::kBytes:
        PutText(&out, f.bytes);
        break;
    }
  }
  return out;
}

base::Result<Record> DecodeRecord(std::string_view data) {
  // On input shorter than the magic, substr returns what there is and the comparison fails, so the
  // substr on the next line cannot go out of range.
  if (data.substr(0, kMagic.size()) != kMagic) return base::New("not a cache record (bad magic)");
  Reader in(data.substr(kMagic.size()));
  Record r;
  if (auto err = in.Text(&r.type)) return base::Wrap("reading type name", err);
  uint64_t n = 0;
  if (auto err = in.Varint(&n)) return base::Wrap("reading field count", err);
  // Checked before resize allocates: 1024 fields pass, 1025 are refused.
  if (n > kMaxFields) return base::New(fmt::format("too many fields: {}", n));
  r.fields.resize(n);
  for (auto& f : r.fields) {
    if (auto err = in.Text(&f.name)) return base::Wrap("reading field name", err);
    std::string_view kind;
    if (auto err = in.Bytes(1, &kind)) return base::Wrap("reading field kind", err);
    auto k = static_cast<uint8_t>(kind[0]);
    if (!ValidKind(k)) return base::New(fmt::format("field {}: unknown kind {}", base::Quote(f.name), k));
    f.kind = static_cast<Field::Kind>(k);
  }
  // The values carry no kind of their own; the kinds read in the loop above decide how many bytes
  // each takes.
  for (auto& f : r.fields) {
    base::Error err;
    switch (f.kind) {
      case Field::Kind::kInt:
      case Field::Kind::kTime: {
        uint64_t v = 0;
        err = in.Varint(&v);
        f.i = UnZigZag(v);
        break;
      }
      case Field::Kind::kFloat: {
        std::string_view b;
        err = in.Bytes(8, &b);
        if (!err) {
          uint64_t bits = 0;
          // The cast to uint8_t comes first because char may be signed: a byte of 0x80 would
          // otherwise widen with all its upper bits set.
          for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
          std::memcpy(&f.f, &bits, sizeof bits);
        }
        break;
      }
      case Field::Kind::kBool: {
        std::string_view b;
        err = in.Bytes(1, &b);
        if (!err) f.b = b[0] != 0;
        break;
      }
      case Field::Kind::kBytes:
        err = in.Text(&f.bytes);
        break;
    }
    // One check for every kind, so that the error names the field.
    if (err) return base::Wrap(fmt::format("reading field {}", base::Quote(f.name)), err);
  }
  // Bytes left over mean the entry is not what EncodeRecord wrote, so it is refused as a whole.
  if (!in.AtEnd()) return base::New("trailing data after record");
  return r;
}

base::Result<std::string> Encode(const Value& v) {
  Record r;
  if (auto err = v.ToRecord(&r)) return base::Wrap("failed to encode value", err);
  return EncodeRecord(r);
}

// dst sees nothing until the whole record has been read. The type name is not compared here;
// FromRecord receives it with the fields.
base::Error Decode(std::string_view data, Value* dst) {
  auto r = DecodeRecord(data);
  if (!r) return base::Wrap("failed to decode value", r.Error());
  if (auto err = dst->FromRecord(*r)) return base::Wrap("failed to decode value", err);
  return {};
}

}  // namespace cache
