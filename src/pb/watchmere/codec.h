// The binary wire codec of the checks API and of the other messages the
// agent sends (remote write, log push).
//
// One set of rules for every message (proto3 wire format): fields in
// ascending number; zero values, -0.0 and empty lists left out; sub-messages
// whose field carries the (watchmere.always_present) option written even when
// empty or absent; repeated scalars written packed and read packed or not;
// unknown fields (groups included) skipped and dropped; strings not checked
// for UTF-8. Decoding merges into the target message (scalars and strings
// take the last value seen, lists append, sub-messages merge) and fails with
// the same error texts for every message, naming the message or field; on
// error the message holds whatever was placed before it and callers discard
// it. Messages nested deeper than 100 levels fail to decode.
//
// The code is generated per message by tools/protoc-gen-wmcodec next to
// protoc's own output: <name>.codec.h declares, for every message T of
// <name>.proto, in this namespace,
//
//   size_t Size(const T& m);                                 bytes of the encoding
//   std::string Marshal(const T& m);                         the encoding
//   void MarshalAppend(const T& m, std::string* out);        appended to *out
//   base::Error Unmarshal(std::string_view data, T* m);      decoding, merging
//
// This header brings those of checks.proto; include prom/remote.codec.h or
// varn/push.codec.h for theirs. Generated SerializeToString/ParseFromString
// do not follow these rules and must not be used for API traffic.
#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pb/watchmere/checks.codec.h"

namespace watchmere {

// Decoding errors with fixed texts; each is one value that base::Is finds.
inline const base::Error ErrInvalidLengthChecks = base::New("proto: negative length found during unmarshaling");
inline const base::Error ErrIntOverflowChecks = base::New("proto: integer overflow");
inline const base::Error ErrUnexpectedEndOfGroupChecks = base::New("proto: unexpected end of group");
inline const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");

// The same operations for callers that hold a message as
// google::protobuf::Message (the gRPC glue): they find the generated codec
// of the message's type among those linked in (every program that includes
// a <name>.codec.h has that file's). A message of another class of the same
// type (a DynamicMessage, say) is copied through the generated class. Size
// and Marshal of a type without a generated codec stop the program (a build
// mistake); Unmarshal returns an error.
size_t Size(const google::protobuf::Message& m);
std::string Marshal(const google::protobuf::Message& m);
void MarshalAppend(const google::protobuf::Message& m, std::string* out);
base::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// A concrete message class without a generated overload in sight would
// otherwise bind to the Message overloads above; this makes it a compile
// error instead (include the type's <name>.codec.h).
template <typename T>
concept MessageClass = std::derived_from<T, google::protobuf::Message> && !std::same_as<T, google::protobuf::Message>;
template <MessageClass T>
size_t Size(const T& m) = delete;
template <MessageClass T>
std::string Marshal(const T& m) = delete;
template <MessageClass T>
void MarshalAppend(const T& m, std::string* out) = delete;
template <MessageClass T>
base::Error Unmarshal(std::string_view data, T* m) = delete;

// Registry: the prototype of the generated message type registered under
// full_name ("watchmere.Check", "watchmere.Probe.Capabilities"), or nullptr.
// Only types whose generated code is linked into the program are found.
const google::protobuf::Message* MessageTypeByName(std::string_view full_name);

}  // namespace watchmere
