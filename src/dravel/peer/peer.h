// A member of the cluster as the membership node lists it, and the states a
// member moves through.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel::peer {

// A viewer follows the cluster but owns nothing; a participant owns work; a
// terminating node is on its way out and owns no new work.
enum class State : uint64_t { kViewer = 0, kParticipant = 1, kTerminating = 2 };

inline constexpr std::array<State, 3> kAllStates = {State::kViewer, State::kParticipant, State::kTerminating};

// "viewer", "participant", "terminating", else "<unknown state N>".
std::string String(State state);

// The exact text of a state; "unknown state %q" for any other text.
base::Result<State> ToState(std::string_view text);

struct Peer {
  std::string name;
  std::string addr;  // gossip address "host:port"
  bool self = false;
  State state = State::kViewer;

  const std::string& String() const { return name; }
  bool operator==(const Peer&) const = default;
};

// {"name":...,"addr":...,"isSelf":...,"state":"participant"}
std::string MarshalJson(const Peer& peer);
// The inverse; JSON syntax errors come back with the parser's text.
base::Error UnmarshalJson(std::string_view json, Peer* peer);

}  // namespace dravel::peer
