/*
 * Pins the state texts, the JSON layout of a peer and the errors for input that cannot be read
 * back. The JSON cases also exercise String and ToState, which the JSON functions call.
 */
#include "dravel/peer/peer.h"

#include <gtest/gtest.h>

namespace dravel::peer {
namespace {

TEST(PeerTest, StateTexts) {
  EXPECT_EQ(String(State::kViewer), "viewer");
  EXPECT_EQ(String(State::kParticipant), "participant");
  EXPECT_EQ(String(State::kTerminating), "terminating");
  // 7 matches no case in String, so the number itself is printed.
  EXPECT_EQ(String(static_cast<State>(7)), "<unknown state 7>");
  EXPECT_EQ(kAllStates[0], State::kViewer);
  EXPECT_EQ(kAllStates[2], State::kTerminating);
}

TEST(PeerTest, JsonRoundTripKeepsMemberOrder) {
  Peer p{"node-a", "10.0.0.1:7946", true, State::kParticipant};
  std::string json = MarshalJson(p);
  // Compared as text, so reordered members fail here even though the round trip below would still
  // succeed.
  EXPECT_EQ(json, R"({"name":"node-a","addr":"10.0.0.1:7946","isSelf":true,"state":"participant"})");
  Peer back;
  ASSERT_FALSE(UnmarshalJson(json, &back));
  EXPECT_EQ(back, p);
  EXPECT_EQ(back.String(), "node-a");
}

TEST(PeerTest, UnmarshalRejectsStatesNotSpelledExactly) {
  struct Case {
    const char* json;
    const char* err;
  };
  for (const Case& c : {
           Case{R"({"name":"a","state":"Participant"})", R"(unknown state "Participant")"},
           Case{R"({"name":"a"})", R"(unknown state "")"},
           Case{R"({"name":"a","state":"left"})", R"(unknown state "left")"},
       }) {
    Peer p;
    base::Error err = UnmarshalJson(c.json, &p);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.err);
  }
  Peer p;
  base::Error err = UnmarshalJson("{", &p);
  ASSERT_TRUE(err);
  // Only a fragment is checked, because the rest is the JSON library's own wording.
  EXPECT_NE(err.Text().find("parse error"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace dravel::peer
