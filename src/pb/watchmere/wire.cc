#include "pb/watchmere/wire.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pb/watchmere/codec.h"

namespace watchmere::wire {
namespace {

constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

uint8_t* Extend(std::string* out, size_t n) {
  out->resize(out->size() + n);
  return reinterpret_cast<uint8_t*>(out->data()) + out->size();
}

void CheckFilled(const uint8_t* start, const uint8_t* begin, const google::protobuf::Message& m) {
  if (start == begin) return;
  std::fprintf(stderr, "watchmere codec: %s changed while being encoded\n", m.GetDescriptor()->full_name().c_str());
  std::abort();
}

bool Reader::ReadVarintSlow(uint64_t* v, const uint8_t* limit) {
  uint64_t value = 0;
  const uint8_t* q = p_;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return Fail(Failure::kOverflow);
    if (q >= limit) return Fail(Failure::kEof);
    uint8_t b = *q++;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *v = value;
  p_ = q;
  return true;
}

bool Reader::ReadLength(size_t* n) {
  uint64_t v;
  if (!ReadVarint(&v)) return false;
  const uint64_t pos = static_cast<uint64_t>(p_ - begin_);
  if (v > kMaxInt || v > kMaxInt - pos) return Fail(Failure::kInvalidLength);  // negative, or the end overflows
  if (v > static_cast<uint64_t>(end_ - p_)) return Fail(Failure::kEof);
  *n = static_cast<size_t>(v);
  return true;
}

// The skip routine measures the field from its key, so a group is passed
// over with everything up to its matching end, by nesting depth alone.
// Fixed-width and length-delimited payloads may reach past the input while
// measuring; the end is checked once at the end.
bool Reader::Skip() {
  const uint8_t* const start = tag_start_;
  p_ = start;
  uint64_t length = 0;  // from start; may pass the input's end
  int depth = 0;
  while (p_ < end_) {
    uint64_t key;
    if (!ReadVarint(&key)) return false;
    int wire_type = static_cast<int>(key & 7);
    length = static_cast<uint64_t>(p_ - start);
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored;
        if (!ReadVarint(&ignored)) return false;
        length = static_cast<uint64_t>(p_ - start);
        break;
      }
      case kFixed64:
        length += 8;
        break;
      case kBytes: {
        uint64_t n;
        if (!ReadVarint(&n)) return false;
        length = static_cast<uint64_t>(p_ - start);
        if (n > kMaxInt || n > kMaxInt - length) return Fail(Failure::kInvalidLength);
        length += n;
        break;
      }
      case 3:
        ++depth;
        break;
      case kEndGroup:
        if (depth == 0) return Fail(Failure::kUnexpectedEndOfGroup);
        --depth;
        break;
      case kFixed32:
        length += 4;
        break;
      default:
        return Fail(Failure::kIllegalWireType, Tag{0, wire_type});
    }
    if (depth == 0) {
      const uint64_t offset = static_cast<uint64_t>(start - begin_);
      if (length > kMaxInt || length > kMaxInt - offset) return Fail(Failure::kInvalidLength);
      if (length > static_cast<uint64_t>(end_ - start)) return Fail(Failure::kEof);
      p_ = start + length;
      return true;
    }
    // Inside a group the next key follows the payload just measured.
    if (length > static_cast<uint64_t>(end_ - start)) return Fail(Failure::kEof);
    p_ = start + length;
  }
  return Fail(Failure::kEof);
}

base::Error Reader::Error(std::string_view what) const {
  switch (failure_) {
    case Failure::kNone:
      return {};
    case Failure::kEof:
      return ErrUnexpectedEOF;
    case Failure::kOverflow:
      return ErrIntOverflowChecks;
    case Failure::kInvalidLength:
      return ErrInvalidLengthChecks;
    case Failure::kEndGroup:
      return base::New(fmt::format("proto: {}: wiretype end group for non-group", what));
    case Failure::kIllegalTag:
      return base::New(
          fmt::format("proto: {}: illegal tag {} (wire type {})", what, failed_tag_.number, failed_tag_.wire_type));
    case Failure::kWrongWireType:
      return base::New(fmt::format("proto: wrong wireType = {} for field {}", failed_tag_.wire_type, what));
    case Failure::kIllegalWireType:
      return base::New(fmt::format("proto: illegal wireType {}", failed_tag_.wire_type));
    case Failure::kUnexpectedEndOfGroup:
      return ErrUnexpectedEndOfGroupChecks;
  }
  return {};
}

base::Error NestingTooDeep() { return base::New("proto: message nesting too deep"); }

// ---------------------------------------------------------------------------
// Registry. Generated files register from static initialisers, so the list
// is built on first use; the map by descriptor is built on the first look-up,
// after start-up, when every descriptor can be asked for.

namespace {

struct Registry {
  std::mutex mu;
  std::vector<MessageCodec> pending;
  std::unordered_map<const google::protobuf::Descriptor*, MessageCodec> by_type;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: used until the process ends
  return *registry;
}

}  // namespace

bool RegisterCodecs(std::initializer_list<MessageCodec> codecs) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.pending.insert(r.pending.end(), codecs.begin(), codecs.end());
  return true;
}

const MessageCodec* FindCodec(const google::protobuf::Descriptor* type) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.pending.empty()) {
    for (const MessageCodec& c : r.pending) r.by_type.emplace(c.prototype->GetDescriptor(), c);
    r.pending.clear();
  }
  auto it = r.by_type.find(type);
  return it == r.by_type.end() ? nullptr : &it->second;
}

}  // namespace watchmere::wire
