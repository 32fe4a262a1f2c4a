// The binary wire codec of the checks API, driven by message descriptors.
//
// One set of rules for every message (proto3 wire format): fields in
// ascending number; zero values, -0.0 and empty lists left out; sub-messages
// whose field carries the (watchmere.always_present) option written even when
// empty or absent; repeated scalars written packed and read packed or not;
// unknown fields (groups included) skipped and dropped; strings not checked
// for UTF-8. Decoding merges into the target message and fails with the same
// error texts for every message, naming the message or field.
//
// Generated SerializeToString/ParseFromString do not follow these rules and
// must not be used for API traffic.
//
// Per-descriptor field plans are built once and cached for the process, so
// every descriptor passed here must live as long as the process (those of
// generated classes do); for types outside the generated pool, so must the
// factory of the first message seen, whose layout the plan keeps. Generated
// messages are read straight from their storage; other implementations of a
// type go through reflection and give the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.h"

namespace watchmere {

// Decoding errors with fixed texts; each is one value that base::Is finds.
inline const base::Error ErrInvalidLengthChecks = base::New("proto: negative length found during unmarshaling");
inline const base::Error ErrIntOverflowChecks = base::New("proto: integer overflow");
inline const base::Error ErrUnexpectedEndOfGroupChecks = base::New("proto: unexpected end of group");
inline const base::Error ErrUnexpectedEOF = base::New("unexpected EOF");

// Number of bytes of m's encoding.
size_t Size(const google::protobuf::Message& m);

// The encoding of m, exactly Size(m) bytes.
std::string Marshal(const google::protobuf::Message& m);

// Appends the encoding of m to *out.
void MarshalAppend(const google::protobuf::Message& m, std::string* out);

// Decodes data into *m, merging with what *m already holds: scalars and
// strings take the last value seen, lists append, sub-messages merge. On error
// *m holds whatever was placed before it; callers discard it.
base::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// Registry: the prototype of the generated message type registered under
// full_name ("watchmere.Check", "watchmere.Probe.Capabilities"), or nullptr.
// Only types whose generated code is linked into the program are found.
const google::protobuf::Message* MessageTypeByName(std::string_view full_name);

}  // namespace watchmere
