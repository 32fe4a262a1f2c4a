/*
 * Tests the logfmt encoder, decoder and loggers against exact text. The encoder is checked by a
 * table and then by brute force, with each byte value at many positions, because its scan treats
 * full words and the bytes after them differently. The decoder is checked by reading back encoded
 * values, by accepted forms, by faults with their exact position and by the line limit. An Error
 * tests as true when it holds a fault, so EXPECT_FALSE on one means success.
 */
#include "base/logfmt.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace base {
namespace {

std::string Value(std::string_view v, bool quote_null = true) {
  std::string out;
  AppendLogfmtValue(&out, v, quote_null);
  return out;
}

TEST(LogfmtEncode, ValueQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"with space", "\"with space\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"tab\there", "\"tab\\there\""},
      {"nl\ncr\r", "\"nl\\ncr\\r\""},
      {std::string("nul\x00", 4), "\"nul\\u0000\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xef\xbf\xbd", "\"\\ufffd\""},
      {"q\"\\x y", "\"q\\\"\\\\x y\""},
      {"https://x.test/?a=1&b=2", "\"https://x.test/?a=1&b=2\""},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.5Z"},
      {"caf\xc3\xa9 \"long enough text\"\x01 after", "\"caf\xc3\xa9 \\\"long enough text\\\"\\u0001 after\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.in), c.out) << c.in;
  EXPECT_EQ(Value("null"), "\"null\"");
  EXPECT_EQ(Value("null", false), "null");
}

// Plain ASCII is recognised word by word: every byte that forces quotes must
// be found wherever it stands, within a word or in the tail after the words.
TEST(LogfmtEncode, EveryByteThatForcesQuotesIsFoundAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    const bool quote = b <= ' ' || b == '=' || b == '"' || b >= 0x80;  // a lone byte >= 0x80 is invalid UTF-8
    // Lengths around the word size of 8: 1 and 7 are all tail, 8 and 16 are whole words, 9 and 19
    // leave a tail of one and three bytes.
    for (size_t len : {1, 7, 8, 9, 16, 19}) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string v(len, 'a');
        v[pos] = static_cast<char>(b);
        // The first character is enough to tell: a value that itself starts with '"' must be
        // quoted as well, so a bare value cannot begin with one.
        EXPECT_EQ(Value(v).front() == '"', quote) << "byte " << b << " at " << pos << " of " << len;
        std::string out;
        // The same string serves as a key, which must be refused for exactly the bytes that force
        // quotes on a value.
        EXPECT_EQ(AppendLogfmtPair(&out, v, "x").Text(), quote ? "invalid key" : "") << "byte " << b << " at " << pos;
      }
    }
  }
}

// The same inside quotes: every byte that needs an escape gets it wherever it
// stands, and every other byte is copied as it is.
TEST(LogfmtEncode, EveryByteIsEscapedRightAtEveryPosition) {
  auto escaped = [](int b) -> std::string {
    switch (b) {
      case '\\':
        return "\\\\";
      case '"':
        return "\\\"";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
    }
    if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      return buf;
    }
    if (b >= 0x80) return "\\ufffd";  // a lone byte >= 0x80 is invalid UTF-8
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t len : {2, 8, 9, 17, 23}) {
      // Position 0 is left out because it holds the blank that forces the quotes.
      for (size_t pos = 1; pos < len; ++pos) {
        std::string v(len, 'a');
        v[0] = ' ';  // forces quotes
        v[pos] = static_cast<char>(b);
        // The blank, pos - 1 letters, the byte under test and the remaining letters. For length 8
        // and position 3 that is two letters before it and four after.
        std::string want = "\" " + std::string(pos - 1, 'a') + escaped(b) + std::string(len - pos - 1, 'a') + "\"";
        EXPECT_EQ(Value(v), want) << "byte " << b << " at " << pos << " of " << len;
      }
    }
  }
}

TEST(LogfmtEncode, KeysMustBeClean) {
  std::string out;
  for (std::string bad :
       std::vector<std::string>{"", "a b", "a=b", "a\"b", "a\nb", "bad\xff", std::string("\x00", 1)}) {
    Error err = AppendLogfmtPair(&out, bad, "v");
    EXPECT_TRUE(Is(err, ErrLogfmtInvalidKey())) << bad;
    EXPECT_EQ(err.Text(), "invalid key");
  }
  EXPECT_EQ(out, "");  // nothing written on error
  // Both pairs go to the same string, so the second also shows the blank put between pairs.
  ASSERT_FALSE(AppendLogfmtPair(&out, "k\xc3\xa9y", "1"));
  ASSERT_FALSE(AppendLogfmtPair(&out, "msg", "hello world"));
  EXPECT_EQ(out, "k\xc3\xa9y=1 msg=\"hello world\"");
}

TEST(LogfmtEncode, RecordsAndLogger) {
  auto rec = EncodeLogfmt({{"level", "info"}, {"msg", "Beginning check"}, {"timeout_seconds", "3"}});
  ASSERT_TRUE(rec.Ok());
  EXPECT_EQ(*rec, "level=info msg=\"Beginning check\" timeout_seconds=3");

  std::string buf;
  LogfmtLogger log(&buf);
  EXPECT_FALSE(log.Log({{"a", "1"}}));
  // The good pair comes first, so it has already been written when the bad key is found and must
  // be taken back.
  Error err = log.Log({{"ok", "1"}, {"bad key", "2"}});
  EXPECT_TRUE(Is(err, ErrLogfmtInvalidKey()));
  EXPECT_FALSE(log.Log({}));
  // The second newline is the empty record, which is logged as a blank line.
  EXPECT_EQ(buf, "a=1\n\n");  // the failed record left nothing behind
  EXPECT_FALSE(log.Log({{"msg", "two words"}, {"n", "null"}}));
  // Here a long value has to be taken back, and the record logged just before it must survive.
  EXPECT_TRUE(Is(log.Log({{"long", std::string(300, 'v')}, {"", "empty key"}}), ErrLogfmtInvalidKey()));
  EXPECT_EQ(buf, "a=1\n\nmsg=\"two words\" n=\"null\"\n");
}

TEST(LogfmtDecode, RoundTripsEncodedValues) {
  std::vector<std::string> values = {"plain", "",      "with space",  "a=b",         "say \"hi\"",
                                     "tab\t", "nl\nx", "\x1b[0m",     "caf\xc3\xa9", "\\",
                                     "\\\"",  "\"",    "{\"j\":[1]}", "null",        "x\xf0\x9f\x98\x80"};
  KeyValues kvs;
  // The keys k0, k1 and so on keep the pairs distinct. The value null comes back as text because
  // the encoder quotes it by default.
  for (size_t i = 0; i < values.size(); ++i) kvs.emplace_back("k" + std::to_string(i), values[i]);
  auto line = EncodeLogfmt(kvs);
  ASSERT_TRUE(line.Ok());
  std::vector<KeyValues> records;
  ASSERT_FALSE(DecodeLogfmt(*line + "\n", &records)) << *line;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], kvs);
}

TEST(LogfmtDecode, Forms) {
  std::vector<KeyValues> records;
  // The lines cover an empty value, a key without '=', empty quotes, a blank line, leading blanks,
  // a tab between pairs, a line ending in \r\n, escapes with a surrogate pair and a last line
  // without a newline.
  Error err = DecodeLogfmt(
      "a=1 b=\"two words\" c= d e=\"\"\n"
      "\n"
      "  lead=ws\ttab=1\r\n"
      "esc=\"\\u00e9\\ud83d\\ude00\\/\\'\" x=\xc3\xa9\n"
      "last=1",
      &records);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], (KeyValues{{"a", "1"}, {"b", "two words"}, {"c", ""}, {"d", ""}, {"e", ""}}));
  EXPECT_TRUE(records[1].empty());
  EXPECT_EQ(records[2], (KeyValues{{"lead", "ws"}, {"tab", "1"}}));
  EXPECT_EQ(records[3], (KeyValues{{"esc", "\xc3\xa9\xf0\x9f\x98\x80/'"}, {"x", "\xc3\xa9"}}));
  EXPECT_EQ(records[4], (KeyValues{{"last", "1"}}));
}

// The expected records include the one in which reading stopped, even if it has no pairs: in the
// first row the second record is empty. Positions count from 1 within the line, so in a=b=c the
// second '=' is at 4.
TEST(LogfmtDecode, SyntaxErrorsKeepWhatCameBefore) {
  struct Case {
    std::string text, err;
    std::vector<KeyValues> records;
  } cases[] = {
      {"ok=1\nbad=\"open", "logfmt syntax error at pos 10 on line 2: unterminated quoted value", {{{"ok", "1"}}, {}}},
      {"a=1 =2", "logfmt syntax error at pos 5 on line 1: unexpected '='", {{{"a", "1"}}}},
      {"a=1 b\"c=2", "logfmt syntax error at pos 6 on line 1: unexpected '\"'", {{{"a", "1"}}}},
      {"a=b=c", "logfmt syntax error at pos 4 on line 1: unexpected '='", {{}}},
      {"a=b\"c", "logfmt syntax error at pos 4 on line 1: unexpected '\"'", {{}}},
      {"a=\"\\x\"", "logfmt syntax error at pos 7 on line 1: invalid quoted value", {{}}},
      {"k\xff=1", "logfmt syntax error at pos 3 on line 1: invalid key", {{}}},
  };
  for (const auto& c : cases) {
    std::vector<KeyValues> records;
    Error err = DecodeLogfmt(c.text, &records);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    EXPECT_EQ(records, c.records) << c.text;
  }
}

TEST(LogfmtDecode, LineLimit) {
  // With "a=" in front the line has kDefaultMaxLine - 1 bytes, the longest accepted; the second
  // text below is one byte longer and fails.
  std::string ok(LogfmtDecoder::kDefaultMaxLine - 3, 'x');
  std::vector<KeyValues> records;
  EXPECT_FALSE(DecodeLogfmt("a=" + ok + "\n", &records));
  ASSERT_EQ(records.size(), 1u);

  records.clear();
  std::string too_long = "a=" + std::string(LogfmtDecoder::kDefaultMaxLine - 2, 'x');
  Error err = DecodeLogfmt("first=1\n" + too_long + "\nthird=3\n", &records);
  EXPECT_EQ(err.Text(), "bufio.Scanner: token too long");
  // The long line adds no record of its own, and the line after it is not read.
  EXPECT_EQ(records, (std::vector<KeyValues>{{{"first", "1"}}}));
}

TEST(KvLoggers, CaptureAndDiscard) {
  CaptureKvLogger cap;
  EXPECT_FALSE(cap.Log({{"level", "info"}, {"msg", "x"}}));
  EXPECT_FALSE(cap.Log({}));
  ASSERT_EQ(cap.Records().size(), 2u);
  EXPECT_EQ(cap.Records()[0][1].second, "x");
  DiscardKvLogger d;
  // Discarding looks at nothing, so even a key that cannot be encoded gives no error.
  EXPECT_FALSE(d.Log({{"bad key", "x"}}));
}

}  // namespace
}  // namespace base
