/*
 * Pins the bytes, error texts and merging of the message codec, mostly by comparing hex literals
 * with what Marshal and Unmarshal give. The first group works on a test schema through reflection
 * and the Message overloads, with a new message for each test; the second works on the checks
 * schema, mainly through its concrete classes. Random messages, mutated encodings and a stored
 * corpus then widen the coverage, checked against protobuf's own codec, a DynamicMessage or
 * recorded hashes. An error converts to true, so ASSERT_FALSE(Unmarshal(...)) means that decoding
 * succeeded. The corpus is opened by a relative path, so the tests must run where testdata is
 * found.
 */
#include "pb/watchmere/codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec_test.codec.h"
#include "pb/watchmere/codec_test.pb.h"

namespace watchmere {
namespace {

using google::protobuf::DynamicMessageFactory;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Writes two lowercase digits per byte with single spaces between, the form of the expected
// strings in the tests.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative
  // and c >> 4 would index before the table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reverse of Hex, but more lenient: digits are paired in the order they come and everything else
// is ignored, so literals may be split or spaced freely. A digit left without a partner at the end
// is dropped.
std::string Bytes(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair; -1 means that none is waiting.
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Equal values, NaN equal to NaN, a present zero equal to an absent field.
bool SameMessage(const Message& a, const Message& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  // Needed for round trips: encoding writes an absent always-present sub-message as an empty one,
  // so the decoded copy has it present where the source does not.
  differencer.set_message_field_comparison(MessageDifferencer::EQUIVALENT);
  return differencer.Compare(a, b);
}

// ---------------------------------------------------------------------------
// Generic rules, on the test schema (codec_test.proto), reached through
// reflection and the google::protobuf::Message entry points. It covers field
// kinds that the checks schema lacks but other messages on the same codec use.

class TestSchema {
 public:
  std::unique_ptr<Message> NewAll() const { return std::make_unique<codectest::All>(); }
  // The name must be spelled as in the proto file; FindFieldByName returns nullptr for anything
  // else.
  const google::protobuf::FieldDescriptor* Field(const char* name) const {
    return codectest::All::descriptor()->FindFieldByName(name);
  }
};

const TestSchema& Schema() {
  // Built on first use, which lets the fixture's member initialisers call it.
  static const TestSchema kSchema;
  return kSchema;
}

class DynamicCodecTest : public ::testing::Test {
 protected:
  // Must stay declared before r_, whose initialiser reads it; members are initialised in
  // declaration order.
  std::unique_ptr<Message> msg_ = Schema().NewAll();
  const google::protobuf::Reflection* r_ = msg_->GetReflection();
  const google::protobuf::FieldDescriptor* F(const char* name) { return Schema().Field(name); }
};

TEST_F(DynamicCodecTest, EmptyMessageWritesOnlyAlwaysPresentField) {
  // 4a is 9 << 3 | 2, field 9 with a length-delimited value, and 00 is its length. These two bytes
  // turn up in every encoding of this message whose field 9 is empty.
  EXPECT_EQ(Hex(Marshal(*msg_)), "4a 00");
  EXPECT_EQ(Size(*msg_), 2u);
}

TEST_F(DynamicCodecTest, ZeroValuesAreLeftOut) {
  r_->SetInt64(msg_.get(), F("i64"), 0);
  // -0.0 compares equal to 0.0 but has its sign bit set, so it is a separate case for an encoder
  // that decides what to leave out.
  r_->SetDouble(msg_.get(), F("d"), -0.0);
  r_->SetFloat(msg_.get(), F("f"), -0.0f);
  r_->SetString(msg_.get(), F("s"), "");
  r_->SetBool(msg_.get(), F("b"), false);
  r_->SetEnumValue(msg_.get(), F("color"), 0);
  EXPECT_EQ(Hex(Marshal(*msg_)), "4a 00");
}

TEST_F(DynamicCodecTest, NaNIsWritten) {
  r_->SetDouble(msg_.get(), F("d"), std::numeric_limits<double>::quiet_NaN());
  std::string out = Marshal(*msg_);
  // Two bytes for the always-present field, then one key byte and eight value bytes for the
  // double.
  ASSERT_EQ(out.size(), 2u + 9u);
  // 0x21 is 4 << 3 | 1, field 4 as fixed64. It comes first because 4 is below the always-present
  // field's 9.
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x21);
  auto back = Schema().NewAll();
  ASSERT_FALSE(Unmarshal(out, back.get()));
  EXPECT_TRUE(std::isnan(back->GetReflection()->GetDouble(*back, F("d"))));
}

TEST_F(DynamicCodecTest, NegativeZeroFromAPeerReadsAsZero) {
  // Only the encoder drops -0.0; a peer that writes it is read as is.
  auto back = Schema().NewAll();
  // The value is little-endian, so the final 80 holds the sign bit.
  ASSERT_FALSE(Unmarshal(Bytes("21 00 00 00 00 00 00 00 80"), back.get()));
  double d = back->GetReflection()->GetDouble(*back, F("d"));
  // Holds for either sign of zero, as the two compare equal.
  EXPECT_EQ(d, 0.0);
}

TEST_F(DynamicCodecTest, KeysOfHighFieldNumbers) {
  r_->SetDouble(msg_.get(), F("created"), 1.5);
  r_->SetBool(msg_.get(), F("flag"), true);
  r_->AddInt64(msg_.get(), F("codes"), 1);
  r_->SetInt64(msg_.get(), F("far"), 1);
  // Keys above field 15 take two bytes: a1 06 is 0x21 + (6 << 7) = 801 = 100 << 3 | 1, field 100
  // as fixed64. In the same way c0 0c is field 200, d2 0c is field 202 as a packed list of one
  // byte, and a0 38 is field 900.
  EXPECT_EQ(Hex(Marshal(*msg_)), "4a 00 a1 06 00 00 00 00 00 00 f8 3f c0 0c 01 d2 0c 01 01 a0 38 01");
}

TEST_F(DynamicCodecTest, NegativeIntegersTakeTenBytes) {
  r_->SetInt64(msg_.get(), F("i64"), -1);
  r_->SetInt32(msg_.get(), F("i32"), -1);
  r_->SetEnumValue(msg_.get(), F("color"), -1);
  std::string out = Marshal(*msg_);
  // Negative int32 and enum values are widened to 64 bits before encoding. Nine bytes carry 63
  // bits and the tenth carries the last one, hence the closing 01.
  const std::string ten = "ff ff ff ff ff ff ff ff ff 01";
  EXPECT_EQ(Hex(out), "08 " + ten + " 10 " + ten + " 4a 00 70 " + ten);
  auto back = Schema().NewAll();
  ASSERT_FALSE(Unmarshal(out, back.get()));
  EXPECT_EQ(back->GetReflection()->GetInt64(*back, F("i64")), -1);
  EXPECT_EQ(back->GetReflection()->GetInt32(*back, F("i32")), -1);
  EXPECT_EQ(back->GetReflection()->GetEnumValue(*back, F("color")), -1);
}

TEST_F(DynamicCodecTest, ListsKeepEmptyElementsAndOrder) {
  r_->AddString(msg_.get(), F("strs"), "a");
  r_->AddString(msg_.get(), F("strs"), "");
  r_->AddString(msg_.get(), F("strs"), "bc");
  r_->AddMessage(msg_.get(), F("items"));
  auto* item = r_->AddMessage(msg_.get(), F("items"));
  item->GetReflection()->SetInt64(item, item->GetDescriptor()->FindFieldByName("a"), 5);
  // Each element repeats its key: 62 is field 12 and 6a field 13. An empty string or message is a
  // key followed by length 00; leaving it out would shift the positions of the elements after it.
  EXPECT_EQ(Hex(Marshal(*msg_)), "4a 00 62 01 61 62 00 62 02 62 63 6a 00 6a 02 08 05");
}

TEST_F(DynamicCodecTest, PresentEmptySubMessageIsWritten) {
  r_->MutableMessage(msg_.get(), F("opt"));
  // 42 is field 8, so it goes before the always-present field 9.
  EXPECT_EQ(Hex(Marshal(*msg_)), "42 00 4a 00");
}

TEST_F(DynamicCodecTest, OneofMemberIsWrittenEvenWhenZero) {
  r_->SetInt64(msg_.get(), F("one_int"), 0);
  // f0 01 is 240 = 30 << 3, field 30 as a varint. The zero is written because a oneof records
  // which member was chosen, and a reader could not tell that from an empty message.
  EXPECT_EQ(Hex(Marshal(*msg_)), "4a 00 f0 01 00");
  auto back = Schema().NewAll();
  ASSERT_FALSE(Unmarshal(Marshal(*msg_), back.get()));
  EXPECT_TRUE(back->GetReflection()->HasField(*back, F("one_int")));
}

// Covers the encodings that the other tests leave out. Zigzag maps signed values to small unsigned
// ones, -1 to 1, 1 to 2, -2 to 3 and -3 to 5, while the fixed kinds always take four or eight
// bytes.
TEST_F(DynamicCodecTest, OtherScalarKinds) {
  r_->SetUInt32(msg_.get(), F("u32"), 300);
  r_->SetUInt64(msg_.get(), F("u64"), ~0ull);
  r_->SetInt32(msg_.get(), F("z32"), -2);
  r_->SetInt64(msg_.get(), F("z64"), -3);
  r_->SetUInt32(msg_.get(), F("fx32"), 1);
  r_->SetUInt64(msg_.get(), F("fx64"), 2);
  r_->SetInt32(msg_.get(), F("sfx32"), -1);
  r_->SetInt64(msg_.get(), F("sfx64"), -1);
  r_->AddDouble(msg_.get(), F("doubles"), 1.0);
  r_->AddInt64(msg_.get(), F("zigzags"), -1);
  r_->AddInt64(msg_.get(), F("zigzags"), 1);
  r_->AddEnumValue(msg_.get(), F("colors"), 1);
  r_->AddEnumValue(msg_.get(), F("colors"), 7);
  r_->AddBool(msg_.get(), F("bools"), true);
  std::string ours = Marshal(*msg_);
  // With the always-present field set these are plain proto3.
  std::string theirs;
  r_->MutableMessage(msg_.get(), F("always"));
  ASSERT_TRUE(msg_->SerializeToString(&theirs));
  EXPECT_EQ(Hex(ours), Hex(theirs));
  auto back = Schema().NewAll();
  ASSERT_FALSE(Unmarshal(ours, back.get()));
  // Equals also compares presence. It holds because decoding 4a 00 makes the always-present field
  // present, as it was made in msg_ before the comparison with protobuf.
  EXPECT_TRUE(MessageDifferencer::Equals(*back, *msg_)) << back->ShortDebugString();
}

TEST_F(DynamicCodecTest, RepeatedScalarsAcceptPackedAndUnpacked) {
  auto packed = Schema().NewAll();
  auto unpacked = Schema().NewAll();
  // 52 is field 10 as one length-delimited run; 50 in the next input is the same field with a key
  // before every varint.
  ASSERT_FALSE(Unmarshal(Bytes("52 03 01 02 03"), packed.get()));
  ASSERT_FALSE(Unmarshal(Bytes("50 01 50 02 50 03"), unpacked.get()));
  EXPECT_TRUE(MessageDifferencer::Equals(*packed, *unpacked));
  // Whichever form was read, the list is written packed.
  EXPECT_EQ(Hex(Marshal(*unpacked)), "4a 00 52 03 01 02 03");
  // Mixed runs append.
  ASSERT_FALSE(Unmarshal(Bytes("50 04 52 02 05 06"), unpacked.get()));
  // Three elements from before, one unpacked and two from the packed run.
  EXPECT_EQ(unpacked->GetReflection()->FieldSize(*unpacked, F("nums")), 6);
  // Fixed-width and enum lists, both forms.
  auto fixed = Schema().NewAll();
  // b9 01 is field 23 as a single fixed64 holding 1.0, and ba 01 the same field as a run of eight
  // bytes holding 2.0. c8 01 and ca 01 do the same for field 25, with the values 7 and 1.
  ASSERT_FALSE(Unmarshal(Bytes("b9 01 00 00 00 00 00 00 f0 3f ba 01 08 00 00 00 00 00 00 00 40 c8 01 07 ca 01 01 01"),
                         fixed.get()));
  auto* fr = fixed->GetReflection();
  ASSERT_EQ(fr->FieldSize(*fixed, F("doubles")), 2);
  EXPECT_EQ(fr->GetRepeatedDouble(*fixed, F("doubles"), 1), 2.0);
  ASSERT_EQ(fr->FieldSize(*fixed, F("colors")), 2);
  EXPECT_EQ(fr->GetRepeatedEnumValue(*fixed, F("colors"), 0), 7);
}

TEST_F(DynamicCodecTest, DecodeMerges) {
  // Sets i64 to 1, s to "a", opt.a to 1 and nums to [1]. The second input gives i64 a new value,
  // adds only opt.s and appends 2 to nums, so whatever it does not mention has to survive.
  ASSERT_FALSE(Unmarshal(Bytes("08 01 32 01 61 42 02 08 01 52 01 01"), msg_.get()));
  ASSERT_FALSE(Unmarshal(Bytes("08 02 42 03 12 01 62 52 01 02"), msg_.get()));
  EXPECT_EQ(r_->GetInt64(*msg_, F("i64")), 2);
  EXPECT_EQ(r_->GetString(*msg_, F("s")), "a");
  const Message& opt = r_->GetMessage(*msg_, F("opt"));
  EXPECT_EQ(opt.ShortDebugString(), "a: 1 s: \"b\"");
  EXPECT_EQ(r_->FieldSize(*msg_, F("nums")), 2);
}

TEST_F(DynamicCodecTest, UnknownFieldsAreSkippedAndDropped) {
  // Field 50 in each wire type, a group with nested content, then a known field.
  std::string in = Bytes(
      "90 03 96 01"                    // 50 varint
      "91 03 01 02 03 04 05 06 07 08"  // 50 fixed64
      "92 03 02 aa bb"                 // 50 length-delimited
      "95 03 01 02 03 04"              // 50 fixed32
      "93 03 08 01 1b 0a 00 1c 94 03"  // 50 group holding a varint and a nested group
      "08 07");
  // The known field at the end proves that each skip consumed exactly its own bytes; one byte too
  // many or too few would garble the key 08.
  ASSERT_FALSE(Unmarshal(in, msg_.get()));
  EXPECT_EQ(r_->GetInt64(*msg_, F("i64")), 7);
  EXPECT_EQ(Hex(Marshal(*msg_)), "08 07 4a 00");
  // The field set of the message is checked too: skipped fields must not be stored there, where
  // protobuf's own serializer would write them out again.
  EXPECT_EQ(r_->GetUnknownFields(*msg_).field_count(), 0);
}

TEST_F(DynamicCodecTest, StringsAreNotCheckedForUtf8) {
  // The bytes ff and fe occur nowhere in valid UTF-8, so both would be refused by a checking
  // decoder.
  ASSERT_FALSE(Unmarshal(Bytes("32 02 ff fe"), msg_.get()));
  EXPECT_EQ(r_->GetString(*msg_, F("s")), "\xff\xfe");
  EXPECT_EQ(Hex(Marshal(*msg_)), "32 02 ff fe 4a 00");
}

// The sixth key byte adds 1 << 35, which after the shift by 3 is bit 32 of the field number and
// falls away in the 32-bit result.
TEST_F(DynamicCodecTest, FieldNumberTakesLowThirtyTwoBitsOfKey) {
  // (2^32 + 1) << 3 | 0: field 1 after truncation.
  ASSERT_FALSE(Unmarshal(Bytes("88 80 80 80 80 01 05"), msg_.get()));
  EXPECT_EQ(r_->GetInt64(*msg_, F("i64")), 5);
}

TEST_F(DynamicCodecTest, TenthVarintByteKeepsOnlyItsLowestBit) {
  // The last byte is shifted by 63, so only its lowest bit fits into 64 bits. 7f therefore reads
  // like 01 and is not an overflow.
  ASSERT_FALSE(Unmarshal(Bytes("08 ff ff ff ff ff ff ff ff ff 7f"), msg_.get()));
  EXPECT_EQ(r_->GetInt64(*msg_, F("i64")), -1);
  ASSERT_FALSE(Unmarshal(Bytes("10 ff ff ff ff 0f"), msg_.get()));  // int32 keeps the low 32 bits
  EXPECT_EQ(r_->GetInt32(*msg_, F("i32")), -1);
  // 80 01 is 128, whose first byte carries no value bits; a decoder that looked at that byte alone
  // would read false.
  ASSERT_FALSE(Unmarshal(Bytes("18 80 01"), msg_.get()));  // any non-zero is true
  EXPECT_TRUE(r_->GetBool(*msg_, F("b")));
}

// The error gives the field name in camel case (label_mode as LabelMode), and callers see this
// exact text. All inputs share msg_, which does not matter because a wrong wire type is reported
// whatever the message holds.
TEST_F(DynamicCodecTest, WrongWireTypeNamesFieldInCodeForm) {
  EXPECT_EQ(Unmarshal(Bytes("82 02 00"), msg_.get()).Text(), "proto: wrong wireType = 2 for field LabelMode");
  EXPECT_EQ(Unmarshal(Bytes("0d 00 00 00 00"), msg_.get()).Text(), "proto: wrong wireType = 5 for field I64");
  EXPECT_EQ(Unmarshal(Bytes("48 00"), msg_.get()).Text(), "proto: wrong wireType = 0 for field Always");
  // The first 62 00 is a valid empty element, so the check applies to each occurrence of a field
  // and not just to its first.
  EXPECT_EQ(Unmarshal(Bytes("62 00 61 00"), msg_.get()).Text(), "proto: wrong wireType = 1 for field Strs");
}

TEST_F(DynamicCodecTest, NestedErrorsNameTheNestedMessage) {
  // 8a 02 is field 33 with a length of one byte, and that byte is the bad key. The text names the
  // type of the sub-message, not the outer message or the field.
  EXPECT_EQ(Unmarshal(Bytes("8a 02 01 00"), msg_.get()).Text(), "proto: Nested: illegal tag 0 (wire type 0)");
  EXPECT_EQ(Unmarshal(Bytes("8a 02 01 0c"), msg_.get()).Text(), "proto: Nested: wiretype end group for non-group");
}

// Builds the input from the inside out: each pass wraps the bytes so far as field 34 of a new
// outer message. 200 levels are well past the limit of 100.
TEST_F(DynamicCodecTest, DeepNestingFailsInsteadOfOverflowingTheStack) {
  std::string in;
  for (int i = 0; i < 200; ++i) {
    std::string outer = Bytes("92 02");  // field 34, length-delimited
    std::string len;
    uint64_t n = in.size();
    // Lengths need more than one byte once the content passes 127 bytes. Each level adds three
    // bytes at first, so that happens after 43 levels.
    while (n >= 0x80) {
      len.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    len.push_back(static_cast<char>(n));
    in = outer + len + in;
  }
  EXPECT_EQ(Unmarshal(in, msg_.get()).Text(), "proto: message nesting too deep");
}

TEST_F(DynamicCodecTest, FarFieldNumbersUseTheSparseLookup) {
  r_->SetString(msg_.get(), F("farther"), "x");
  // Only the round trip is checked, so the key bytes of this field are not pinned here.
  std::string out = Marshal(*msg_);
  auto back = Schema().NewAll();
  ASSERT_FALSE(Unmarshal(out, back.get()));
  EXPECT_EQ(back->GetReflection()->GetString(*back, F("farther")), "x");
}

// ---------------------------------------------------------------------------
// The checks schema.

TEST(CodecTest, PinnedEncodings) {
  RegisterProbeResult result;
  // Fields 1 and 2 are both always-present and appear as empty sub-messages.
  EXPECT_EQ(Hex(Marshal(result)), "0a 00 12 00");

  TenantInfo tenant;
  tenant.set_id(-1001);
  // The low seven bits of -1001 are 0x17, written as 97 with the continuation bit; the next seven
  // are 0x78, written as f8. The rest is sign extension up to ten bytes.
  EXPECT_EQ(Hex(Marshal(tenant)), "08 97 f8 ff ff ff ff ff ff ff 01");

  HttpSettings http;
  http.add_validstatuscodes(200);
  http.add_validstatuscodes(404);
  // d2 0c is field 202 and 04 the length of the run in bytes, not its number of elements: 200 is
  // c8 01 and 404 is 94 03.
  EXPECT_EQ(Hex(Marshal(http)), "d2 0c 04 c8 01 94 03");

  Void v;
  EXPECT_EQ(Marshal(v), "");
  EntityRef ref;
  EXPECT_EQ(Marshal(ref), "");

  // An always-present Check is held by value, so its own always-present
  // settings appear inside it.
  CheckChange change;
  // 12 02 is the check, two bytes long, and 42 00 inside it its empty settings. The operation is
  // zero and left out.
  EXPECT_EQ(Hex(Marshal(change)), "12 02 42 00");
  AdHocRequest request;
  EXPECT_EQ(Hex(Marshal(request)), "0a 02 22 00");
  RegisterVexaVersionResponse vexa;
  EXPECT_EQ(Hex(Marshal(vexa)), "0a 00");
  PushTelemetryResponse telemetry;  // its status is optional
  EXPECT_EQ(Marshal(telemetry), "");
}

TEST(CodecTest, ValidStatusCodesAcceptUnpackedForm) {
  HttpSettings http;
  // d0 0c is field 202 as a plain varint, repeated once per element.
  ASSERT_FALSE(Unmarshal(Bytes("d0 0c c8 01 d0 0c 94 03"), &http));
  EXPECT_THAT(http.validstatuscodes(), ::testing::ElementsAre(200, 404));
  HttpSettings packed;
  ASSERT_FALSE(Unmarshal(Bytes("d2 0c 04 c8 01 94 03"), &packed));
  EXPECT_THAT(packed.validstatuscodes(), ::testing::ElementsAre(200, 404));
}

TEST(CodecTest, ZeroBytesDecodeToZeroMessage) {
  Check check;
  ASSERT_FALSE(Unmarshal("", &check));
  // Equals looks at presence, so this also shows that decoding does not create always-present
  // sub-messages; only encoding adds them.
  EXPECT_TRUE(MessageDifferencer::Equals(check, Check()));
}

TEST(CodecTest, DecoderErrors) {
  // Each case decodes as EntityRef, where field 1 is a varint and field 2 a double. Keys 18 to 1f
  // belong to field 3, which it lacks, and so reach the code that skips unknown fields.
  struct Case {
    const char* name;
    const char* input;
    std::string want;
  };
  // The texts also fix the order of the checks. 04 has both field number 0 and wire type 4 and is
  // reported as an end group. Ten continuation bytes count as an overflow even where the input
  // ends there. A length of 2^63 - 1 is positive, but no end position can be computed from it, so
  // it counts as an invalid length.
  const std::vector<Case> cases = {
      {"key 00", "00", "proto: EntityRef: illegal tag 0 (wire type 0)"},
      {"end group", "0c", "proto: EntityRef: wiretype end group for non-group"},
      {"known field wire type 7", "0f", "proto: wrong wireType = 7 for field Id"},
      {"known field wire type 2", "12 00", "proto: wrong wireType = 2 for field LastModified"},
      {"unknown field wire type 7", "1f", "proto: illegal wireType 7"},
      {"unknown field wire type 6", "1e", "proto: illegal wireType 6"},
      {"zero field with wire type 4", "04", "proto: EntityRef: wiretype end group for non-group"},
      {"negative field number", "f8 ff ff ff 7f 00", "proto: EntityRef: illegal tag -1 (wire type 0)"},
      {"truncated key", "80", "unexpected EOF"},
      {"truncated varint", "08 80 80", "unexpected EOF"},
      {"varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"ten continuation bytes at end", "08 80 80 80 80 80 80 80 80 80 80", "proto: integer overflow"},
      {"key of eleven bytes", "ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"truncated double", "11 00 00 00", "unexpected EOF"},
      {"unknown fixed64 past end", "19 00 00", "unexpected EOF"},
      {"unknown fixed32 past end", "1d 00", "unexpected EOF"},
      {"unknown bytes past end", "1a 05 00", "unexpected EOF"},
      {"unknown bytes negative length", "1a ff ff ff ff ff ff ff ff ff 01",
       "proto: negative length found during unmarshaling"},
      {"unknown bytes overflowing end", "1a ff ff ff ff ff ff ff ff 7f",
       "proto: negative length found during unmarshaling"},
      {"unknown group without end", "1b 08 01", "unexpected EOF"},
      {"unknown group ends early", "1b 08", "unexpected EOF"},
      {"end group inside skipped group nesting", "1b 1c 1c", "proto: EntityRef: wiretype end group for non-group"},
      {"unknown varint truncated", "18 80", "unexpected EOF"},
      {"unknown varint too long", "18 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    // A new target for each case, since a failed decode may leave values behind.
    EntityRef ref;
    base::Error err = Unmarshal(Bytes(c.input), &ref);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }

  // Errors of fixed text are the package's values.
  EntityRef ref;
  // Callers tell these errors apart with base::Is, so an error with the right text but another
  // identity would not do.
  EXPECT_TRUE(base::Is(Unmarshal(Bytes("08 80"), &ref), ErrUnexpectedEOF));
  EXPECT_TRUE(base::Is(Unmarshal(Bytes("08 ff ff ff ff ff ff ff ff ff ff"), &ref), ErrIntOverflowChecks));
  EXPECT_TRUE(base::Is(Unmarshal(Bytes("1a ff ff ff ff ff ff ff ff ff 01"), &ref), ErrInvalidLengthChecks));
}

TEST(CodecTest, SkipRoutineErrorsInsideGroups) {
  // Void has no fields, so everything in these inputs goes through skipping. 0b opens a group as
  // field 1 and 0c closes it; 14 is an end key of field 2.
  Void v;
  EXPECT_EQ(Unmarshal(Bytes("0b 0c"), &v).Text(), "");        // empty group
  EXPECT_EQ(Unmarshal(Bytes("0b 0b 0c 14"), &v).Text(), "");  // nested, end numbers not compared
  EXPECT_EQ(Unmarshal(Bytes("0b 0f"), &v).Text(), "proto: illegal wireType 7");
  // The string claims five bytes but only two remain. The 0c among them is not taken as the end of
  // the group.
  EXPECT_EQ(Unmarshal(Bytes("0b 0a 05 00 0c"), &v).Text(), "unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes("0b 09 00 0c"), &v).Text(), "unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes("0b 0a ff ff ff ff ff ff ff ff ff 01"), &v).Text(),
            "proto: negative length found during unmarshaling");
  // The empty string is skipped first; 0c then stands outside any group and is reported with the
  // message's name, unlike the errors from within a group.
  EXPECT_EQ(Unmarshal(Bytes("0a 00 0c"), &v).Text(), "proto: Void: wiretype end group for non-group");
  EXPECT_EQ(Marshal(v), "");
}

TEST(CodecTest, LengthDelimitedErrors) {
  Check check;
  EXPECT_EQ(Unmarshal(Bytes("52 05 61"), &check).Text(), "unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes("52 ff ff ff ff ff ff ff ff ff 01"), &check).Text(),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(Unmarshal(Bytes("4a 03 01"), &check).Text(), "unexpected EOF");           // packed run past end
  // The run covers only 01 80. The second varint must not borrow the 08 that follows the run,
  // although the input has more bytes.
  EXPECT_EQ(Unmarshal(Bytes("4a 02 01 80 08 01"), &check).Text(), "unexpected EOF");  // element past run end
  // The run is eleven bytes long and holds one varint that is too long, so the overflow is found
  // before the run ends.
  EXPECT_EQ(Unmarshal(Bytes("4a 0b ff ff ff ff ff ff ff ff ff ff 01"), &check).Text(), "proto: integer overflow");
  EXPECT_EQ(Unmarshal(Bytes("42 01 00"), &check).Text(), "proto: CheckSettings: illegal tag 0 (wire type 0)");
}

TEST(CodecTest, SubMessageErrorsKeepTheirOwnText) {
  Probe probe;
  // b2 06 is 818 = 102 << 3 | 2, the capabilities field, here with one byte of content. The outer
  // Probe adds nothing to the text of the inner error.
  EXPECT_EQ(Unmarshal(Bytes("b2 06 01 00"), &probe).Text(), "proto: Capabilities: illegal tag 0 (wire type 0)");
  EXPECT_EQ(Unmarshal(Bytes("b2 06 01 0c"), &probe).Text(), "proto: Capabilities: wiretype end group for non-group");
  // The key 08 has no value behind it inside the sub-message, which ends the input as well.
  EXPECT_EQ(Unmarshal(Bytes("b2 06 01 08"), &probe).Text(), "unexpected EOF");
  Tenant tenant;
  EXPECT_EQ(Unmarshal(Bytes("52 00"), &tenant).Text(), "proto: wrong wireType = 2 for field LabelMode");
  HttpSettings http;
  EXPECT_EQ(Unmarshal(Bytes("c0 06 00"), &http).Text(), "proto: wrong wireType = 0 for field Oauth2Config");
  TLSConfig tls;
  EXPECT_EQ(Unmarshal(Bytes("10 00"), &tls).Text(), "proto: wrong wireType = 0 for field CACert");
  ProbeInfo info;
  EXPECT_EQ(Unmarshal(Bytes("0a 05 61"), &info).Text(), "unexpected EOF");
  EXPECT_EQ(Unmarshal(Bytes("0d 00 00 00 00"), &info).Text(), "proto: wrong wireType = 5 for field Version");
}

TEST(CodecTest, MergeBehaviour) {
  Probe probe;
  ASSERT_FALSE(Unmarshal(Bytes("08 01 1a 01 61 b2 06 02 08 01"), &probe));
  // Sets a different capability from the first input, then adds a label with an empty name. Field
  // 6 comes after field 102 here: ascending order binds the encoder, not the decoder.
  ASSERT_FALSE(Unmarshal(Bytes("08 02 b2 06 02 10 01 32 02 0a 00"), &probe));
  EXPECT_EQ(probe.id(), 2);                                   // last scalar wins
  EXPECT_EQ(probe.name(), "a");                               // untouched field stays
  EXPECT_TRUE(probe.capabilities().disablescriptedchecks());  // sub-messages merge
  EXPECT_TRUE(probe.capabilities().disablebrowserchecks());
  EXPECT_EQ(probe.labels_size(), 1);

  Check check;
  // The first input sends the list packed and the second sends a single unpacked element.
  ASSERT_FALSE(Unmarshal(Bytes("4a 02 01 02"), &check));
  ASSERT_FALSE(Unmarshal(Bytes("48 03"), &check));
  EXPECT_THAT(check.probes(), ::testing::ElementsAre(1, 2, 3));  // lists append

  TCPQueryResponse qr;  // a present empty bytes payload is kept as present
  ASSERT_FALSE(Unmarshal(Bytes("0a 00"), &qr));
  EXPECT_TRUE(qr.has_send());
  EXPECT_EQ(Marshal(qr), "");  // and left out again on the wire
}

TEST(CodecTest, NegativeZeroIsLeftOutAndNaNWritten) {
  EntityRef ref;
  ref.set_lastmodified(-0.0);
  EXPECT_EQ(Marshal(ref), "");
  ref.set_lastmodified(std::nan(""));
  // One key byte and eight value bytes.
  EXPECT_EQ(Size(ref), 9u);
}

TEST(CodecTest, UnknownFieldsDoNotReappear) {
  // The input puts unknown fields of every valid wire type between the known fields 1 and 2,
  // including a group as field 6 (33 to 34). Both known fields must still be read.
  Status status;
  ASSERT_FALSE(
      Unmarshal(Bytes("08 01 18 05 22 01 00 2d 00 00 00 00 29 00 00 00 00 00 00 00 00 33 08 01 34 12 01 78"), &status));
  EXPECT_EQ(Hex(Marshal(status)), "08 01 12 01 78");
}

TEST(CodecTest, RegistryByName) {
  Probe::Capabilities touch;  // the generated code is linked in
  // The registry hands out a shared const prototype, so it serves only to ask for the descriptor
  // and to create new messages with New().
  const Message* check = MessageTypeByName("watchmere.Check");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->GetDescriptor(), Check::descriptor());
  const Message* caps = MessageTypeByName("watchmere.Probe.Capabilities");
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->GetDescriptor(), Probe::Capabilities::descriptor());
  EXPECT_EQ(MessageTypeByName("watchmere.Nope"), nullptr);
  std::unique_ptr<Message> fresh(check->New());
  ASSERT_FALSE(Unmarshal(Bytes("08 05"), fresh.get()));
  // The cast is valid because the prototype, and so the message made from it, is of the generated
  // class Check.
  EXPECT_EQ(static_cast<Check*>(fresh.get())->id(), 5);
}

TEST(CodecTest, ConcurrentFirstUseOfAType) {
  // The first encodings through the Message entry points build the codec
  // registry's map; they race here on purpose.
  RegionTelemetry region;
  region.set_instance("probe-1");
  region.set_regionid(4);
  TenantTelemetry* tenant = region.add_telemetry();
  tenant->set_tenantid(12);
  CheckClassTelemetry* cls = tenant->add_telemetry();
  cls->set_checkclass(CheckClass::SCRIPTED);
  cls->set_executions(30);
  cls->set_duration(1.5f);
  std::string want;
  ASSERT_TRUE(region.SerializeToString(&want));
  // Sized before the threads start, so each one writes its own element and the vector is never
  // reallocated under them.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      RegionTelemetry decoded;
      // The base reference selects the Message overload, which searches the registry; calling
      // Marshal(region) would go straight to the generated function.
      const Message& as_message = region;
      std::string bytes = Marshal(as_message);
      got[i] = Unmarshal(bytes, static_cast<Message*>(&decoded)) ? "error" : Marshal(decoded);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(Hex(g), Hex(want));
}

// ---------------------------------------------------------------------------
// Protobuf's own codec as an oracle on random valid messages. Always-present
// sub-messages are set and -0.0 avoided, so both must produce the same bytes.

class RandomChecks {
 public:
  // A fixed seed gives the same messages on every run, so a reported iteration can be reproduced.
  explicit RandomChecks(uint32_t seed) : rng_(seed) {}

  Changes Batch(int checks) {
    Changes changes;
    for (int i = 0; i < checks; ++i) {
      CheckChange* change = changes.add_checks();
      change->set_operation(static_cast<CheckOperation>(Pick(3)));
      // mutable_check makes the always-present check present; protobuf's serializer would leave an
      // absent one out and the bytes would differ.
      FillCheck(change->mutable_check());
    }
    for (int i = Pick(3); i > 0; --i) FillTenant(changes.add_tenants());
    changes.set_isdeltafirstbatch(Pick(2));
    return changes;
  }

  AdHocRequest Request() {
    AdHocRequest request;
    AdHocCheck* check = request.mutable_adhoccheck();
    check->set_id(Text());
    check->set_tenantid(Int());
    check->set_timeout(Int());
    // Called without a condition because the settings are always-present.
    FillSettings(check->mutable_settings());
    if (Pick(2)) check->add_probes(Int());
    check->set_target(Text());
    if (Pick(2)) FillTenant(request.mutable_tenant());
    return request;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % n); }
  int64_t Int() {
    switch (Pick(4)) {
      case 0:
        return 0;
      case 1:
        return Pick(200);
      case 2:
        // Gives -99999 to 0, so zero can come from here as well.
        return -static_cast<int64_t>(rng_() % 100000);
      default:
        return static_cast<int64_t>((static_cast<uint64_t>(rng_()) << 32) | rng_());
    }
  }
  // Produces neither -0.0 nor NaN: the first is written differently by protobuf, and the second
  // would make MessageDifferencer::Equals fail on equal messages.
  double Double() {
    switch (Pick(3)) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<double>::max();
      default:
        return 1.7e9 + Pick(1000000) / 1000.0;
    }
  }
  // Valid UTF-8 only: protobuf's own codec refuses anything else.
  std::string Text() {
    std::string s(Pick(3) == 0 ? 0 : Pick(40), 'x');
    // Characters from 0x20 to 0x7e, the printable ASCII range.
    for (char& c : s) c = static_cast<char>(' ' + Pick(95));
    return s;
  }

  void FillTenant(Tenant* t) {
    t->set_id(Int());
    t->set_orgid(Int());
    if (Pick(2)) {
      t->mutable_metricsremote()->set_url(Text());
      t->mutable_metricsremote()->set_password(Text());
    }
    t->set_status(static_cast<TenantStatus>(Pick(2)));
    t->set_reason(Text());
    if (Pick(2)) t->mutable_limits()->set_maxchecks(Int());
    for (int i = Pick(3); i > 0; --i) t->add_costattributionlabels(Text());
    t->set_label_mode(static_cast<LabelMode>(Pick(3)));
    t->set_created(Double());
    if (Pick(2)) t->mutable_secretstore()->set_expiry(Double());
  }

  void FillSettings(CheckSettings* s) {
    // Fills exactly one kind of settings per call; the default case takes the multihttp kind.
    switch (Pick(5)) {
      case 0: {
        HttpSettings* h = s->mutable_http();
        h->set_method(static_cast<HttpMethod>(Pick(5)));
        for (int i = Pick(3); i > 0; --i) h->add_headers(Text());
        h->set_body(Text());
        // Cut to 32 bits, so negative codes occur too and take ten bytes each inside the packed
        // run.
        for (int i = Pick(4); i > 0; --i) h->add_validstatuscodes(static_cast<int32_t>(Int()));
        if (Pick(2)) h->mutable_tlsconfig()->set_cacert(Text());
        if (Pick(2)) h->add_failifheadermatchesregexp()->set_header(Text());
        h->set_failifssl(Pick(2));
        h->set_cachebustingqueryparamname(Text());
        break;
      }
      case 1: {
        DnsSettings* d = s->mutable_dns();
        d->set_server(Text());
        d->set_port(static_cast<int32_t>(Int()));
        d->set_recordtype(static_cast<DnsRecordType>(Pick(4)));
        if (Pick(2)) d->mutable_validateanswer()->add_failifmatchesregexp(Text());
        break;
      }
      case 2: {
        TcpSettings* t = s->mutable_tcp();
        for (int i = Pick(3); i > 0; --i) {
          TCPQueryResponse* qr = t->add_queryresponse();
          // Text() may return an empty string; the added letter keeps the payload at one byte or
          // more.
          if (Pick(2)) qr->set_send(Text() + "s");  // present-empty bytes differ by design
          qr->set_starttls(Pick(2));
        }
        break;
      }
      case 3:
        s->mutable_ping()->set_packetcount(Int());
        break;
      default:
        s->mutable_multihttp()->add_entries()->mutable_request()->set_url(Text());
        break;
    }
  }

  void FillCheck(Check* c) {
    c->set_id(Int());
    c->set_tenantid(Int());
    c->set_frequency(Int());
    c->set_timeout(Int());
    c->set_enabled(Pick(2));
    for (int i = Pick(4); i > 0; --i) {
      Label* l = c->add_labels();
      l->set_name(Text());
      l->set_value(Text());
    }
    // Unconditional for the same reason as in Request: an absent always-present field would break
    // the byte comparison.
    FillSettings(c->mutable_settings());
    for (int i = Pick(4); i > 0; --i) c->add_probes(Int());
    c->set_target(Text());
    c->set_job(Text());
    if (Pick(3) == 0) c->mutable_channels()->mutable_vexa()->set_id(Text());
    c->set_created(Double());
    c->set_modified(Double());
  }

  std::mt19937 rng_;
};

TEST(CodecTest, AgreesWithProtobufOnRandomMessages) {
  RandomChecks random(42);
  for (int i = 0; i < 200; ++i) {
    Changes changes = random.Batch(3);
    std::string ours = Marshal(changes);
    std::string theirs;
    ASSERT_TRUE(changes.SerializeToString(&theirs));
    ASSERT_EQ(ours, theirs) << "iteration " << i;
    ASSERT_EQ(Size(changes), ours.size());

    Changes back;
    // Checks our decoder on protobuf's bytes; the request below goes the other way, with protobuf
    // parsing what our encoder wrote.
    ASSERT_FALSE(Unmarshal(theirs, &back));
    ASSERT_TRUE(MessageDifferencer::Equals(back, changes)) << "iteration " << i;

    AdHocRequest request = random.Request();
    std::string ours_request = Marshal(request);
    AdHocRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(ours_request));
    ASSERT_TRUE(MessageDifferencer::Equals(parsed, request)) << "iteration " << i;
  }
}

// Another class of the same type (here a DynamicMessage) is copied through
// the generated class; both must give the same bytes.
TEST(CodecTest, ReflectionPathMatchesDirectPath) {
  // Declared before the messages made from it, because a DynamicMessageFactory has to outlive
  // them.
  DynamicMessageFactory factory;
  RandomChecks random(5);
  for (int i = 0; i < 50; ++i) {
    Changes generated = random.Batch(3);
    std::unique_ptr<Message> dynamic(factory.GetPrototype(Changes::descriptor())->New());
    // The two messages are of different C++ classes but share a descriptor, which is what CopyFrom
    // requires.
    dynamic->CopyFrom(generated);
    ASSERT_EQ(Hex(Marshal(*dynamic)), Hex(Marshal(generated))) << "iteration " << i;
    ASSERT_EQ(Size(*dynamic), Size(generated));
    std::unique_ptr<Message> decoded(factory.GetPrototype(Changes::descriptor())->New());
    ASSERT_FALSE(Unmarshal(Marshal(generated), decoded.get()));
    ASSERT_TRUE(SameMessage(*decoded, generated)) << "iteration " << i;
  }
  CheckChange empty;  // always-present defaults on both paths
  std::unique_ptr<Message> dynamic_empty(factory.GetPrototype(CheckChange::descriptor())->New());
  // Nothing is set on either side, so the bytes come entirely from the always-present rule.
  EXPECT_EQ(Hex(Marshal(*dynamic_empty)), Hex(Marshal(empty)));
}

TEST(CodecTest, ArbitraryInputNeverBreaksTheDecoder) {
  RandomChecks random(7);
  std::string valid = Marshal(random.Batch(4));
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; ++i) {
    std::string in = valid;
    // One to four edits per input: overwrite a byte, cut the end off or insert a byte.
    for (int k = rng() % 4; k >= 0; --k) {
      switch (rng() % 3) {
        case 0:
          in[rng() % in.size()] = static_cast<char>(rng());
          break;
        case 1:
          in.resize(rng() % in.size());
          break;
        default:
          in.insert(rng() % (in.size() + 1), 1, static_cast<char>(rng()));
          break;
      }
      // Keeps in.size() above zero for the remainders in the next edit.
      if (in.empty()) in = valid;
    }
    Changes changes;
    base::Error err = Unmarshal(in, &changes);
    // Errors are expected for most damage and are accepted; what matters then is that the call
    // returned.
    if (!err) {
      // Whatever decoded must encode and decode to the same message.
      Changes again;
      ASSERT_FALSE(Unmarshal(Marshal(changes), &again));
      // Mutated doubles may be NaN or -0.0, and the second message gains always-present
      // sub-messages, so the lenient SameMessage is used in place of Equals.
      ASSERT_TRUE(SameMessage(again, changes));
    }
  }
}

// A type built at run time has no generated codec: decoding says so, and
// encoding (a build mistake, not bad input) stops the program.
TEST(CodecTest, TypeWithoutGeneratedCodec) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("codec_test_runtime.proto");
  file.set_package("runtime");
  file.set_syntax("proto3");
  file.add_message_type()->set_name("Empty");
  // The pool and the factory are declared before the message, which depends on both and is
  // destroyed first.
  google::protobuf::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  DynamicMessageFactory factory(&pool);
  std::unique_ptr<Message> m(factory.GetPrototype(pool.FindMessageTypeByName("runtime.Empty"))->New());
  // The input is empty, so the error comes from the failed codec lookup and not from decoding.
  EXPECT_EQ(Unmarshal("", m.get()).Text(), "proto: no generated codec for runtime.Empty");
  // EXPECT_DEATH runs the call in a child process and matches its stderr, so this process lives
  // on.
  EXPECT_DEATH(Marshal(*m), "no generated codec linked for runtime.Empty");
}

// The fuzz corpus (testdata/codec_corpus.bin, length-prefixed entries)
// decoded as every message type of the checks schema gives what the codec
// that preceded the generated one gave: per entry, a hash of the error texts
// and re-encodings (testdata/codec_corpus.digest, written by that codec).
std::vector<std::string> ReadCorpus() {
  std::ifstream in("testdata/codec_corpus.bin", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t p = 0;
  while (p < data.size()) {
    uint64_t n = 0;
    for (int shift = 0; p < data.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(data[p++]);
      n |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    // Takes n bytes after the prefix; an entry of length 0 is valid and gives an empty string.
    out.push_back(data.substr(p, n));
    p += n;
  }
  return out;
}

TEST(CodecTest, FuzzCorpusDecodesAsBefore) {
  std::vector<const google::protobuf::Descriptor*> types;
  std::vector<const google::protobuf::Descriptor*> stack;
  const google::protobuf::FileDescriptor* file = Check::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) stack.push_back(file->message_type(i));
  while (!stack.empty()) {
    types.push_back(stack.back());
    stack.pop_back();
    for (int i = 0; i < types.back()->nested_type_count(); ++i) stack.push_back(types.back()->nested_type(i));
  }
  // The stored hashes depend on this order, so sorting by full name keeps them independent of
  // where a type stands in the file.
  std::sort(types.begin(), types.end(), [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
  // Each hash covers all types, so adding or removing a message type changes every line of the
  // digest, and this count fails first with a clearer message.
  ASSERT_EQ(types.size(), 54u);

  std::vector<std::string> corpus = ReadCorpus();
  std::ifstream digest_file("testdata/codec_corpus.digest");
  std::vector<std::string> want;
  for (std::string line; std::getline(digest_file, line);) want.push_back(line);
  ASSERT_GT(corpus.size(), 500u);
  // Entries and digest lines are matched by position. The minimum size above catches a missing
  // corpus file, which would otherwise compare nothing.
  ASSERT_EQ(corpus.size(), want.size());

  for (size_t i = 0; i < corpus.size(); ++i) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a, with a separator after each result
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
      }
      h ^= 0xff;
      h *= 1099511628211ull;
    };
    for (const auto* type : types) {
      std::unique_ptr<Message> m(MessageTypeByName(type->full_name())->New());
      base::Error err = Unmarshal(corpus[i], m.get());
      mix(err ? "error: " + err.Text() : "ok: " + Marshal(*m));
    }
    // Zero-padded to 16 lowercase digits, since the comparison is with the text of the digest
    // line.
    ASSERT_EQ(fmt::format("{:016x}", h), want[i]) << "corpus entry " << i << ": " << Hex(corpus[i]);
  }
}

}  // namespace
}  // namespace watchmere
