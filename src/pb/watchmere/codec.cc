#include "pb/watchmere/codec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/repeated_field.h>
#include <google/protobuf/unknown_field_set.h>

#include "pb/watchmere/options.pb.h"

// The aggregate repeated-field accessors are deprecated in favour of
// RepeatedFieldRef, whose per-element virtual calls cost several times more.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

static_assert(std::endian::native == std::endian::little, "fixed-width fields are copied as little-endian");

namespace watchmere {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;
using google::protobuf::RepeatedField;
using google::protobuf::RepeatedPtrField;

enum class Kind : uint8_t {
  kInt64, kUInt64, kInt32, kUInt32, kSInt32, kSInt64, kBool, kEnum,  // varint
  kFixed64, kSFixed64, kDouble,                                        // 64-bit
  kFixed32, kSFixed32, kFloat,                                         // 32-bit
  kString, kBytes, kMessage,                                           // length-delimited
};

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireBytes = 2;
constexpr int kWireEndGroup = 4;
constexpr int kWireFixed32 = 5;

// Sub-message decoding recurses; only a recursive schema can nest deeper
// than its own shape, and this keeps such input from exhausting the stack.
constexpr int kMaxDepth = 100;

struct MessagePlan;

struct FieldPlan {
  const FieldDescriptor* fd = nullptr;
  const MessagePlan* sub = nullptr;  // message fields
  Kind kind = Kind::kInt64;
  uint8_t wire_type = 0;         // of one element
  bool repeated = false;
  bool packed = false;           // repeated scalar, written as one packed run
  bool has_presence = false;     // member of a real oneof: written whenever set, zero too
  bool always_present = false;   // singular sub-message written even when absent
  bool per_element = false;      // containers reached one element at a time (enums, maps, cords)
  uint8_t key_len = 0;
  uint8_t key[5] = {};
  std::string code_name;         // for the wrong-wire-type error
};

struct MessagePlan {
  const Descriptor* desc = nullptr;
  std::vector<FieldPlan> fields;  // ascending field number
  std::vector<uint16_t> dense;    // field number -> index + 1, for small numbers

  const FieldPlan* Find(int32_t number) const {
    if (static_cast<uint32_t>(number) < dense.size()) {
      uint16_t i = dense[number];
      return i ? &fields[i - 1] : nullptr;
    }
    auto it = std::lower_bound(fields.begin(), fields.end(), number,
                               [](const FieldPlan& f, int32_t n) { return f.fd->number() < n; });
    return it != fields.end() && it->fd->number() == number ? &*it : nullptr;
  }
};

// "label_mode" -> "LabelMode": first letter and every letter after an
// underscore raised, underscores dropped.
std::string CodeName(const std::string& schema_name) {
  std::string out;
  bool raise = true;
  for (char c : schema_name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out.push_back(raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    raise = false;
  }
  return out;
}

bool AlwaysPresent(const FieldDescriptor* fd) {
  const FieldOptions& options = fd->options();
  if (options.HasExtension(always_present)) return options.GetExtension(always_present);
  // Descriptors built in a pool that did not know the option keep it unparsed.
  const auto& unknown = options.GetReflection()->GetUnknownFields(options);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& u = unknown.field(i);
    if (u.number() == always_present.number() && u.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      return u.varint() != 0;
    }
  }
  return false;
}

bool KindOf(FieldDescriptor::Type type, Kind* kind, uint8_t* wire_type) {
  switch (type) {
    case FieldDescriptor::TYPE_INT64: *kind = Kind::kInt64; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_UINT64: *kind = Kind::kUInt64; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_INT32: *kind = Kind::kInt32; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_UINT32: *kind = Kind::kUInt32; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_SINT32: *kind = Kind::kSInt32; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_SINT64: *kind = Kind::kSInt64; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_BOOL: *kind = Kind::kBool; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_ENUM: *kind = Kind::kEnum; *wire_type = kWireVarint; return true;
    case FieldDescriptor::TYPE_FIXED64: *kind = Kind::kFixed64; *wire_type = kWireFixed64; return true;
    case FieldDescriptor::TYPE_SFIXED64: *kind = Kind::kSFixed64; *wire_type = kWireFixed64; return true;
    case FieldDescriptor::TYPE_DOUBLE: *kind = Kind::kDouble; *wire_type = kWireFixed64; return true;
    case FieldDescriptor::TYPE_FIXED32: *kind = Kind::kFixed32; *wire_type = kWireFixed32; return true;
    case FieldDescriptor::TYPE_SFIXED32: *kind = Kind::kSFixed32; *wire_type = kWireFixed32; return true;
    case FieldDescriptor::TYPE_FLOAT: *kind = Kind::kFloat; *wire_type = kWireFixed32; return true;
    case FieldDescriptor::TYPE_STRING: *kind = Kind::kString; *wire_type = kWireBytes; return true;
    case FieldDescriptor::TYPE_BYTES: *kind = Kind::kBytes; *wire_type = kWireBytes; return true;
    case FieldDescriptor::TYPE_MESSAGE: *kind = Kind::kMessage; *wire_type = kWireBytes; return true;
    default: return false;  // groups have no place in proto3; their fields decode as unknown
  }
}

// Plans live for the process: descriptors of generated classes never die.
class PlanCache {
 public:
  const MessagePlan* Get(const Descriptor* desc) {
    thread_local const Descriptor* last_desc = nullptr;
    thread_local const MessagePlan* last_plan = nullptr;
    if (desc == last_desc) return last_plan;
    const MessagePlan* plan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      plan = BuildLocked(desc);
    }
    last_desc = desc;
    last_plan = plan;
    return plan;
  }

 private:
  MessagePlan* BuildLocked(const Descriptor* desc) {
    auto it = plans_.find(desc);
    if (it != plans_.end()) return it->second.get();
    MessagePlan* plan = plans_.emplace(desc, std::make_unique<MessagePlan>()).first->second.get();
    plan->desc = desc;
    for (int i = 0; i < desc->field_count(); ++i) {
      const FieldDescriptor* fd = desc->field(i);
      FieldPlan f;
      if (!KindOf(fd->type(), &f.kind, &f.wire_type)) continue;
      f.fd = fd;
      f.repeated = fd->is_repeated();
      bool scalar = f.wire_type != kWireBytes;
      f.packed = f.repeated && scalar;
      f.has_presence = !f.repeated && fd->real_containing_oneof() != nullptr;
      f.always_present = !f.repeated && f.kind == Kind::kMessage && AlwaysPresent(fd);
      f.per_element = f.repeated && (f.kind == Kind::kEnum || fd->is_map() ||
                                     (f.wire_type == kWireBytes && f.kind != Kind::kMessage &&
                                      fd->options().ctype() != FieldOptions::STRING));
      uint64_t key = (static_cast<uint64_t>(fd->number()) << 3) | (f.packed ? kWireBytes : f.wire_type);
      while (key >= 0x80) {
        f.key[f.key_len++] = static_cast<uint8_t>(key) | 0x80;
        key >>= 7;
      }
      f.key[f.key_len++] = static_cast<uint8_t>(key);
      f.code_name = CodeName(fd->name());
      plan->fields.push_back(std::move(f));
    }
    std::sort(plan->fields.begin(), plan->fields.end(),
              [](const FieldPlan& a, const FieldPlan& b) { return a.fd->number() < b.fd->number(); });
    if (!plan->fields.empty()) {
      int max_number = plan->fields.back().fd->number();
      if (max_number < 4096) {
        plan->dense.assign(max_number + 1, 0);
        for (size_t i = 0; i < plan->fields.size(); ++i) {
          plan->dense[plan->fields[i].fd->number()] = static_cast<uint16_t>(i + 1);
        }
      }
    }
    for (FieldPlan& f : plan->fields) {
      if (f.kind == Kind::kMessage) f.sub = BuildLocked(f.fd->message_type());
    }
    return plan;
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

const MessagePlan& PlanFor(const Descriptor* desc) {
  static PlanCache* cache = new PlanCache;  // never destroyed: plans outlive static destructors
  return *cache->Get(desc);
}

// ---------------------------------------------------------------------------
// Encoding

inline size_t VarintLen(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

inline uint64_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline uint64_t ZigZag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// Writers work backwards: p is the start of what is already written.
inline uint8_t* PutVarintBack(uint8_t* p, uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<uint8_t>(v);
    return p;
  }
  p -= VarintLen(v);
  uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *q = static_cast<uint8_t>(v);
  return p;
}

inline uint8_t* PutKeyBack(uint8_t* p, const FieldPlan& f) {
  if (f.key_len == 1) {
    *--p = f.key[0];
    return p;
  }
  p -= f.key_len;
  std::memcpy(p, f.key, f.key_len);
  return p;
}

inline uint8_t* PutBytesBack(uint8_t* p, const void* data, size_t n) {
  p -= n;
  if (n) std::memcpy(p, data, n);
  return p;
}

template <typename T>
inline uint8_t* PutFixedBack(uint8_t* p, T v) {
  p -= sizeof(T);
  std::memcpy(p, &v, sizeof(T));
  return p;
}

// The varint payload of one scalar element.
template <Kind K, typename T>
inline uint64_t VarintOf(T v) {
  if constexpr (K == Kind::kSInt32) return ZigZag32(static_cast<int32_t>(v));
  else if constexpr (K == Kind::kSInt64) return ZigZag64(static_cast<int64_t>(v));
  else if constexpr (K == Kind::kBool) return v ? 1 : 0;
  else if constexpr (std::is_signed_v<T>) return static_cast<uint64_t>(static_cast<int64_t>(v));
  else return static_cast<uint64_t>(v);
}

size_t MessageSize(const MessagePlan& plan, const Message& m);
uint8_t* WriteMessage(const MessagePlan& plan, const Message& m, uint8_t* p);

// Zero values are left out unless the field tracks presence (oneofs).
#define WM_SCALAR_PRESENT(getter)                                  \
  auto v = r->getter(m, f.fd);                                     \
  if (f.has_presence ? !r->HasField(m, f.fd) : v == 0) return 0;

template <Kind K, typename T>
size_t PackedVarintSize(const RepeatedField<T>& list) {
  size_t n = 0;
  for (T v : list) n += VarintLen(VarintOf<K>(v));
  return n;
}

template <Kind K, typename T>
uint8_t* WritePackedVarint(const RepeatedField<T>& list, uint8_t* p) {
  for (int i = list.size() - 1; i >= 0; --i) p = PutVarintBack(p, VarintOf<K>(list.Get(i)));
  return p;
}

// Payload size of a packed list (0 when empty).
size_t PackedPayloadSize(const FieldPlan& f, const Message& m, const Reflection* r) {
  switch (f.kind) {
    case Kind::kInt64: return PackedVarintSize<Kind::kInt64>(r->GetRepeatedField<int64_t>(m, f.fd));
    case Kind::kUInt64: return PackedVarintSize<Kind::kUInt64>(r->GetRepeatedField<uint64_t>(m, f.fd));
    case Kind::kInt32: return PackedVarintSize<Kind::kInt32>(r->GetRepeatedField<int32_t>(m, f.fd));
    case Kind::kUInt32: return PackedVarintSize<Kind::kUInt32>(r->GetRepeatedField<uint32_t>(m, f.fd));
    case Kind::kSInt32: return PackedVarintSize<Kind::kSInt32>(r->GetRepeatedField<int32_t>(m, f.fd));
    case Kind::kSInt64: return PackedVarintSize<Kind::kSInt64>(r->GetRepeatedField<int64_t>(m, f.fd));
    case Kind::kBool: return r->GetRepeatedField<bool>(m, f.fd).size();
    case Kind::kEnum: {
      size_t n = 0;
      int count = r->FieldSize(m, f.fd);
      for (int i = 0; i < count; ++i) n += VarintLen(VarintOf<Kind::kEnum>(r->GetRepeatedEnumValue(m, f.fd, i)));
      return n;
    }
    case Kind::kFixed64: case Kind::kSFixed64: case Kind::kDouble: return 8 * static_cast<size_t>(r->FieldSize(m, f.fd));
    case Kind::kFixed32: case Kind::kSFixed32: case Kind::kFloat: return 4 * static_cast<size_t>(r->FieldSize(m, f.fd));
    default: return 0;
  }
}

uint8_t* WritePackedPayload(const FieldPlan& f, const Message& m, const Reflection* r, uint8_t* p) {
  switch (f.kind) {
    case Kind::kInt64: return WritePackedVarint<Kind::kInt64>(r->GetRepeatedField<int64_t>(m, f.fd), p);
    case Kind::kUInt64: return WritePackedVarint<Kind::kUInt64>(r->GetRepeatedField<uint64_t>(m, f.fd), p);
    case Kind::kInt32: return WritePackedVarint<Kind::kInt32>(r->GetRepeatedField<int32_t>(m, f.fd), p);
    case Kind::kUInt32: return WritePackedVarint<Kind::kUInt32>(r->GetRepeatedField<uint32_t>(m, f.fd), p);
    case Kind::kSInt32: return WritePackedVarint<Kind::kSInt32>(r->GetRepeatedField<int32_t>(m, f.fd), p);
    case Kind::kSInt64: return WritePackedVarint<Kind::kSInt64>(r->GetRepeatedField<int64_t>(m, f.fd), p);
    case Kind::kBool: return WritePackedVarint<Kind::kBool>(r->GetRepeatedField<bool>(m, f.fd), p);
    case Kind::kEnum:
      for (int i = r->FieldSize(m, f.fd) - 1; i >= 0; --i) {
        p = PutVarintBack(p, VarintOf<Kind::kEnum>(r->GetRepeatedEnumValue(m, f.fd, i)));
      }
      return p;
    case Kind::kFixed64: {
      const auto& list = r->GetRepeatedField<uint64_t>(m, f.fd);
      return PutBytesBack(p, list.data(), 8 * static_cast<size_t>(list.size()));
    }
    case Kind::kSFixed64: {
      const auto& list = r->GetRepeatedField<int64_t>(m, f.fd);
      return PutBytesBack(p, list.data(), 8 * static_cast<size_t>(list.size()));
    }
    case Kind::kDouble: {
      const auto& list = r->GetRepeatedField<double>(m, f.fd);
      return PutBytesBack(p, list.data(), 8 * static_cast<size_t>(list.size()));
    }
    case Kind::kFixed32: {
      const auto& list = r->GetRepeatedField<uint32_t>(m, f.fd);
      return PutBytesBack(p, list.data(), 4 * static_cast<size_t>(list.size()));
    }
    case Kind::kSFixed32: {
      const auto& list = r->GetRepeatedField<int32_t>(m, f.fd);
      return PutBytesBack(p, list.data(), 4 * static_cast<size_t>(list.size()));
    }
    case Kind::kFloat: {
      const auto& list = r->GetRepeatedField<float>(m, f.fd);
      return PutBytesBack(p, list.data(), 4 * static_cast<size_t>(list.size()));
    }
    default: return p;
  }
}

inline size_t DelimitedSize(const FieldPlan& f, size_t payload) { return f.key_len + VarintLen(payload) + payload; }

size_t RepeatedSize(const FieldPlan& f, const Message& m, const Reflection* r) {
  if (f.packed) {
    size_t payload = PackedPayloadSize(f, m, r);
    return payload ? DelimitedSize(f, payload) : 0;
  }
  size_t n = 0;
  if (f.kind == Kind::kMessage) {
    if (f.per_element) {
      int count = r->FieldSize(m, f.fd);
      for (int i = 0; i < count; ++i) n += DelimitedSize(f, MessageSize(*f.sub, r->GetRepeatedMessage(m, f.fd, i)));
    } else {
      for (const Message& e : r->GetRepeatedPtrField<Message>(m, f.fd)) n += DelimitedSize(f, MessageSize(*f.sub, e));
    }
  } else if (f.per_element) {
    int count = r->FieldSize(m, f.fd);
    std::string scratch;
    for (int i = 0; i < count; ++i) n += DelimitedSize(f, r->GetRepeatedStringReference(m, f.fd, i, &scratch).size());
  } else {
    for (const std::string& s : r->GetRepeatedPtrField<std::string>(m, f.fd)) n += DelimitedSize(f, s.size());
  }
  return n;
}

size_t FieldSize(const FieldPlan& f, const Message& m, const Reflection* r) {
  if (f.repeated) return RepeatedSize(f, m, r);
  switch (f.kind) {
    case Kind::kInt64: { WM_SCALAR_PRESENT(GetInt64) return f.key_len + VarintLen(static_cast<uint64_t>(v)); }
    case Kind::kUInt64: { WM_SCALAR_PRESENT(GetUInt64) return f.key_len + VarintLen(v); }
    case Kind::kInt32: { WM_SCALAR_PRESENT(GetInt32) return f.key_len + VarintLen(VarintOf<Kind::kInt32>(v)); }
    case Kind::kUInt32: { WM_SCALAR_PRESENT(GetUInt32) return f.key_len + VarintLen(v); }
    case Kind::kSInt32: { WM_SCALAR_PRESENT(GetInt32) return f.key_len + VarintLen(ZigZag32(v)); }
    case Kind::kSInt64: { WM_SCALAR_PRESENT(GetInt64) return f.key_len + VarintLen(ZigZag64(v)); }
    case Kind::kBool: { WM_SCALAR_PRESENT(GetBool) return f.key_len + 1; }
    case Kind::kEnum: { WM_SCALAR_PRESENT(GetEnumValue) return f.key_len + VarintLen(VarintOf<Kind::kEnum>(v)); }
    case Kind::kFixed64: { WM_SCALAR_PRESENT(GetUInt64) return f.key_len + 8; }
    case Kind::kSFixed64: { WM_SCALAR_PRESENT(GetInt64) return f.key_len + 8; }
    case Kind::kDouble: { WM_SCALAR_PRESENT(GetDouble) return f.key_len + 8; }
    case Kind::kFixed32: { WM_SCALAR_PRESENT(GetUInt32) return f.key_len + 4; }
    case Kind::kSFixed32: { WM_SCALAR_PRESENT(GetInt32) return f.key_len + 4; }
    case Kind::kFloat: { WM_SCALAR_PRESENT(GetFloat) return f.key_len + 4; }
    case Kind::kString:
    case Kind::kBytes: {
      std::string scratch;
      const std::string& s = r->GetStringReference(m, f.fd, &scratch);
      if (f.has_presence ? !r->HasField(m, f.fd) : s.empty()) return 0;
      return DelimitedSize(f, s.size());
    }
    case Kind::kMessage:
      if (!f.always_present && !r->HasField(m, f.fd)) return 0;
      return DelimitedSize(f, MessageSize(*f.sub, r->GetMessage(m, f.fd)));
  }
  return 0;
}

#define WM_SCALAR_WRITE(getter, put)                               \
  {                                                                \
    auto v = r->getter(m, f.fd);                                   \
    if (f.has_presence ? !r->HasField(m, f.fd) : v == 0) return p; \
    p = put;                                                       \
    return PutKeyBack(p, f);                                       \
  }

uint8_t* WriteRepeated(const FieldPlan& f, const Message& m, const Reflection* r, uint8_t* p) {
  if (f.packed) {
    uint8_t* end = p;
    p = WritePackedPayload(f, m, r, p);
    if (p == end) return p;
    p = PutVarintBack(p, static_cast<uint64_t>(end - p));
    return PutKeyBack(p, f);
  }
  if (f.kind == Kind::kMessage) {
    auto write_one = [&](const Message& e) {
      uint8_t* end = p;
      p = WriteMessage(*f.sub, e, p);
      p = PutVarintBack(p, static_cast<uint64_t>(end - p));
      p = PutKeyBack(p, f);
    };
    if (f.per_element) {
      for (int i = r->FieldSize(m, f.fd) - 1; i >= 0; --i) write_one(r->GetRepeatedMessage(m, f.fd, i));
    } else {
      const auto& list = r->GetRepeatedPtrField<Message>(m, f.fd);
      for (int i = list.size() - 1; i >= 0; --i) write_one(list.Get(i));
    }
    return p;
  }
  auto write_one = [&](const std::string& s) {
    p = PutBytesBack(p, s.data(), s.size());
    p = PutVarintBack(p, s.size());
    p = PutKeyBack(p, f);
  };
  if (f.per_element) {
    std::string scratch;
    for (int i = r->FieldSize(m, f.fd) - 1; i >= 0; --i) write_one(r->GetRepeatedStringReference(m, f.fd, i, &scratch));
  } else {
    const auto& list = r->GetRepeatedPtrField<std::string>(m, f.fd);
    for (int i = list.size() - 1; i >= 0; --i) write_one(list.Get(i));
  }
  return p;
}

uint8_t* WriteField(const FieldPlan& f, const Message& m, const Reflection* r, uint8_t* p) {
  if (f.repeated) return WriteRepeated(f, m, r, p);
  switch (f.kind) {
    case Kind::kInt64: WM_SCALAR_WRITE(GetInt64, PutVarintBack(p, static_cast<uint64_t>(v)))
    case Kind::kUInt64: WM_SCALAR_WRITE(GetUInt64, PutVarintBack(p, v))
    case Kind::kInt32: WM_SCALAR_WRITE(GetInt32, PutVarintBack(p, VarintOf<Kind::kInt32>(v)))
    case Kind::kUInt32: WM_SCALAR_WRITE(GetUInt32, PutVarintBack(p, v))
    case Kind::kSInt32: WM_SCALAR_WRITE(GetInt32, PutVarintBack(p, ZigZag32(v)))
    case Kind::kSInt64: WM_SCALAR_WRITE(GetInt64, PutVarintBack(p, ZigZag64(v)))
    case Kind::kBool: WM_SCALAR_WRITE(GetBool, PutVarintBack(p, v ? 1 : 0))
    case Kind::kEnum: WM_SCALAR_WRITE(GetEnumValue, PutVarintBack(p, VarintOf<Kind::kEnum>(v)))
    case Kind::kFixed64: WM_SCALAR_WRITE(GetUInt64, PutFixedBack(p, v))
    case Kind::kSFixed64: WM_SCALAR_WRITE(GetInt64, PutFixedBack(p, v))
    case Kind::kDouble: WM_SCALAR_WRITE(GetDouble, PutFixedBack(p, v))
    case Kind::kFixed32: WM_SCALAR_WRITE(GetUInt32, PutFixedBack(p, v))
    case Kind::kSFixed32: WM_SCALAR_WRITE(GetInt32, PutFixedBack(p, v))
    case Kind::kFloat: WM_SCALAR_WRITE(GetFloat, PutFixedBack(p, v))
    case Kind::kString:
    case Kind::kBytes: {
      std::string scratch;
      const std::string& s = r->GetStringReference(m, f.fd, &scratch);
      if (f.has_presence ? !r->HasField(m, f.fd) : s.empty()) return p;
      p = PutBytesBack(p, s.data(), s.size());
      p = PutVarintBack(p, s.size());
      return PutKeyBack(p, f);
    }
    case Kind::kMessage: {
      if (!f.always_present && !r->HasField(m, f.fd)) return p;
      uint8_t* end = p;
      p = WriteMessage(*f.sub, r->GetMessage(m, f.fd), p);
      p = PutVarintBack(p, static_cast<uint64_t>(end - p));
      return PutKeyBack(p, f);
    }
  }
  return p;
}

size_t MessageSize(const MessagePlan& plan, const Message& m) {
  const Reflection* r = m.GetReflection();
  size_t n = 0;
  for (const FieldPlan& f : plan.fields) n += FieldSize(f, m, r);
  return n;
}

// Writes m so that its encoding ends at p; returns where it starts. Lengths
// of sub-messages come from the bytes just written.
uint8_t* WriteMessage(const MessagePlan& plan, const Message& m, uint8_t* p) {
  const Reflection* r = m.GetReflection();
  for (auto it = plan.fields.rbegin(); it != plan.fields.rend(); ++it) p = WriteField(*it, m, r, p);
  return p;
}

// ---------------------------------------------------------------------------
// Decoding

enum class VarintStatus : uint8_t { kOk, kOverflow, kEOF };

// Reads a varint of at most 10 bytes from d[*p, l). Bits past the 64th are
// dropped; an 11th byte is an overflow even when the input has ended.
inline VarintStatus ReadVarint(const uint8_t* d, size_t l, size_t* p, uint64_t* out) {
  size_t i = *p;
  if (i < l && d[i] < 0x80) {
    *out = d[i];
    *p = i + 1;
    return VarintStatus::kOk;
  }
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return VarintStatus::kOverflow;
    if (i >= l) return VarintStatus::kEOF;
    uint8_t b = d[i++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *out = v;
  *p = i;
  return VarintStatus::kOk;
}

inline base::Error VarintError(VarintStatus s) {
  return s == VarintStatus::kOverflow ? ErrIntOverflowChecks : ErrUnexpectedEOF;
}

constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reads a payload length at *p and checks that the payload fits in d[*p, l).
inline base::Error ReadLength(const uint8_t* d, size_t l, size_t* p, size_t* n) {
  uint64_t v;
  if (auto s = ReadVarint(d, l, p, &v); s != VarintStatus::kOk) return VarintError(s);
  if (v > kMaxInt || v > kMaxInt - *p) return ErrInvalidLengthChecks;  // negative, or the end overflows
  if (v > l - *p) return ErrUnexpectedEOF;
  *n = static_cast<size_t>(v);
  return {};
}

// Length of the unknown field whose key starts at d[0]; groups are passed
// over with everything up to the matching end by nesting depth alone.
// Fixed-width payloads are not checked against l here: the caller does.
base::Error SkipField(const uint8_t* d, size_t l, uint64_t* length) {
  uint64_t i = 0;  // may pass l after a fixed-width or length-delimited payload
  int depth = 0;
  while (i < l) {
    size_t pos = static_cast<size_t>(i);
    uint64_t key;
    if (auto s = ReadVarint(d, l, &pos, &key); s != VarintStatus::kOk) return VarintError(s);
    i = pos;
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        if (auto s = ReadVarint(d, l, &pos, &ignored); s != VarintStatus::kOk) return VarintError(s);
        i = pos;
        break;
      }
      case 1:
        i += 8;
        break;
      case 2: {
        uint64_t n;
        if (auto s = ReadVarint(d, l, &pos, &n); s != VarintStatus::kOk) return VarintError(s);
        i = pos;
        if (n > kMaxInt || n > kMaxInt - i) return ErrInvalidLengthChecks;
        i += n;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return ErrUnexpectedEndOfGroupChecks;
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return base::New(fmt::format("proto: illegal wireType {}", wire_type));
    }
    if (depth == 0) {
      *length = i;
      return {};
    }
  }
  return ErrUnexpectedEOF;
}

base::Error DecodeMessage(const MessagePlan& plan, const uint8_t* d, size_t l, Message* m, int depth);

template <typename T>
inline T LoadFixed(const uint8_t* d) {
  T v;
  std::memcpy(&v, d, sizeof(T));
  return v;
}

inline int32_t UnZigZag32(uint64_t v) {
  uint32_t n = static_cast<uint32_t>(v);
  return static_cast<int32_t>((n >> 1) ^ (0u - (n & 1)));
}
inline int64_t UnZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (0 - (v & 1))); }

// Appends one varint-kind element to a repeated field.
inline void AddVarint(const FieldPlan& f, Message* m, const Reflection* r, uint64_t v) {
  switch (f.kind) {
    case Kind::kInt64: r->MutableRepeatedField<int64_t>(m, f.fd)->Add(static_cast<int64_t>(v)); break;
    case Kind::kUInt64: r->MutableRepeatedField<uint64_t>(m, f.fd)->Add(v); break;
    case Kind::kInt32: r->MutableRepeatedField<int32_t>(m, f.fd)->Add(static_cast<int32_t>(v)); break;
    case Kind::kUInt32: r->MutableRepeatedField<uint32_t>(m, f.fd)->Add(static_cast<uint32_t>(v)); break;
    case Kind::kSInt32: r->MutableRepeatedField<int32_t>(m, f.fd)->Add(UnZigZag32(v)); break;
    case Kind::kSInt64: r->MutableRepeatedField<int64_t>(m, f.fd)->Add(UnZigZag64(v)); break;
    case Kind::kBool: r->MutableRepeatedField<bool>(m, f.fd)->Add(v != 0); break;
    case Kind::kEnum: r->AddEnumValue(m, f.fd, static_cast<int32_t>(v)); break;
    default: break;
  }
}

inline void AddFixed(const FieldPlan& f, Message* m, const Reflection* r, const uint8_t* d) {
  switch (f.kind) {
    case Kind::kFixed64: r->MutableRepeatedField<uint64_t>(m, f.fd)->Add(LoadFixed<uint64_t>(d)); break;
    case Kind::kSFixed64: r->MutableRepeatedField<int64_t>(m, f.fd)->Add(LoadFixed<int64_t>(d)); break;
    case Kind::kDouble: r->MutableRepeatedField<double>(m, f.fd)->Add(LoadFixed<double>(d)); break;
    case Kind::kFixed32: r->MutableRepeatedField<uint32_t>(m, f.fd)->Add(LoadFixed<uint32_t>(d)); break;
    case Kind::kSFixed32: r->MutableRepeatedField<int32_t>(m, f.fd)->Add(LoadFixed<int32_t>(d)); break;
    case Kind::kFloat: r->MutableRepeatedField<float>(m, f.fd)->Add(LoadFixed<float>(d)); break;
    default: break;
  }
}

template <typename T>
void ReserveFor(Message* m, const Reflection* r, const FieldDescriptor* fd, int count) {
  auto* list = r->MutableRepeatedField<T>(m, fd);
  if (list->empty()) list->Reserve(count);
}

// A packed run d[0, n): every element is appended.
base::Error DecodePacked(const FieldPlan& f, Message* m, const Reflection* r, const uint8_t* d, size_t n) {
  if (f.wire_type == kWireVarint) {
    // Room is reserved once, from the count of final varint bytes, which the
    // run itself bounds.
    int count = 0;
    for (size_t i = 0; i < n; ++i) count += d[i] < 0x80;
    if (count > 0) {
      switch (f.kind) {
        case Kind::kInt64: case Kind::kSInt64: ReserveFor<int64_t>(m, r, f.fd, count); break;
        case Kind::kUInt64: ReserveFor<uint64_t>(m, r, f.fd, count); break;
        case Kind::kInt32: case Kind::kSInt32: ReserveFor<int32_t>(m, r, f.fd, count); break;
        case Kind::kUInt32: ReserveFor<uint32_t>(m, r, f.fd, count); break;
        case Kind::kBool: ReserveFor<bool>(m, r, f.fd, count); break;
        default: break;
      }
    }
    size_t p = 0;
    if (f.kind == Kind::kInt64) {  // the common case, without per-element reflection
      auto* list = r->MutableRepeatedField<int64_t>(m, f.fd);
      while (p < n) {
        uint64_t v;
        if (auto s = ReadVarint(d, n, &p, &v); s != VarintStatus::kOk) return VarintError(s);
        list->Add(static_cast<int64_t>(v));
      }
      return {};
    }
    while (p < n) {
      uint64_t v;
      // An element may not run past the end of its run.
      if (auto s = ReadVarint(d, n, &p, &v); s != VarintStatus::kOk) return VarintError(s);
      AddVarint(f, m, r, v);
    }
    return {};
  }
  size_t width = f.wire_type == kWireFixed64 ? 8 : 4;
  if (n % width != 0) return ErrUnexpectedEOF;
  int count = static_cast<int>(n / width);
  switch (f.kind) {
    case Kind::kFixed64: ReserveFor<uint64_t>(m, r, f.fd, count); break;
    case Kind::kSFixed64: ReserveFor<int64_t>(m, r, f.fd, count); break;
    case Kind::kDouble: ReserveFor<double>(m, r, f.fd, count); break;
    case Kind::kFixed32: ReserveFor<uint32_t>(m, r, f.fd, count); break;
    case Kind::kSFixed32: ReserveFor<int32_t>(m, r, f.fd, count); break;
    case Kind::kFloat: ReserveFor<float>(m, r, f.fd, count); break;
    default: break;
  }
  for (size_t i = 0; i < n; i += width) AddFixed(f, m, r, d + i);
  return {};
}

base::Error WrongWireType(const FieldPlan& f, int wire_type) {
  return base::New(fmt::format("proto: wrong wireType = {} for field {}", wire_type, f.code_name));
}

base::Error DecodeField(const FieldPlan& f, int wire_type, Message* m, const Reflection* r, const uint8_t* d,
                        size_t l, size_t* pp, int depth) {
  size_t& p = *pp;
  if (wire_type != f.wire_type) {
    if (!(f.packed && wire_type == kWireBytes)) return WrongWireType(f, wire_type);
    size_t n;
    if (auto err = ReadLength(d, l, &p, &n)) return err;
    auto err = DecodePacked(f, m, r, d + p, n);
    p += n;
    return err;
  }
  switch (f.wire_type) {
    case kWireVarint: {
      uint64_t v;
      if (auto s = ReadVarint(d, l, &p, &v); s != VarintStatus::kOk) return VarintError(s);
      if (f.repeated) {
        AddVarint(f, m, r, v);
        return {};
      }
      switch (f.kind) {
        case Kind::kInt64: r->SetInt64(m, f.fd, static_cast<int64_t>(v)); break;
        case Kind::kUInt64: r->SetUInt64(m, f.fd, v); break;
        case Kind::kInt32: r->SetInt32(m, f.fd, static_cast<int32_t>(v)); break;
        case Kind::kUInt32: r->SetUInt32(m, f.fd, static_cast<uint32_t>(v)); break;
        case Kind::kSInt32: r->SetInt32(m, f.fd, UnZigZag32(v)); break;
        case Kind::kSInt64: r->SetInt64(m, f.fd, UnZigZag64(v)); break;
        case Kind::kBool: r->SetBool(m, f.fd, v != 0); break;
        case Kind::kEnum: r->SetEnumValue(m, f.fd, static_cast<int32_t>(v)); break;
        default: break;
      }
      return {};
    }
    case kWireFixed64:
    case kWireFixed32: {
      size_t width = f.wire_type == kWireFixed64 ? 8 : 4;
      if (l - p < width) return ErrUnexpectedEOF;
      const uint8_t* q = d + p;
      p += width;
      if (f.repeated) {
        AddFixed(f, m, r, q);
        return {};
      }
      switch (f.kind) {
        case Kind::kFixed64: r->SetUInt64(m, f.fd, LoadFixed<uint64_t>(q)); break;
        case Kind::kSFixed64: r->SetInt64(m, f.fd, LoadFixed<int64_t>(q)); break;
        case Kind::kDouble: r->SetDouble(m, f.fd, LoadFixed<double>(q)); break;
        case Kind::kFixed32: r->SetUInt32(m, f.fd, LoadFixed<uint32_t>(q)); break;
        case Kind::kSFixed32: r->SetInt32(m, f.fd, LoadFixed<int32_t>(q)); break;
        case Kind::kFloat: r->SetFloat(m, f.fd, LoadFixed<float>(q)); break;
        default: break;
      }
      return {};
    }
    default: {  // length-delimited
      size_t n;
      if (auto err = ReadLength(d, l, &p, &n)) return err;
      const uint8_t* q = d + p;
      p += n;
      if (f.kind == Kind::kMessage) {
        Message* sub = f.repeated ? r->AddMessage(m, f.fd) : r->MutableMessage(m, f.fd);
        return DecodeMessage(*f.sub, q, n, sub, depth + 1);
      }
      const char* s = reinterpret_cast<const char*>(q);
      if (!f.repeated) {
        r->SetString(m, f.fd, std::string(s, n));
      } else if (f.per_element) {
        r->AddString(m, f.fd, std::string(s, n));
      } else {
        r->MutableRepeatedPtrField<std::string>(m, f.fd)->Add()->assign(s, n);
      }
      return {};
    }
  }
}

base::Error DecodeMessage(const MessagePlan& plan, const uint8_t* d, size_t l, Message* m, int depth) {
  if (depth > kMaxDepth) return base::New("proto: message nesting too deep");
  const Reflection* r = m->GetReflection();
  size_t p = 0;
  while (p < l) {
    size_t start = p;
    uint64_t key;
    if (auto s = ReadVarint(d, l, &p, &key); s != VarintStatus::kOk) return VarintError(s);
    int wire_type = static_cast<int>(key & 7);
    int32_t number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wire_type == kWireEndGroup) {
      return base::New(fmt::format("proto: {}: wiretype end group for non-group", plan.desc->name()));
    }
    if (number <= 0) {
      return base::New(fmt::format("proto: {}: illegal tag {} (wire type {})", plan.desc->name(), number, wire_type));
    }
    const FieldPlan* f = plan.Find(number);
    if (f == nullptr) {
      uint64_t skipped = 0;
      if (auto err = SkipField(d + start, l - start, &skipped)) return err;
      if (skipped > kMaxInt || skipped > kMaxInt - start) return ErrInvalidLengthChecks;
      if (start + skipped > l) return ErrUnexpectedEOF;
      p = start + static_cast<size_t>(skipped);
      continue;
    }
    if (auto err = DecodeField(*f, wire_type, m, r, d, l, &p, depth)) return err;
  }
  return {};
}

}  // namespace

size_t Size(const Message& m) { return MessageSize(PlanFor(m.GetDescriptor()), m); }

void MarshalAppend(const Message& m, std::string* out) {
  const MessagePlan& plan = PlanFor(m.GetDescriptor());
  size_t n = MessageSize(plan, m);
  size_t old = out->size();
  out->resize(old + n);
  uint8_t* begin = reinterpret_cast<uint8_t*>(out->data()) + old;
  uint8_t* start = WriteMessage(plan, m, begin + n);
  if (start != begin) {
    // Only a message changed between measuring and writing gets here.
    std::fprintf(stderr, "watchmere codec: %s changed while being encoded\n", plan.desc->full_name().c_str());
    std::abort();
  }
}

std::string Marshal(const Message& m) {
  std::string out;
  MarshalAppend(m, &out);
  return out;
}

base::Error Unmarshal(std::string_view data, Message* m) {
  return DecodeMessage(PlanFor(m->GetDescriptor()), reinterpret_cast<const uint8_t*>(data.data()), data.size(), m, 0);
}

const Message* MessageTypeByName(std::string_view full_name) {
  const Descriptor* desc = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (desc == nullptr) return nullptr;
  return MessageFactory::generated_factory()->GetPrototype(desc);
}

}  // namespace watchmere
