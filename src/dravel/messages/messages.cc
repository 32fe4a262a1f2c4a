/*
 * Encodes gossip messages into frames and decodes them again. Encode writes a three-byte header
 * and lets the message append its body; on the way back, Parse checks the header, and Decode
 * unpacks the body and hands its root to ReadBody, which takes the fields through ForEachField,
 * ReadUint and ReadString. Bad input comes back as an error, while encoding a type that is not
 * Known aborts. No mutable state is shared between calls.
 */
#include "dravel/messages/messages.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/format.h"

namespace dravel::messages {

namespace {

// Encode and Parse both ask this, so a new type has to be added here before it can be sent or
// received.
bool Known(Type t) { return t == Type::kState; }

// Field names in byte order: the encoder writes them this way so that every
// node produces the same bytes for the same message.
constexpr std::string_view kNewState = "NewState";
constexpr std::string_view kNodeName = "NodeName";
constexpr std::string_view kTime = "Time";

}  // namespace

std::string String(Type type) {
  switch (type) {
    case Type::kInvalid:
      return "invalid";
    case Type::kState:
      return "state";
  }
  return "<invalid type " + std::to_string(static_cast<unsigned>(type)) + ">";
}

void State::WriteBody(MsgpackWriter& w) const {
  // The count has to match the key and value pairs written below, or a reader misreads what
  // follows.
  w.MapHeader(3);
  w.String(kNewState);
  w.Uint(static_cast<uint64_t>(new_state));
  w.String(kNodeName);
  w.String(node_name);
  w.String(kTime);
  w.Uint(time);
}

// Fills a fresh State and moves it in only on success: an error leaves this object as it was, and
// a missing field gets its default, not the old value. Unknown keys are skipped, and a repeated
// key keeps its last value.
base::Error State::ReadBody(const msgpack::object& root) {
  State out;
  base::Error err = ForEachField(root, [&](std::string_view key, const msgpack::object& v) -> base::Error {
    if (key == kNewState) {
      auto u = ReadUint(v, key);
      if (!u.Ok()) return u.Error();
      out.new_state = static_cast<peer::State>(*u);
    } else if (key == kNodeName) {
      auto s = ReadString(v, key);
      if (!s.Ok()) return s.Error();
      out.node_name = std::move(*s);
    } else if (key == kTime) {
      auto u = ReadUint(v, key);
      if (!u.Ok()) return u.Error();
      out.time = *u;
    }
    return {};
  });
  if (err) return err;
  *this = std::move(out);
  return {};
}

std::string State::String() const { return node_name + " @" + std::to_string(time) + ": " + peer::String(new_state); }

base::Result<std::string> Encode(const Message& msg) {
  Type t = msg.GetType();
  if (!Known(t)) {
    std::fputs("ty must be a known, valid type\n", stderr);
    std::abort();
  }
  std::string out;
  out.push_back(static_cast<char>(kMagic >> 8));
  out.push_back(static_cast<char>(kMagic & 0xFF));
  out.push_back(static_cast<char>(t));
  MsgpackWriter w(&out);
  msg.WriteBody(w);
  return out;
}

base::Result<Parsed> Parse(std::string_view frame) {
  if (frame.size() < 3) return base::New("payload too small for message");
  // char may be signed, and a byte such as 0x80 would then spread its sign bits over the magic
  // number.
  auto b = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
  uint16_t magic = static_cast<uint16_t>(b(0) << 8 | b(1));
  if (magic != kMagic) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", magic);
    return base::New(std::string("invalid magic header ") + hex);
  }
  Type t = static_cast<Type>(b(2));
  if (!Known(t)) return base::New("invalid message type " + std::to_string(b(2)));
  return Parsed{frame.substr(3), t};
}

base::Result<msgpack::object_handle> Unpack(std::string_view body, const DecodeLimits& limits) {
  // insufficient_bytes derives from std::exception, so it has to be caught first to keep its own
  // text; exceeded limits end in the general handler.
  try {
    size_t off = 0;
    msgpack::unpack_limit lim(limits.array, limits.map, limits.str, limits.bin, limits.ext, limits.depth);
    return msgpack::unpack(body.data(), body.size(), off, nullptr, nullptr, lim);
  } catch (const msgpack::insufficient_bytes&) {
    return base::New("msgpack decode error: unexpected end of body");
  } catch (const std::exception& e) {
    return base::New(std::string("msgpack decode error: ") + e.what());
  }
}

base::Error Decode(std::string_view body, Message* msg, const DecodeLimits& limits) {
  // The handle owns the memory behind the root object, so it has to live until ReadBody returns,
  // and ReadBody must copy what it keeps.
  auto handle = Unpack(body, limits);
  if (!handle.Ok()) return handle.Error();
  return msg->ReadBody(handle->get());
}

// Nil reads as 0; a negative number, a float or a string is refused.
base::Result<uint64_t> ReadUint(const msgpack::object& o, std::string_view field) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64;
  if (o.type == msgpack::type::NIL) return uint64_t{0};
  return base::New("msgpack decode error: field " + std::string(field) + " is not an unsigned integer");
}

base::Result<std::string> ReadString(const msgpack::object& o, std::string_view field) {
  if (o.type == msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  if (o.type == msgpack::type::NIL) return std::string();
  return base::New("msgpack decode error: field " + std::string(field) + " is not a string");
}

base::Error ForEachField(const msgpack::object& o,
                         const std::function<base::Error(std::string_view, const msgpack::object&)>& fn) {
  if (o.type != msgpack::type::MAP) return base::New("msgpack decode error: message body is not a map");
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack::object_kv& kv = o.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) return base::New("msgpack decode error: map key is not a string");
    if (base::Error err = fn(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size), kv.val)) return err;
  }
  return {};
}

// Compares names only, not Lamport times, so a State with an older time can still supersede a
// newer one.
bool BroadcastWrapper::Invalidates(const Broadcast& other) const {
  auto* o = dynamic_cast<const BroadcastWrapper*>(&other);
  return o != nullptr && o->Name() == Name();
}

base::Result<std::unique_ptr<BroadcastWrapper>> NewBroadcast(std::unique_ptr<Message> msg,
                                                             std::function<void()> on_done) {
  // Encoded before msg is moved, and only once: the wrapper keeps these bytes for every send. msg
  // must not be null.
  auto data = Encode(*msg);
  if (!data.Ok()) return data.Error();
  return std::make_unique<BroadcastWrapper>(std::move(msg), std::move(*data), std::move(on_done));
}

}  // namespace dravel::messages
