// Record-type and response-code names. Names are matched exactly: "a" is
// not a type, "noerror" not a code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prober::dns::engine {

// The type the message library names name, exact case; nullopt otherwise.
std::optional<uint16_t> TypeByName(std::string_view name);
// Every known type as "map[A:1 A6:38 AAAA:28 ...]", sorted by name.
const std::string& ExistingTypes();

// The response code named name (upper case); NOTIMPL is a second name for
// NOTIMP.
std::optional<uint16_t> RcodeByName(std::string_view name);
// The first name of code; empty for a number without one.
std::string_view RcodeName(uint16_t code);
// Every known code as "map[BADALG:21 ...]", sorted by name.
const std::string& KnownRcodes();

}  // namespace prober::dns::engine
