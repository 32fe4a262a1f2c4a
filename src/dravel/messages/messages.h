// Gossip messages between cluster nodes: the frame (magic, type, MessagePack
// body), the State message, and the wrapper that puts a message into the
// membership layer's broadcast queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <msgpack.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dravel/lamport/lamport.h"
#include "dravel/messages/msgpack_writer.h"
#include "dravel/peer/peer.h"

namespace dravel::messages {

enum class Type : uint8_t { kInvalid = 0, kState = 1 };

// "invalid", "state", else "<invalid type N>".
std::string String(Type type);

// The 16-bit magic number that starts every frame.
inline constexpr uint16_t kMagic = 0x1201;

class Message {
 public:
  virtual ~Message() = default;
  // The key under which a newer message replaces an older one still queued.
  virtual std::string Name() const = 0;
  virtual Type GetType() const = 0;
  // Appends the MessagePack body.
  virtual void WriteBody(MsgpackWriter& w) const = 0;
  // Reads the body's root object (limits already applied by Decode).
  virtual base::Error ReadBody(const msgpack::object& root) = 0;
};

// A node's state as announced by that node at Lamport time `time`.
class State : public Message {
 public:
  State() = default;
  State(std::string node_name, peer::State new_state, lamport::Time time)
      : node_name(std::move(node_name)), new_state(new_state), time(time) {}

  std::string Name() const override { return node_name; }
  Type GetType() const override { return Type::kState; }
  void WriteBody(MsgpackWriter& w) const override;
  base::Error ReadBody(const msgpack::object& root) override;
  // "name @time: state"
  std::string String() const;

  bool operator==(const State& o) const {
    return node_name == o.node_name && new_state == o.new_state && time == o.time;
  }

  std::string node_name;
  peer::State new_state = peer::State::kViewer;
  lamport::Time time = 0;
};

// Upper bounds on what a body may make the decoder allocate: a header in
// the body cannot claim more than these, whatever the body's size.
struct DecodeLimits {
  size_t array = 1 << 16;
  size_t map = 1 << 10;
  size_t str = 1 << 16;
  size_t bin = 1 << 16;
  size_t ext = 1 << 16;
  size_t depth = 16;
};

// The frame: 0x12 0x01, the type byte, the body. A message of type 0 or of
// an unknown type is a programming error and aborts.
base::Result<std::string> Encode(const Message& msg);

struct Parsed {
  std::string_view body;  // a view into the frame
  Type type = Type::kInvalid;
};

// Splits a frame; fails with "payload too small for message", "invalid
// magic header %x" or "invalid message type %d", checked in that order.
base::Result<Parsed> Parse(std::string_view frame);

// Reads a MessagePack body into msg.
base::Error Decode(std::string_view body, Message* msg, const DecodeLimits& limits = {});

// Unpacks one MessagePack value within limits, for bodies read field by
// field (the push/pull payload).
base::Result<msgpack::object_handle> Unpack(std::string_view body, const DecodeLimits& limits = {});

// Field readers: a map's key or value of the wrong kind is an error naming
// the field.
base::Result<uint64_t> ReadUint(const msgpack::object& o, std::string_view field);
base::Result<std::string> ReadString(const msgpack::object& o, std::string_view field);
// Calls fn(key, value) for every entry of a map whose keys are strings.
base::Error ForEachField(const msgpack::object& o,
                         const std::function<base::Error(std::string_view, const msgpack::object&)>& fn);

// What the membership layer's broadcast queue holds.
class Broadcast {
 public:
  virtual ~Broadcast() = default;
  // Whether this broadcast supersedes other, which is then dropped.
  virtual bool Invalidates(const Broadcast& other) const = 0;
  // The bytes to send.
  virtual const std::string& Message() const = 0;
  // Called once, when the broadcast was sent its last time or superseded.
  virtual void Finished() = 0;
};

class BroadcastWrapper : public Broadcast {
 public:
  BroadcastWrapper(std::unique_ptr<messages::Message> inner, std::string data, std::function<void()> on_done)
      : inner_(std::move(inner)), data_(std::move(data)), on_done_(std::move(on_done)) {}

  bool Invalidates(const Broadcast& other) const override;
  const std::string& Message() const override { return data_; }
  void Finished() override {
    if (on_done_) on_done_();
  }
  std::string Name() const { return inner_->Name(); }

 private:
  std::unique_ptr<messages::Message> inner_;
  std::string data_;
  std::function<void()> on_done_;
};

// Encodes msg and wraps it; on_done may be empty.
base::Result<std::unique_ptr<BroadcastWrapper>> NewBroadcast(std::unique_ptr<Message> msg,
                                                             std::function<void()> on_done);

}  // namespace dravel::messages
