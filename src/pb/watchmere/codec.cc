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
#include <google/protobuf/arenastring.h>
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
using google::protobuf::internal::ArenaStringPtr;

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
  const MessagePlan* sub = nullptr;      // message fields
  const Message* sub_default = nullptr;  // message fields: the empty value, for always-present ones
  Kind kind = Kind::kInt64;
  uint8_t wire_type = 0;         // of one element
  bool repeated = false;
  bool packed = false;           // repeated scalar, written as one packed run
  bool has_presence = false;     // member of a real oneof: written whenever set, zero too
  bool always_present = false;   // singular sub-message written even when absent
  bool per_element = false;      // containers reached one element at a time (enums, maps, cords)
  uint8_t key_len = 0;
  uint8_t key[5] = {};
  // Where the field's storage sits inside messages laid out by the plan's
  // layout reflection, or -1 when it is reached through reflection only.
  int32_t offset = -1;
  std::string code_name;         // for the wrong-wire-type error
};

struct MessagePlan {
  const Descriptor* desc = nullptr;
  // Messages whose reflection is this one have the field offsets below;
  // any other implementation of the same type goes through reflection.
  const Reflection* layout = nullptr;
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

// Bytes of a singular scalar's storage.
size_t ScalarWidth(Kind kind) {
  switch (kind) {
    case Kind::kInt64: case Kind::kUInt64: case Kind::kSInt64:
    case Kind::kFixed64: case Kind::kSFixed64: case Kind::kDouble:
      return 8;
    case Kind::kBool:
      return 1;
    default:
      return 4;
  }
}

// ---------------------------------------------------------------------------
// Field layout. Reflection reaches a field through several checks and
// look-ups per access, which makes encoding several times slower than
// generated code. The storage offset of each field is found once per message
// class, by setting the field through reflection on a fresh instance and
// seeing which bytes change, and kept only if reading it there agrees with
// reflection for several values. Fields that fail the check, and every
// instance of another class, are reached through reflection.

void SetScalarBits(Message* m, const Reflection* r, const FieldPlan& f, uint64_t bits) {
  switch (f.kind) {
    case Kind::kInt64: case Kind::kSInt64: case Kind::kSFixed64:
      r->SetInt64(m, f.fd, static_cast<int64_t>(bits)); break;
    case Kind::kUInt64: case Kind::kFixed64:
      r->SetUInt64(m, f.fd, bits); break;
    case Kind::kDouble:
      r->SetDouble(m, f.fd, std::bit_cast<double>(bits)); break;
    case Kind::kInt32: case Kind::kSInt32: case Kind::kSFixed32:
      r->SetInt32(m, f.fd, static_cast<int32_t>(bits)); break;
    case Kind::kEnum:
      r->SetEnumValue(m, f.fd, static_cast<int32_t>(bits)); break;
    case Kind::kUInt32: case Kind::kFixed32:
      r->SetUInt32(m, f.fd, static_cast<uint32_t>(bits)); break;
    case Kind::kFloat:
      r->SetFloat(m, f.fd, std::bit_cast<float>(static_cast<uint32_t>(bits))); break;
    case Kind::kBool:
      r->SetBool(m, f.fd, bits != 0); break;
    default: break;
  }
}

// The first and last byte that differ between before and the object now.
bool ChangedBytes(const std::vector<char>& before, const char* now, size_t* first, size_t* last) {
  bool any = false;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != now[i]) {
      if (!any) *first = i;
      *last = i;
      any = true;
    }
  }
  return any;
}

int32_t ProbeScalar(const Message& prototype, size_t object_size, const FieldPlan& f) {
  std::unique_ptr<Message> m(prototype.New());
  const Reflection* r = m->GetReflection();
  const char* base = reinterpret_cast<const char*>(m.get());
  const size_t width = ScalarWidth(f.kind);
  std::vector<char> before(base, base + object_size);
  SetScalarBits(m.get(), r, f, f.kind == Kind::kBool ? 1 : 0x0102030405060708ull);
  size_t first = 0, last = 0;
  if (!ChangedBytes(before, base, &first, &last) || first % width != 0 || last >= first + width ||
      first + width > object_size) {
    return -1;
  }
  const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  for (uint64_t bits : {0ull, 1ull, 0x7Full, 0x8000000000000001ull, 0xFFFFFFFFFFFFFFFFull, 0x1234ull, 0ull}) {
    if (f.kind == Kind::kBool) bits = bits != 0;
    SetScalarBits(m.get(), r, f, bits);
    uint64_t stored = 0;
    std::memcpy(&stored, base + first, width);
    if (stored != (bits & mask)) return -1;
  }
  // Back at zero, nothing else (presence bits, say) may differ.
  if (std::memcmp(before.data(), base, object_size) != 0) return -1;
  return static_cast<int32_t>(first);
}

int32_t ProbeString(const Message& prototype, size_t object_size, const FieldPlan& f) {
  std::unique_ptr<Message> m(prototype.New());
  const Reflection* r = m->GetReflection();
  const char* base = reinterpret_cast<const char*>(m.get());
  std::vector<char> before(base, base + object_size);
  r->SetString(m.get(), f.fd, "a value longer than any short-string buffer");
  size_t first = 0, last = 0;
  if (!ChangedBytes(before, base, &first, &last)) return -1;
  size_t offset = first & ~(alignof(ArenaStringPtr) - 1);
  if (last >= offset + sizeof(ArenaStringPtr) || offset + sizeof(ArenaStringPtr) > object_size) return -1;
  const auto* stored = reinterpret_cast<const ArenaStringPtr*>(base + offset);
  std::string scratch;
  for (const char* v : {"", "x", "another value longer than a short-string buffer", ""}) {
    r->SetString(m.get(), f.fd, v);
    const std::string& via_reflection = r->GetStringReference(*m, f.fd, &scratch);
    if (&stored->Get() != &via_reflection || stored->Get() != v) return -1;
  }
  std::unique_ptr<Message> fresh(prototype.New());
  const auto* fresh_stored = reinterpret_cast<const ArenaStringPtr*>(reinterpret_cast<const char*>(fresh.get()) + offset);
  if (&fresh_stored->Get() != &r->GetStringReference(*fresh, f.fd, &scratch)) return -1;
  return static_cast<int32_t>(offset);
}

int32_t ProbeMessage(const Message& prototype, size_t object_size, const FieldPlan& f) {
  std::unique_ptr<Message> m(prototype.New());
  const Reflection* r = m->GetReflection();
  const char* base = reinterpret_cast<const char*>(m.get());
  std::vector<char> before(base, base + object_size);
  Message* sub = r->MutableMessage(m.get(), f.fd);
  size_t first = 0, last = 0;
  if (!ChangedBytes(before, base, &first, &last)) return -1;
  size_t offset = first & ~(alignof(Message*) - 1);
  if (last >= offset + sizeof(Message*) || offset + sizeof(Message*) > object_size) return -1;
  auto stored = [&](const Message& msg) {
    const Message* p;
    std::memcpy(&p, reinterpret_cast<const char*>(&msg) + offset, sizeof p);
    return p;
  };
  if (stored(*m) != sub || !r->HasField(*m, f.fd)) return -1;
  std::unique_ptr<Message> fresh(prototype.New());
  if (stored(*fresh) != nullptr || r->HasField(*fresh, f.fd)) return -1;
  return static_cast<int32_t>(offset);
}

int32_t ProbeRepeated(const Message& prototype, size_t object_size, const FieldPlan& f) {
  std::unique_ptr<Message> m(prototype.New());
  const Reflection* r = m->GetReflection();
  const void* container = nullptr;
  switch (f.kind) {
    case Kind::kInt64: case Kind::kSInt64: case Kind::kSFixed64: container = r->MutableRepeatedField<int64_t>(m.get(), f.fd); break;
    case Kind::kUInt64: case Kind::kFixed64: container = r->MutableRepeatedField<uint64_t>(m.get(), f.fd); break;
    case Kind::kInt32: case Kind::kSInt32: case Kind::kSFixed32: container = r->MutableRepeatedField<int32_t>(m.get(), f.fd); break;
    case Kind::kUInt32: case Kind::kFixed32: container = r->MutableRepeatedField<uint32_t>(m.get(), f.fd); break;
    case Kind::kDouble: container = r->MutableRepeatedField<double>(m.get(), f.fd); break;
    case Kind::kFloat: container = r->MutableRepeatedField<float>(m.get(), f.fd); break;
    case Kind::kBool: container = r->MutableRepeatedField<bool>(m.get(), f.fd); break;
    case Kind::kString: case Kind::kBytes: container = r->MutableRepeatedPtrField<std::string>(m.get(), f.fd); break;
    case Kind::kMessage: container = r->MutableRepeatedPtrField<Message>(m.get(), f.fd); break;
    default: return -1;
  }
  auto offset = reinterpret_cast<const char*>(container) - reinterpret_cast<const char*>(m.get());
  if (offset < 0 || static_cast<size_t>(offset) >= object_size) return -1;
  return static_cast<int32_t>(offset);
}

void ProbeLayout(const Message& prototype, MessagePlan* plan) {
  plan->layout = prototype.GetReflection();
  // A fresh instance owns nothing on the heap, so this is the object's size.
  std::unique_ptr<Message> fresh(prototype.New());
  size_t object_size = fresh->SpaceUsedLong();
  if (object_size < sizeof(void*) || object_size > (1u << 20)) return;
  for (FieldPlan& f : plan->fields) {
    if (f.has_presence || f.per_element) continue;
    if (!f.repeated && f.fd->has_presence() && f.kind != Kind::kMessage) continue;  // proto3 optional
    if (f.repeated) {
      f.offset = ProbeRepeated(prototype, object_size, f);
    } else if (f.kind == Kind::kMessage) {
      f.offset = ProbeMessage(prototype, object_size, f);
    } else if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
      if (f.fd->options().ctype() == FieldOptions::STRING) f.offset = ProbeString(prototype, object_size, f);
    } else {
      f.offset = ProbeScalar(prototype, object_size, f);
    }
  }
}

// Plans live for the process: descriptors of generated classes never die.
class PlanCache {
 public:
  const MessagePlan* Get(const Message& m) {
    const Descriptor* desc = m.GetDescriptor();
    thread_local const Descriptor* last_desc = nullptr;
    thread_local const MessagePlan* last_plan = nullptr;
    if (desc == last_desc) return last_plan;
    const MessagePlan* plan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Generated classes get the direct layout whichever instance comes
      // first; other types take the class of the first instance seen.
      const Message* prototype = &m;
      if (desc->file()->pool() == DescriptorPool::generated_pool()) {
        if (const Message* generated = MessageFactory::generated_factory()->GetPrototype(desc)) prototype = generated;
      }
      plan = BuildLocked(*prototype);
    }
    last_desc = desc;
    last_plan = plan;
    return plan;
  }

 private:
  MessagePlan* BuildLocked(const Message& prototype) {
    const Descriptor* desc = prototype.GetDescriptor();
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
    ProbeLayout(prototype, plan);
    const Reflection* r = prototype.GetReflection();
    for (FieldPlan& f : plan->fields) {
      if (f.kind != Kind::kMessage) continue;
      // Sub-plans take their layout from the same family of classes.
      std::unique_ptr<Message> holder;
      const Message* sub_prototype;
      if (f.repeated) {
        holder.reset(prototype.New());
        sub_prototype = r->AddMessage(holder.get(), f.fd);
      } else {
        f.sub_default = &r->GetMessage(prototype, f.fd);
        sub_prototype = f.sub_default;
      }
      f.sub = BuildLocked(*sub_prototype);
    }
    return plan;
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

const MessagePlan& PlanFor(const Message& m) {
  static PlanCache* cache = new PlanCache;  // never destroyed: plans outlive static destructors
  return *cache->Get(m);
}

// ---------------------------------------------------------------------------
// Encoding. Fields are read straight from storage when the message has its
// plan's layout (base != nullptr), else through reflection.

inline bool Direct(const FieldPlan& f, const char* base) { return base != nullptr && f.offset >= 0; }

template <typename T>
inline const T& At(const char* base, int32_t offset) {
  return *reinterpret_cast<const T*>(base + offset);
}

inline size_t VarintLen(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

inline uint64_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
inline uint64_t ZigZag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// A singular scalar as 64 bits (int32 and enum sign-extended, float and
// double as their bit patterns). Returns whether the field is written.
inline bool ScalarBits(const FieldPlan& f, const Message& m, const Reflection* r, const char* base, uint64_t* bits) {
  uint64_t b = 0;
  if (Direct(f, base)) {
    const char* p = base + f.offset;
    switch (f.kind) {
      case Kind::kInt32: case Kind::kSInt32: case Kind::kSFixed32: case Kind::kEnum: {
        int32_t v;
        std::memcpy(&v, p, 4);
        b = static_cast<uint64_t>(static_cast<int64_t>(v));
        break;
      }
      case Kind::kUInt32: case Kind::kFixed32: case Kind::kFloat: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        b = v;
        break;
      }
      case Kind::kBool:
        b = *reinterpret_cast<const bool*>(p) ? 1 : 0;
        break;
      default:
        std::memcpy(&b, p, 8);
        break;
    }
  } else {
    switch (f.kind) {
      case Kind::kInt64: case Kind::kSInt64: case Kind::kSFixed64: b = static_cast<uint64_t>(r->GetInt64(m, f.fd)); break;
      case Kind::kUInt64: case Kind::kFixed64: b = r->GetUInt64(m, f.fd); break;
      case Kind::kDouble: b = std::bit_cast<uint64_t>(r->GetDouble(m, f.fd)); break;
      case Kind::kInt32: case Kind::kSInt32: case Kind::kSFixed32:
        b = static_cast<uint64_t>(static_cast<int64_t>(r->GetInt32(m, f.fd)));
        break;
      case Kind::kEnum: b = static_cast<uint64_t>(static_cast<int64_t>(r->GetEnumValue(m, f.fd))); break;
      case Kind::kUInt32: case Kind::kFixed32: b = r->GetUInt32(m, f.fd); break;
      case Kind::kFloat: b = std::bit_cast<uint32_t>(r->GetFloat(m, f.fd)); break;
      case Kind::kBool: b = r->GetBool(m, f.fd) ? 1 : 0; break;
      default: break;
    }
    if (f.has_presence) {
      *bits = b;
      return r->HasField(m, f.fd);
    }
  }
  *bits = b;
  // Negative zero compares equal to zero and is left out; NaN is written.
  if (f.kind == Kind::kDouble) return std::bit_cast<double>(b) != 0.0;
  if (f.kind == Kind::kFloat) return std::bit_cast<float>(static_cast<uint32_t>(b)) != 0.0f;
  return b != 0;
}

inline uint64_t VarintFromBits(Kind kind, uint64_t bits) {
  if (kind == Kind::kSInt32) return ZigZag32(static_cast<int32_t>(bits));
  if (kind == Kind::kSInt64) return ZigZag64(static_cast<int64_t>(bits));
  return bits;
}

// The string to write, or nullptr when the field is left out.
inline const std::string* StringOf(const FieldPlan& f, const Message& m, const Reflection* r, const char* base,
                                   std::string* scratch) {
  if (Direct(f, base)) {
    const std::string& s = At<ArenaStringPtr>(base, f.offset).Get();
    return s.empty() ? nullptr : &s;
  }
  const std::string& s = r->GetStringReference(m, f.fd, scratch);
  if (f.has_presence) return r->HasField(m, f.fd) ? &s : nullptr;
  return s.empty() ? nullptr : &s;
}

// The sub-message to write, or nullptr when the field is left out.
inline const Message* SubMessageOf(const FieldPlan& f, const Message& m, const Reflection* r, const char* base) {
  if (Direct(f, base)) {
    const Message* sub = At<const Message*>(base, f.offset);
    return sub != nullptr || !f.always_present ? sub : f.sub_default;
  }
  if (r->HasField(m, f.fd) || f.always_present) return &r->GetMessage(m, f.fd);
  return nullptr;
}

template <typename T>
inline const RepeatedField<T>& ScalarList(const FieldPlan& f, const Message& m, const Reflection* r, const char* base) {
  return Direct(f, base) ? At<RepeatedField<T>>(base, f.offset) : r->GetRepeatedField<T>(m, f.fd);
}

inline const RepeatedPtrField<std::string>& StringList(const FieldPlan& f, const Message& m, const Reflection* r,
                                                       const char* base) {
  return Direct(f, base) ? At<RepeatedPtrField<std::string>>(base, f.offset)
                         : r->GetRepeatedPtrField<std::string>(m, f.fd);
}

inline const RepeatedPtrField<Message>& MessageList(const FieldPlan& f, const Message& m, const Reflection* r,
                                                    const char* base) {
  return Direct(f, base) ? At<RepeatedPtrField<Message>>(base, f.offset) : r->GetRepeatedPtrField<Message>(m, f.fd);
}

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

// The varint payload of one list element.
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

template <typename T>
uint8_t* WritePackedFixed(const RepeatedField<T>& list, uint8_t* p) {
  return PutBytesBack(p, list.data(), sizeof(T) * static_cast<size_t>(list.size()));
}

// Payload size of a packed list (0 when empty).
size_t PackedPayloadSize(const FieldPlan& f, const Message& m, const Reflection* r, const char* base) {
  switch (f.kind) {
    case Kind::kInt64: return PackedVarintSize<Kind::kInt64>(ScalarList<int64_t>(f, m, r, base));
    case Kind::kUInt64: return PackedVarintSize<Kind::kUInt64>(ScalarList<uint64_t>(f, m, r, base));
    case Kind::kInt32: return PackedVarintSize<Kind::kInt32>(ScalarList<int32_t>(f, m, r, base));
    case Kind::kUInt32: return PackedVarintSize<Kind::kUInt32>(ScalarList<uint32_t>(f, m, r, base));
    case Kind::kSInt32: return PackedVarintSize<Kind::kSInt32>(ScalarList<int32_t>(f, m, r, base));
    case Kind::kSInt64: return PackedVarintSize<Kind::kSInt64>(ScalarList<int64_t>(f, m, r, base));
    case Kind::kBool: return ScalarList<bool>(f, m, r, base).size();
    case Kind::kEnum: {
      size_t n = 0;
      int count = r->FieldSize(m, f.fd);
      for (int i = 0; i < count; ++i) n += VarintLen(VarintOf<Kind::kEnum>(r->GetRepeatedEnumValue(m, f.fd, i)));
      return n;
    }
    case Kind::kFixed64: case Kind::kSFixed64: case Kind::kDouble:
      return 8 * static_cast<size_t>(ScalarList<uint64_t>(f, m, r, base).size());
    case Kind::kFixed32: case Kind::kSFixed32: case Kind::kFloat:
      return 4 * static_cast<size_t>(ScalarList<uint32_t>(f, m, r, base).size());
    default: return 0;
  }
}

uint8_t* WritePackedPayload(const FieldPlan& f, const Message& m, const Reflection* r, const char* base,
                            uint8_t* p) {
  switch (f.kind) {
    case Kind::kInt64: return WritePackedVarint<Kind::kInt64>(ScalarList<int64_t>(f, m, r, base), p);
    case Kind::kUInt64: return WritePackedVarint<Kind::kUInt64>(ScalarList<uint64_t>(f, m, r, base), p);
    case Kind::kInt32: return WritePackedVarint<Kind::kInt32>(ScalarList<int32_t>(f, m, r, base), p);
    case Kind::kUInt32: return WritePackedVarint<Kind::kUInt32>(ScalarList<uint32_t>(f, m, r, base), p);
    case Kind::kSInt32: return WritePackedVarint<Kind::kSInt32>(ScalarList<int32_t>(f, m, r, base), p);
    case Kind::kSInt64: return WritePackedVarint<Kind::kSInt64>(ScalarList<int64_t>(f, m, r, base), p);
    case Kind::kBool: return WritePackedVarint<Kind::kBool>(ScalarList<bool>(f, m, r, base), p);
    case Kind::kEnum:
      for (int i = r->FieldSize(m, f.fd) - 1; i >= 0; --i) {
        p = PutVarintBack(p, VarintOf<Kind::kEnum>(r->GetRepeatedEnumValue(m, f.fd, i)));
      }
      return p;
    case Kind::kFixed64: return WritePackedFixed(ScalarList<uint64_t>(f, m, r, base), p);
    case Kind::kSFixed64: return WritePackedFixed(ScalarList<int64_t>(f, m, r, base), p);
    case Kind::kDouble: return WritePackedFixed(ScalarList<double>(f, m, r, base), p);
    case Kind::kFixed32: return WritePackedFixed(ScalarList<uint32_t>(f, m, r, base), p);
    case Kind::kSFixed32: return WritePackedFixed(ScalarList<int32_t>(f, m, r, base), p);
    case Kind::kFloat: return WritePackedFixed(ScalarList<float>(f, m, r, base), p);
    default: return p;
  }
}

inline size_t DelimitedSize(const FieldPlan& f, size_t payload) { return f.key_len + VarintLen(payload) + payload; }

size_t RepeatedSize(const FieldPlan& f, const Message& m, const Reflection* r, const char* base) {
  if (f.packed) {
    size_t payload = PackedPayloadSize(f, m, r, base);
    return payload ? DelimitedSize(f, payload) : 0;
  }
  size_t n = 0;
  if (f.kind == Kind::kMessage) {
    if (f.per_element) {
      int count = r->FieldSize(m, f.fd);
      for (int i = 0; i < count; ++i) n += DelimitedSize(f, MessageSize(*f.sub, r->GetRepeatedMessage(m, f.fd, i)));
    } else {
      for (const Message& e : MessageList(f, m, r, base)) n += DelimitedSize(f, MessageSize(*f.sub, e));
    }
  } else if (f.per_element) {
    int count = r->FieldSize(m, f.fd);
    std::string scratch;
    for (int i = 0; i < count; ++i) n += DelimitedSize(f, r->GetRepeatedStringReference(m, f.fd, i, &scratch).size());
  } else {
    for (const std::string& s : StringList(f, m, r, base)) n += DelimitedSize(f, s.size());
  }
  return n;
}

size_t FieldSize(const FieldPlan& f, const Message& m, const Reflection* r, const char* base) {
  if (f.repeated) return RepeatedSize(f, m, r, base);
  switch (f.wire_type) {
    case kWireVarint: {
      uint64_t bits;
      return ScalarBits(f, m, r, base, &bits) ? f.key_len + VarintLen(VarintFromBits(f.kind, bits)) : 0;
    }
    case kWireFixed64: {
      uint64_t bits;
      return ScalarBits(f, m, r, base, &bits) ? f.key_len + 8 : 0;
    }
    case kWireFixed32: {
      uint64_t bits;
      return ScalarBits(f, m, r, base, &bits) ? f.key_len + 4 : 0;
    }
    default:
      break;
  }
  if (f.kind == Kind::kMessage) {
    const Message* sub = SubMessageOf(f, m, r, base);
    return sub ? DelimitedSize(f, MessageSize(*f.sub, *sub)) : 0;
  }
  std::string scratch;
  const std::string* s = StringOf(f, m, r, base, &scratch);
  return s ? DelimitedSize(f, s->size()) : 0;
}

uint8_t* WriteRepeated(const FieldPlan& f, const Message& m, const Reflection* r, const char* base, uint8_t* p) {
  if (f.packed) {
    uint8_t* end = p;
    p = WritePackedPayload(f, m, r, base, p);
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
      const auto& list = MessageList(f, m, r, base);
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
    const auto& list = StringList(f, m, r, base);
    for (int i = list.size() - 1; i >= 0; --i) write_one(list.Get(i));
  }
  return p;
}

uint8_t* WriteField(const FieldPlan& f, const Message& m, const Reflection* r, const char* base, uint8_t* p) {
  if (f.repeated) return WriteRepeated(f, m, r, base, p);
  uint64_t bits;
  switch (f.wire_type) {
    case kWireVarint:
      if (!ScalarBits(f, m, r, base, &bits)) return p;
      return PutKeyBack(PutVarintBack(p, VarintFromBits(f.kind, bits)), f);
    case kWireFixed64:
      if (!ScalarBits(f, m, r, base, &bits)) return p;
      return PutKeyBack(PutFixedBack(p, bits), f);
    case kWireFixed32:
      if (!ScalarBits(f, m, r, base, &bits)) return p;
      return PutKeyBack(PutFixedBack(p, static_cast<uint32_t>(bits)), f);
    default:
      break;
  }
  if (f.kind == Kind::kMessage) {
    const Message* sub = SubMessageOf(f, m, r, base);
    if (sub == nullptr) return p;
    uint8_t* end = p;
    p = WriteMessage(*f.sub, *sub, p);
    p = PutVarintBack(p, static_cast<uint64_t>(end - p));
    return PutKeyBack(p, f);
  }
  std::string scratch;
  const std::string* s = StringOf(f, m, r, base, &scratch);
  if (s == nullptr) return p;
  p = PutBytesBack(p, s->data(), s->size());
  p = PutVarintBack(p, s->size());
  return PutKeyBack(p, f);
}

inline const char* DirectBase(const MessagePlan& plan, const Message& m, const Reflection* r) {
  return r == plan.layout ? reinterpret_cast<const char*>(&m) : nullptr;
}

size_t MessageSize(const MessagePlan& plan, const Message& m) {
  const Reflection* r = m.GetReflection();
  const char* base = DirectBase(plan, m, r);
  size_t n = 0;
  for (const FieldPlan& f : plan.fields) n += FieldSize(f, m, r, base);
  return n;
}

// Writes m so that its encoding ends at p; returns where it starts. Lengths
// of sub-messages come from the bytes just written.
uint8_t* WriteMessage(const MessagePlan& plan, const Message& m, uint8_t* p) {
  const Reflection* r = m.GetReflection();
  const char* base = DirectBase(plan, m, r);
  for (auto it = plan.fields.rbegin(); it != plan.fields.rend(); ++it) p = WriteField(*it, m, r, base, p);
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

size_t Size(const Message& m) { return MessageSize(PlanFor(m), m); }

void MarshalAppend(const Message& m, std::string* out) {
  const MessagePlan& plan = PlanFor(m);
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
  return DecodeMessage(PlanFor(*m), reinterpret_cast<const uint8_t*>(data.data()), data.size(), m, 0);
}

const Message* MessageTypeByName(std::string_view full_name) {
  const Descriptor* desc = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (desc == nullptr) return nullptr;
  return MessageFactory::generated_factory()->GetPrototype(desc);
}

}  // namespace watchmere
