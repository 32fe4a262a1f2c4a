/*
 * Pins the exact bytes, timestamp limits and JSON text of the push code. Expected bytes are either
 * spelled out in hex or taken from marshalling a whole PushRequest, which the stream-by-stream
 * encoder must match.
 */
#include "varn/push.h"

#include <gtest/gtest.h>

#include "varn/push.codec.h"

namespace varn {
namespace {

std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  // unsigned char matters: a negative char would be sign-extended and print as ffffff.. instead of
  // two digits.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string Encode(const std::vector<Stream>& streams) {
  std::string out;
  EXPECT_FALSE(AppendPushRequest(streams, &out));
  return out;
}

TEST(PushTest, WireForms) {
  Entry epoch;
  SetTimestamp(&epoch, 0);
  // An epoch timestamp has only default fields, yet the message itself is present: tag 0x0A,
  // length 0.
  EXPECT_EQ(Hex(watchmere::Marshal(epoch)), "0a00");

  std::vector<Stream> one(1);
  // An empty stream still takes up its place in the request as a tag and a zero length.
  EXPECT_EQ(Hex(Encode(one)), "0a00");

  Stream hashed;
  hashed.set_hash(1);
  // 0x18 is field 3 as a varint, followed by the value 1. A zero hash is the default and is left
  // out.
  EXPECT_EQ(Hex(watchmere::Marshal(hashed)), "1801");
  hashed.set_hash(0);
  EXPECT_EQ(Hex(watchmere::Marshal(hashed)), "");
}

TEST(PushTest, MatchesRequestEncodingAndConcatenates) {
  std::vector<Stream> streams(2);
  streams[0].set_labels("{job=\"a\",probe=\"p\"}");
  for (int i = 0; i < 3; ++i) {
    auto* e = streams[0].add_entries();
    // Adding i makes the entries differ by a single nanosecond, so lost precision would show.
    SetTimestamp(e, 1700000000123456789LL + i);
    e->set_line("level=info msg=\"line " + std::to_string(i) + "\"");
    auto* md = e->add_structuredmetadata();
    md->set_name("k");
    md->set_value("v");
  }
  streams[1].set_labels("{job=\"b\"}");
  SetTimestamp(streams[1].add_entries(), -5);  // before 1970: negative seconds

  PushRequest req;
  for (const auto& s : streams) *req.add_streams() = s;
  std::string ours = Encode(streams);
  EXPECT_EQ(ours, watchmere::Marshal(req));
  EXPECT_EQ(req.streams(1).entries(0).timestamp().seconds(), -1);
  EXPECT_EQ(req.streams(1).entries(0).timestamp().nanos(), 999999995);

  // Two encoded requests back to back decode as one request with all streams.
  PushRequest joined;
  // Protobuf parsers append repeated fields as they meet them, so two requests of two streams give
  // four, in order.
  ASSERT_FALSE(watchmere::Unmarshal(ours + ours, &joined));
  ASSERT_EQ(joined.streams_size(), 4);
  EXPECT_TRUE(Equal(joined.streams(2), streams[0]));
  EXPECT_TRUE(Equal(joined.streams(3), streams[1]));
  EXPECT_FALSE(Equal(joined.streams(0), streams[1]));
}

TEST(PushTest, TimestampRange) {
  Stream s;
  auto* e = s.add_entries();
  e->mutable_timestamp()->set_seconds(253402300800);  // 10000-01-01T00:00:00Z
  // Existing content shows that a failed call neither appends to nor clears the output.
  std::string out = "keep";
  base::Error err = AppendPushRequest({s}, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "timestamp: &types.Timestamp{Seconds: 253402300800,\nNanos: 0,\n} after 10000-01-01");
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(ValidateTimestamp(-62135596801, 0).Text(),
            "timestamp: &types.Timestamp{Seconds: -62135596801,\nNanos: 0,\n} before 0001-01-01");
  EXPECT_EQ(ValidateTimestamp(0, 1000000000).Text(),
            "timestamp: &types.Timestamp{Seconds: 0,\nNanos: 1000000000,\n}: nanos not in range [0, 1e9)");
  // Both ends of the range are themselves valid.
  EXPECT_FALSE(ValidateTimestamp(kMaxValidSeconds, 999999999));
  EXPECT_FALSE(ValidateTimestamp(kMinValidSeconds, 0));
}

TEST(PushTest, JsonForms) {
  Entry e;
  SetTimestamp(&e, 1700000000120000000LL);
  e.set_line("hello \"x\"");
  // Set on purpose although the expected JSON does not contain it.
  auto* md = e.add_structuredmetadata();
  md->set_name("trace");
  md->set_value("1");
  EXPECT_EQ(EntryJSON(e), R"({"ts":"2023-11-14T22:13:20.12Z","line":"hello \"x\""})");
  // Added as b, then a; the output must come out sorted.
  auto* p = e.add_parsed();
  p->set_name("b");
  p->set_value("2");
  p = e.add_parsed();
  p->set_name("a");
  p->set_value("1");
  EXPECT_EQ(EntryJSON(e), R"({"ts":"2023-11-14T22:13:20.12Z","line":"hello \"x\"","parsed":{"a":"1","b":"2"}})");

  Stream s;
  s.set_labels("{a=\"1\"}");
  // The hash must not appear in the stream's JSON either.
  s.set_hash(7);
  EXPECT_EQ(StreamJSON(s), R"({"labels":"{a=\"1\"}","entries":null})");

  auto parsed = ParseLabelsJSON(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(parsed.Ok());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name(), "a");
  EXPECT_EQ((*parsed)[0].value(), "1");
  EXPECT_EQ((*parsed)[1].name(), "b");
  EXPECT_FALSE(ParseLabelsJSON("[1]").Ok());
  EXPECT_FALSE(ParseLabelsJSON(R"({"a":1})").Ok());

  LabelAdapter x, y;
  x.set_name("a");
  y.set_name("a");
  // x keeps an empty value, which sorts before "b" when the names are equal.
  y.set_value("b");
  EXPECT_LT(Compare(x, y), 0);
  EXPECT_GT(Compare(y, x), 0);
  EXPECT_EQ(Compare(x, x), 0);
}

}  // namespace
}  // namespace varn
