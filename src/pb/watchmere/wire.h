// Building blocks of the generated wire codec (the *.codec.cc files that
// tools/protoc-gen-wmcodec writes from each schema). Generated code reads and
// writes messages only through their public accessors; this header holds the
// byte-level work those functions share.
//
// Encoding runs backwards: every writer takes p, the start of what is already
// written, places its bytes just before it and returns the new start. So a
// sub-message's length is known from the bytes just written and no size is
// computed twice.
//
// Decoding goes through a Reader over one message's bytes. Its Read*
// functions return false on failure and keep what failed, so the generated
// decoder returns Error(what) with the message's or field's name.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

static_assert(std::endian::native == std::endian::little, "fixed-width fields are copied as little-endian");

namespace watchmere::wire {

using google::protobuf::RepeatedField;

inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kBytes = 2;
inline constexpr int kEndGroup = 4;
inline constexpr int kFixed32 = 5;

// Sub-message decoding recurses; only a recursive schema can nest deeper
// than its own shape, and this keeps such input from exhausting the stack.
inline constexpr int kMaxDepth = 100;

inline uint64_t ZigZag32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
inline uint64_t ZigZag64(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int32_t UnZigZag32(uint64_t v) {
  uint32_t n = static_cast<uint32_t>(v);
  return static_cast<int32_t>((n >> 1) ^ (0u - (n & 1)));
}
inline int64_t UnZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (0 - (v & 1))); }

// ---------------------------------------------------------------------------
// Sizes. Signed 32-bit values (int32, enum) are sign-extended to 64 bits.

constexpr size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
constexpr size_t TagSize(uint32_t number) { return VarintSize(uint64_t{number} << 3); }
inline size_t Int64Size(int64_t v) { return VarintSize(static_cast<uint64_t>(v)); }
inline size_t Int32Size(int32_t v) { return VarintSize(static_cast<uint64_t>(static_cast<int64_t>(v))); }
inline size_t UInt64Size(uint64_t v) { return VarintSize(v); }
inline size_t UInt32Size(uint32_t v) { return VarintSize(v); }
inline size_t SInt32Size(int32_t v) { return VarintSize(ZigZag32(v)); }
inline size_t SInt64Size(int64_t v) { return VarintSize(ZigZag64(v)); }
// A length-delimited payload of n bytes with its length in front.
inline size_t DelimitedSize(size_t n) { return VarintSize(n) + n; }

// The varint of one list element: signed values sign-extended, bools 0 or 1.
template <typename T>
inline uint64_t VarintOf(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <typename T>
inline uint64_t ZigZagOf(T v) {
  if constexpr (sizeof(T) == 4) {
    return ZigZag32(v);
  } else {
    return ZigZag64(v);
  }
}

// Payload sizes of packed lists.
template <typename T>
size_t PackedVarintSize(const RepeatedField<T>& list) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<size_t>(list.size());
  } else {
    size_t n = 0;
    for (T v : list) n += VarintSize(VarintOf(v));
    return n;
  }
}

template <typename T>
size_t PackedZigZagSize(const RepeatedField<T>& list) {
  size_t n = 0;
  for (T v : list) n += VarintSize(ZigZagOf(v));
  return n;
}

template <typename T>
size_t PackedFixedSize(const RepeatedField<T>& list) {
  return sizeof(T) * static_cast<size_t>(list.size());
}

// ---------------------------------------------------------------------------
// Writers, backwards.

inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<uint8_t>(v);
    return p;
  }
  p -= VarintSize(v);
  uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *q = static_cast<uint8_t>(v);
  return p;
}

template <typename T>
inline uint8_t* PutFixedBits(uint8_t* p, T v) {
  p -= sizeof(T);
  std::memcpy(p, &v, sizeof(T));
  return p;
}

// The key of field kNumber with wire type kWireType, folded at compile time.
template <uint32_t kNumber, int kWireType>
inline uint8_t* PutKey(uint8_t* p) {
  constexpr uint64_t kKey = (uint64_t{kNumber} << 3) | kWireType;
  if constexpr (kKey < 0x80) {
    *--p = static_cast<uint8_t>(kKey);
    return p;
  } else {
    return PutVarint(p, kKey);
  }
}

// Whole fields: key and value.
template <uint32_t kNumber>
inline uint8_t* PutInt64(uint8_t* p, int64_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, static_cast<uint64_t>(v)));
}
template <uint32_t kNumber>
inline uint8_t* PutInt32(uint8_t* p, int32_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(v))));
}
template <uint32_t kNumber>
inline uint8_t* PutUInt64(uint8_t* p, uint64_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutUInt32(uint8_t* p, uint32_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutSInt32(uint8_t* p, int32_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, ZigZag32(v)));
}
template <uint32_t kNumber>
inline uint8_t* PutSInt64(uint8_t* p, int64_t v) {
  return PutKey<kNumber, kVarint>(PutVarint(p, ZigZag64(v)));
}
template <uint32_t kNumber>
inline uint8_t* PutBool(uint8_t* p, bool v) {
  *--p = v ? 1 : 0;
  return PutKey<kNumber, kVarint>(p);
}
template <uint32_t kNumber>
inline uint8_t* PutDouble(uint8_t* p, double v) {
  return PutKey<kNumber, kFixed64>(PutFixedBits(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutFloat(uint8_t* p, float v) {
  return PutKey<kNumber, kFixed32>(PutFixedBits(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutFixed64(uint8_t* p, uint64_t v) {
  return PutKey<kNumber, kFixed64>(PutFixedBits(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutFixed32(uint8_t* p, uint32_t v) {
  return PutKey<kNumber, kFixed32>(PutFixedBits(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutSFixed64(uint8_t* p, int64_t v) {
  return PutKey<kNumber, kFixed64>(PutFixedBits(p, v));
}
template <uint32_t kNumber>
inline uint8_t* PutSFixed32(uint8_t* p, int32_t v) {
  return PutKey<kNumber, kFixed32>(PutFixedBits(p, v));
}

// Key and length of a length-delimited field whose n payload bytes are
// already written after p.
template <uint32_t kNumber>
inline uint8_t* PutKeyAndLength(uint8_t* p, size_t n) {
  return PutKey<kNumber, kBytes>(PutVarint(p, n));
}

// A string or bytes field.
template <uint32_t kNumber>
inline uint8_t* PutBytes(uint8_t* p, const std::string& s) {
  p -= s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return PutKeyAndLength<kNumber>(p, s.size());
}

// Packed lists, written whole: elements in order, then length and key.
template <uint32_t kNumber, typename T>
uint8_t* PutPackedVarint(uint8_t* p, const RepeatedField<T>& list) {
  uint8_t* end = p;
  for (int i = list.size() - 1; i >= 0; --i) p = PutVarint(p, VarintOf(list.Get(i)));
  return PutKeyAndLength<kNumber>(p, static_cast<size_t>(end - p));
}

template <uint32_t kNumber, typename T>
uint8_t* PutPackedZigZag(uint8_t* p, const RepeatedField<T>& list) {
  uint8_t* end = p;
  for (int i = list.size() - 1; i >= 0; --i) p = PutVarint(p, ZigZagOf(list.Get(i)));
  return PutKeyAndLength<kNumber>(p, static_cast<size_t>(end - p));
}

template <uint32_t kNumber, typename T>
uint8_t* PutPackedFixed(uint8_t* p, const RepeatedField<T>& list) {
  size_t n = PackedFixedSize(list);
  p -= n;
  if (n) std::memcpy(p, list.data(), n);
  return PutKeyAndLength<kNumber>(p, n);
}

// Grows *out by n bytes and returns the end of the encoding to write there.
uint8_t* Extend(std::string* out, size_t n);

// Stops the program when an encoding did not fill exactly the space that
// Size measured: only a message changed while being encoded gets there.
void CheckFilled(const uint8_t* start, const uint8_t* begin, const google::protobuf::Message& m);

// ---------------------------------------------------------------------------
// Decoding.

struct Tag {
  int32_t number = 0;  // the key's low 32 bits after the wire type
  int wire_type = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view data)
      : begin_(reinterpret_cast<const uint8_t*>(data.data())), p_(begin_), end_(begin_ + data.size()) {}

  bool Done() const { return p_ >= end_; }

  // Reads the next key. Fails on a bad varint, an end-group key or a field
  // number of 0 or less; Error(message name) then gives the text.
  bool ReadTag(Tag* tag) {
    tag_start_ = p_;
    uint64_t key;
    if (!ReadVarint(&key)) return false;
    tag->wire_type = static_cast<int>(key & 7);
    tag->number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (tag->wire_type == kEndGroup) return Fail(Failure::kEndGroup);
    if (tag->number <= 0) return Fail(Failure::kIllegalTag, *tag);
    return true;
  }

  // Field readers first check the key's wire type against the field's kind;
  // on a mismatch Error(field code name) names the field.
  bool ReadInt64(Tag tag, int64_t* v) { return ReadVarintAs(tag, v); }
  bool ReadInt32(Tag tag, int32_t* v) { return ReadVarintAs(tag, v); }
  bool ReadUInt64(Tag tag, uint64_t* v) { return ReadVarintAs(tag, v); }
  bool ReadUInt32(Tag tag, uint32_t* v) { return ReadVarintAs(tag, v); }
  bool ReadBool(Tag tag, bool* v) { return ReadVarintAs(tag, v); }
  bool ReadSInt32(Tag tag, int32_t* v) {
    uint64_t u;
    if (!ReadVarintAs(tag, &u)) return false;
    *v = UnZigZag32(u);
    return true;
  }
  bool ReadSInt64(Tag tag, int64_t* v) {
    uint64_t u;
    if (!ReadVarintAs(tag, &u)) return false;
    *v = UnZigZag64(u);
    return true;
  }
  bool ReadDouble(Tag tag, double* v) { return ReadFixedAs(tag, v); }
  bool ReadFloat(Tag tag, float* v) { return ReadFixedAs(tag, v); }
  bool ReadFixed64(Tag tag, uint64_t* v) { return ReadFixedAs(tag, v); }
  bool ReadFixed32(Tag tag, uint32_t* v) { return ReadFixedAs(tag, v); }
  bool ReadSFixed64(Tag tag, int64_t* v) { return ReadFixedAs(tag, v); }
  bool ReadSFixed32(Tag tag, int32_t* v) { return ReadFixedAs(tag, v); }

  // A length-delimited payload (string, bytes, sub-message).
  bool ReadBytes(Tag tag, std::string_view* payload) {
    if (tag.wire_type != kBytes) return Fail(Failure::kWrongWireType, tag);
    size_t n;
    if (!ReadLength(&n)) return false;
    *payload = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  // Repeated scalars take one element (the kind's own wire type) or a packed
  // run (wire type 2), appending either way.
  template <typename T>
  bool ReadPackedVarint(Tag tag, RepeatedField<T>* list) {
    // int32 and enum keep the low 32 bits; bool is any non-zero.
    return ReadVarints(tag, list, [](uint64_t v) { return static_cast<T>(v); });
  }

  template <typename T>
  bool ReadPackedZigZag(Tag tag, RepeatedField<T>* list) {
    return ReadVarints(tag, list, [](uint64_t v) -> T {
      if constexpr (sizeof(T) == 4) {
        return UnZigZag32(v);
      } else {
        return UnZigZag64(v);
      }
    });
  }

  template <typename T>
  bool ReadPackedFixed(Tag tag, RepeatedField<T>* list) {
    constexpr int kElementWireType = sizeof(T) == 8 ? kFixed64 : kFixed32;
    if (tag.wire_type == kElementWireType) {
      T v;
      if (!ReadFixed(&v)) return false;
      list->Add(v);
      return true;
    }
    if (tag.wire_type != kBytes) return Fail(Failure::kWrongWireType, tag);
    size_t n;
    if (!ReadLength(&n)) return false;
    if (n % sizeof(T) != 0) return Fail(Failure::kEof);
    int count = static_cast<int>(n / sizeof(T));
    if (list->empty()) list->Reserve(count);
    for (int i = 0; i < count; ++i) {
      T v;
      std::memcpy(&v, p_, sizeof(T));
      p_ += sizeof(T);
      list->Add(v);
    }
    return true;
  }

  // Passes over the unknown field whose key ReadTag just read, groups
  // included; fails with the skip routine's errors.
  bool Skip();

  // The error of the last failure. what names the message after ReadTag and
  // Skip, the field (its code name) after a field reader; only the texts of
  // the end-group, illegal-tag and wrong-wire-type errors use it.
  base::Error Error(std::string_view what) const;

 private:
  enum class Failure : uint8_t {
    kNone,
    kEof,
    kOverflow,
    kInvalidLength,
    kEndGroup,
    kIllegalTag,
    kWrongWireType,
    kIllegalWireType,
    kUnexpectedEndOfGroup,
  };

  bool Fail(Failure f, Tag tag = {}) {
    failure_ = f;
    failed_tag_ = tag;
    return false;
  }

  bool ReadVarint(uint64_t* v) { return ReadVarint(v, end_); }
  // Reads a varint of at most 10 bytes ending before limit. Bits past the
  // 64th are dropped; an 11th byte is an overflow even when the input ends.
  bool ReadVarint(uint64_t* v, const uint8_t* limit) {
    // One- and two-byte varints (keys, lengths, small numbers) inline.
    if (p_ < limit && *p_ < 0x80) {
      *v = *p_++;
      return true;
    }
    if (limit - p_ >= 2 && p_[1] < 0x80) {
      *v = (p_[0] & 0x7F) | (static_cast<uint64_t>(p_[1]) << 7);
      p_ += 2;
      return true;
    }
    return ReadVarintSlow(v, limit);
  }
  bool ReadVarintSlow(uint64_t* v, const uint8_t* limit);

  template <typename T>
  bool ReadVarintAs(Tag tag, T* v) {
    if (tag.wire_type != kVarint) return Fail(Failure::kWrongWireType, tag);
    uint64_t u;
    if (!ReadVarint(&u)) return false;
    *v = static_cast<T>(u);  // int32 and enum keep the low 32 bits; bool is any non-zero
    return true;
  }

  template <typename T>
  bool ReadFixed(T* v) {
    if (static_cast<size_t>(end_ - p_) < sizeof(T)) return Fail(Failure::kEof);
    std::memcpy(v, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }

  template <typename T>
  bool ReadFixedAs(Tag tag, T* v) {
    if (tag.wire_type != (sizeof(T) == 8 ? kFixed64 : kFixed32)) return Fail(Failure::kWrongWireType, tag);
    return ReadFixed(v);
  }

  // A payload length that fits in the rest of the input.
  bool ReadLength(size_t* n);

  // One varint element or a packed run of them, each appended as decode(v).
  template <typename T, typename Decode>
  bool ReadVarints(Tag tag, RepeatedField<T>* list, Decode decode) {
    uint64_t v;
    if (tag.wire_type == kVarint) {
      if (!ReadVarint(&v)) return false;
      list->Add(decode(v));
      return true;
    }
    const uint8_t* run_end;
    if (!ReadRun(tag, list, &run_end)) return false;
    while (p_ < run_end) {
      if (!ReadVarint(&v, run_end)) return false;  // an element may not run past its run
      list->Add(decode(v));
    }
    return true;
  }

  // Starts a packed varint run: reads its length, and reserves the list's
  // room once (when still empty) from the count of final varint bytes.
  template <typename T>
  bool ReadRun(Tag tag, RepeatedField<T>* list, const uint8_t** run_end) {
    if (tag.wire_type != kBytes) return Fail(Failure::kWrongWireType, tag);
    size_t n;
    if (!ReadLength(&n)) return false;
    *run_end = p_ + n;
    if (list->empty()) {
      int count = 0;
      for (const uint8_t* q = p_; q < *run_end; ++q) count += *q < 0x80;
      if (count > 0) list->Reserve(count);
    }
    return true;
  }

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* tag_start_ = nullptr;
  Failure failure_ = Failure::kNone;
  Tag failed_tag_;
};

// The error of a message nested deeper than kMaxDepth.
base::Error NestingTooDeep();

// ---------------------------------------------------------------------------
// A scalar field that the schema marks deprecated. protoc marks its generated
// accessors deprecated too, so the codec reaches it through reflection.

class DeprecatedField {
 public:
  DeprecatedField(const google::protobuf::Descriptor* type, int number) : fd_(type->FindFieldByNumber(number)) {}

  template <typename T>
  T Get(const google::protobuf::Message& m) const {
    const google::protobuf::Reflection* r = m.GetReflection();
    if constexpr (std::is_same_v<T, bool>) {
      return r->GetBool(m, fd_);
    } else if constexpr (std::is_same_v<T, double>) {
      return r->GetDouble(m, fd_);
    } else if constexpr (std::is_same_v<T, float>) {
      return r->GetFloat(m, fd_);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return r->GetInt64(m, fd_);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      return r->GetUInt64(m, fd_);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      return r->GetUInt32(m, fd_);
    } else {
      static_assert(std::is_same_v<T, int32_t>);
      return fd_->type() == google::protobuf::FieldDescriptor::TYPE_ENUM ? r->GetEnumValue(m, fd_)
                                                                         : r->GetInt32(m, fd_);
    }
  }

  template <typename T>
  void Set(google::protobuf::Message* m, T v) const {
    const google::protobuf::Reflection* r = m->GetReflection();
    if constexpr (std::is_same_v<T, bool>) {
      r->SetBool(m, fd_, v);
    } else if constexpr (std::is_same_v<T, double>) {
      r->SetDouble(m, fd_, v);
    } else if constexpr (std::is_same_v<T, float>) {
      r->SetFloat(m, fd_, v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      r->SetInt64(m, fd_, v);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      r->SetUInt64(m, fd_, v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      r->SetUInt32(m, fd_, v);
    } else {
      static_assert(std::is_same_v<T, int32_t>);
      if (fd_->type() == google::protobuf::FieldDescriptor::TYPE_ENUM) {
        r->SetEnumValue(m, fd_, v);
      } else {
        r->SetInt32(m, fd_, v);
      }
    }
  }

 private:
  const google::protobuf::FieldDescriptor* fd_;
};

// ---------------------------------------------------------------------------
// Codecs by message type, for callers that hold a google::protobuf::Message.
// Each generated file registers its messages at start-up.

struct MessageCodec {
  const google::protobuf::Message* prototype;  // the generated class's default instance
  size_t (*size)(const google::protobuf::Message&);
  void (*marshal_append)(const google::protobuf::Message&, std::string*);
  base::Error (*unmarshal)(std::string_view, google::protobuf::Message*);
};

bool RegisterCodecs(std::initializer_list<MessageCodec> codecs);

// The codec of the type, or nullptr when no generated codec for it is linked.
const MessageCodec* FindCodec(const google::protobuf::Descriptor* type);

}  // namespace watchmere::wire
