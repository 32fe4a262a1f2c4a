/*
 * Turns member states and peers into text or JSON and back. String holds the one table of state
 * texts: ToState compares its input with String's result for each entry of kAllStates, and the
 * JSON functions go through these two. A new state therefore needs both a case in String and an
 * entry in kAllStates.
 */
#include "dravel/peer/peer.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_writer.h"

namespace dravel::peer {

std::string String(State state) {
  switch (state) {
    case State::kViewer:
      return "viewer";
    case State::kParticipant:
      return "participant";
    case State::kTerminating:
      return "terminating";
  }
  return "<unknown state " + std::to_string(static_cast<uint64_t>(state)) + ">";
}

base::Result<State> ToState(std::string_view text) {
  for (State s : kAllStates) {
    if (text == String(s)) return s;
  }
  return base::New("unknown state " + base::Quote(text));
}

std::string MarshalJson(const Peer& peer) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject()
      .Member("name", peer.name)
      .Member("addr", peer.addr)
      .Member("isSelf", peer.self)
      .Member("state", String(peer.state))
      .EndObject();
  return out;
}

base::Error UnmarshalJson(std::string_view json, Peer* peer) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  if (!doc.is_object()) return base::New("peer must be a JSON object");
  // Fields are gathered in a local Peer, so a failure leaves the caller's object untouched. An
  // absent or null name, addr or isSelf keeps Peer's default.
  Peer out;
  std::string state;
  try {
    if (auto it = doc.find("name"); it != doc.end() && !it->is_null()) out.name = it->get<std::string>();
    if (auto it = doc.find("addr"); it != doc.end() && !it->is_null()) out.addr = it->get<std::string>();
    if (auto it = doc.find("isSelf"); it != doc.end() && !it->is_null()) out.self = it->get<bool>();
    if (auto it = doc.find("state"); it != doc.end() && !it->is_null()) state = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  // The state has no such default: absent or null leaves the text empty, which ToState rejects.
  auto parsed = ToState(state);
  if (!parsed.Ok()) return parsed.Error();
  out.state = *parsed;
  *peer = std::move(out);
  return {};
}

}  // namespace dravel::peer
