/*
 * Checks the frame and body encoding byte by byte, then that decoding reverses it and refuses bad
 * input. Expected bytes are written out in hex and compared through Hex, so a change on the wire
 * shows even if encoder and decoder still agree. Decode returns an error that tests as true on
 * failure, so ASSERT_FALSE around it means success. The tests share no state.
 */
#include "dravel/messages/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "dravel/testutil/testutil.h"

namespace dravel::messages {
namespace {

using testutil::Hex;

// Appends byte by byte, so zero bytes stay in the string; one built from a plain C literal would
// end at the first of them.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(MessagesTest, StateFrameMatchesTheWireExample) {
  State msg("a", peer::State::kParticipant, 5);
  auto frame = Encode(msg);
  ASSERT_TRUE(frame.Ok());
  // 3 frame bytes, 1 map header, 9 + 1 for NewState, 9 + 2 for NodeName and "a", 5 + 1 for Time:
  // 31.
  EXPECT_EQ(frame->size(), 31u);
  EXPECT_EQ(Hex(*frame),
            "12 01 01 83 A8 4E 65 77 53 74 61 74 65 01 A8 4E 6F 64 65 4E 61 6D 65 A1 61 A4 54 69 6D 65 05");
  EXPECT_EQ(msg.String(), "a @5: participant");
  EXPECT_EQ(msg.Name(), "a");
}

TEST(MessagesTest, ParseErrorsInOrder) {
  struct Case {
    std::string frame;
    std::string err;
  };
  // The frame 13 01 00 has both a wrong magic and a wrong type, and the magic is what gets
  // reported. A magic of 0x0005 prints as 5, without leading zeros.
  for (const Case& c : {
           Case{Bytes({0x12, 0x01}), "payload too small for message"},
           Case{"", "payload too small for message"},
           Case{Bytes({0x13, 0x01, 0x01}), "invalid magic header 1301"},
           Case{Bytes({0x00, 0x05, 0x01}), "invalid magic header 5"},
           Case{Bytes({0x13, 0x01, 0x00}), "invalid magic header 1301"},
           Case{Bytes({0x12, 0x01, 0x02}), "invalid message type 2"},
           Case{Bytes({0x12, 0x01, 0x00}), "invalid message type 0"},
       }) {
    auto r = Parse(c.frame);
    ASSERT_FALSE(r.Ok()) << Hex(c.frame);
    EXPECT_EQ(r.Error().Text(), c.err) << Hex(c.frame);
  }
  auto r = Parse(Bytes({0x12, 0x01, 0x01}));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->type, Type::kState);
  EXPECT_TRUE(r->body.empty());
}

TEST(MessagesTest, RoundTripAndStringHeaderForms) {
  struct Case {
    size_t name_len;
    std::string header;
  };
  // The lengths sit on both sides of each change of header: one byte up to 31, three up to 65535,
  // then five.
  for (const Case& c : {Case{0, "A0"}, Case{31, "BF"}, Case{32, "DA 00 20"}, Case{255, "DA 00 FF"},
                        Case{256, "DA 01 00"}, Case{65535, "DA FF FF"}, Case{65536, "DB 00 01 00 00"}}) {
    State msg(std::string(c.name_len, 'n'), peer::State::kTerminating, 0xFFFFFFFFFFull);
    auto frame = Encode(msg);
    ASSERT_TRUE(frame.Ok());
    // 3 frame bytes, map header, "NewState" key (9), state (1), "NodeName" key (9).
    std::string_view name_header = std::string_view(*frame).substr(3 + 1 + 9 + 1 + 9, c.header.size() / 3 + 1);
    // The expected header is hex text with a space between bytes, which gives the length taken
    // above: "DA 00 20" has 8 characters, and 8 / 3 + 1 = 3 bytes.
    EXPECT_EQ(Hex(name_header), c.header) << c.name_len;
    // Lengths 32 to 255 would also fit MessagePack's form with a one-byte length, which starts
    // with D9; the writer must not use it.
    EXPECT_EQ(frame->find('\xD9'), std::string::npos);

    auto parsed = Parse(*frame);
    ASSERT_TRUE(parsed.Ok());
    State back;
    DecodeLimits limits;
    limits.str = 1 << 20;
    ASSERT_FALSE(Decode(parsed->body, &back, limits)) << c.name_len;
    EXPECT_EQ(back, msg);
  }
}

TEST(MessagesTest, UnsignedIntegerForms) {
  struct Case {
    uint64_t v;
    std::string hex;
  };
  // The values sit at the edges where the shortest form changes, such as 127 in one byte and 128
  // in two.
  for (const Case& c : {Case{0, "00"}, Case{127, "7F"}, Case{128, "CC 80"}, Case{255, "CC FF"}, Case{256, "CD 01 00"},
                        Case{65535, "CD FF FF"}, Case{65536, "CE 00 01 00 00"}, Case{4294967295, "CE FF FF FF FF"},
                        Case{4294967296, "CF 00 00 00 01 00 00 00 00"}}) {
    std::string out;
    MsgpackWriter(&out).Uint(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
  std::string out;
  MsgpackWriter w(&out);
  w.MapHeader(15);
  w.MapHeader(16);
  w.ArrayHeader(65536);
  EXPECT_EQ(Hex(out), "8F DE 00 10 DD 00 01 00 00");
}

TEST(MessagesTest, DecodeAcceptsAnyKeyOrderSkipsUnknownAndLeavesMissingAtZero) {
  // {"Time": 9, "Extra": [1, "x"], "NodeName": "b"}
  std::string body = Bytes({0x83, 0xA4, 'T', 'i',  'm', 'e', 0x09, 0xA5, 'E', 'x', 't', 'r', 'a',  0x92,
                            0x01, 0xA1, 'x', 0xA8, 'N', 'o', 'd',  'e',  'N', 'a', 'm', 'e', 0xA1, 'b'});
  // Starts with non-default values, so kViewer in the result shows that a missing NewState was
  // reset and not left over.
  State msg("old", peer::State::kParticipant, 1);
  ASSERT_FALSE(Decode(body, &msg));
  EXPECT_EQ(msg, State("b", peer::State::kViewer, 9));
}

TEST(MessagesTest, DecodeRefusesBodiesBeyondTheLimitsAndMalformedOnes) {
  struct Case {
    const char* what;
    std::string body;
  };
  // In the truncated body, A8 promises 8 key bytes and only 3 follow. FF as a state is -1, which
  // ReadUint refuses.
  for (const Case& c : {
           // An array header claiming 4294967295 entries in a 6-byte body.
           Case{"huge array", Bytes({0x81, 0xA1, 'x', 0xDD, 0xFF, 0xFF, 0xFF, 0xFF})},
           Case{"huge map", Bytes({0xDF, 0xFF, 0xFF, 0xFF, 0xFF})},
           Case{"truncated", Bytes({0x83, 0xA8, 'N', 'e', 'w'})},
           Case{"not a map", Bytes({0x92, 0x01, 0x02})},
           Case{"string time", Bytes({0x81, 0xA4, 'T', 'i', 'm', 'e', 0xA1, '1'})},
           Case{"negative state", Bytes({0x81, 0xA8, 'N', 'e', 'w', 'S', 't', 'a', 't', 'e', 0xFF})},
           Case{"empty", ""},
       }) {
    State msg;
    EXPECT_TRUE(Decode(c.body, &msg)) << c.what;
  }
  // 0x91 opens an array of one element, so this nests 100 deep against the default depth limit of
  // 16.
  std::string deep(100, static_cast<char>(0x91));
  deep.push_back(0x01);
  State msg;
  EXPECT_TRUE(Decode(deep, &msg));
}

TEST(MessagesTest, TypeTexts) {
  EXPECT_EQ(String(Type::kInvalid), "invalid");
  EXPECT_EQ(String(Type::kState), "state");
  EXPECT_EQ(String(static_cast<Type>(9)), "<invalid type 9>");
}

class Unknown : public Message {
 public:
  std::string Name() const override { return "u"; }
  Type GetType() const override { return Type::kInvalid; }
  void WriteBody(MsgpackWriter&) const override {}
  base::Error ReadBody(const msgpack::object&) override { return {}; }
};

TEST(MessagesDeathTest, EncodingAnInvalidTypeAborts) {
  EXPECT_DEATH((void)Encode(Unknown()), "ty must be a known, valid type");
}

TEST(MessagesTest, BroadcastsOfTheSameNodeSupersedeEachOther) {
  int done = 0;
  auto a1 = NewBroadcast(std::make_unique<State>("a", peer::State::kViewer, 1), [&] { ++done; });
  auto a2 = NewBroadcast(std::make_unique<State>("a", peer::State::kParticipant, 2), nullptr);
  auto b = NewBroadcast(std::make_unique<State>("b", peer::State::kViewer, 1), nullptr);
  ASSERT_TRUE(a1.Ok() && a2.Ok() && b.Ok());
  EXPECT_TRUE((*a2)->Invalidates(**a1));
  EXPECT_FALSE((*b)->Invalidates(**a1));
  EXPECT_EQ((*a1)->Message(), *Encode(State("a", peer::State::kViewer, 1)));
  (*a1)->Finished();
  (*a2)->Finished();
  // a2 has an empty callback, so its Finished must do nothing and only a1 is counted.
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace dravel::messages
