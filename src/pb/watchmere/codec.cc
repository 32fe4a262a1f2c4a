/*
 * Encodes and decodes protobuf messages through generated codecs, looked up by the message's
 * descriptor. A codec works on the generated class, so a message of any other class is first
 * copied into a generated instance, and Unmarshal copies the result back. Marshal goes through
 * MarshalAppend, which adds to whatever the output string already holds.
 */
#include "pb/watchmere/codec.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "pb/watchmere/wire.h"

namespace watchmere {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Sizing and encoding have no way to return an error, so a missing codec ends the process here.
// Unmarshal does its own lookup in order to report the same case as an error.
const wire::MessageCodec& CodecOf(const Message& m) {
  const wire::MessageCodec* codec = wire::FindCodec(m.GetDescriptor());
  if (codec == nullptr) {
    std::fprintf(stderr, "watchmere codec: no generated codec linked for %s\n", m.GetDescriptor()->full_name().c_str());
    std::abort();
  }
  return *codec;
}

// Whether m is an instance of the generated class the codec was made for.
bool IsGenerated(const wire::MessageCodec& codec, const Message& m) { return typeid(m) == typeid(*codec.prototype); }

std::unique_ptr<Message> GeneratedCopy(const wire::MessageCodec& codec, const Message& m) {
  std::unique_ptr<Message> copy(codec.prototype->New());
  copy->CopyFrom(m);
  return copy;
}

}  // namespace

size_t Size(const Message& m) {
  const wire::MessageCodec& codec = CodecOf(m);
  if (IsGenerated(codec, m)) return codec.size(m);
  // The temporary copy lives until the end of the full expression, so it outlasts the codec's use
  // of it.
  return codec.size(*GeneratedCopy(codec, m));
}

void MarshalAppend(const Message& m, std::string* out) {
  const wire::MessageCodec& codec = CodecOf(m);
  if (IsGenerated(codec, m)) return codec.marshal_append(m, out);
  codec.marshal_append(*GeneratedCopy(codec, m), out);
}

std::string Marshal(const Message& m) {
  std::string out;
  MarshalAppend(m, &out);
  return out;
}

base::Error Unmarshal(std::string_view data, Message* m) {
  const wire::MessageCodec* codec = wire::FindCodec(m->GetDescriptor());
  if (codec == nullptr) return base::New("proto: no generated codec for " + m->GetDescriptor()->full_name());
  if (IsGenerated(*codec, *m)) return codec->unmarshal(data, m);
  // Decoded into the generated class holding m's value, so merging works
  // the same; whatever was placed before an error is copied back too.
  std::unique_ptr<Message> copy = GeneratedCopy(*codec, *m);
  base::Error err = codec->unmarshal(data, copy.get());
  m->CopyFrom(*copy);
  return err;
}

const Message* MessageTypeByName(std::string_view full_name) {
  // The generated pool holds only message types compiled into the program. The result is a shared
  // prototype owned by the factory: callers must not delete it and use New() to get an instance
  // they can fill.
  const Descriptor* desc = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (desc == nullptr) return nullptr;
  return MessageFactory::generated_factory()->GetPrototype(desc);
}

}  // namespace watchmere
