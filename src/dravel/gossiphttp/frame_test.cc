/*
 * Checks framing against an in-memory reader that hands out small pieces and then fails with a
 * chosen error. One test encodes messages around the 16-bit limit with both writers and reads them
 * back; the other cuts or corrupts a frame at different points and compares the error text.
 */
#include "dravel/gossiphttp/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dravel/io/io.h"
#include "dravel/testutil/testutil.h"

namespace dravel::gossiphttp {
namespace {

using testutil::Hex;

// Serves data in pieces of at most `piece` bytes, then fails with `end`.
ReadFn Reader(std::string data, size_t piece, base::Error end) {
  // The offset lives behind a shared pointer because a ReadFn can be copied; every copy then goes
  // on from the same position.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state, piece, end](char* buf, size_t n) -> base::Result<size_t> {
    auto& [d, off] = *state;
    if (off == d.size()) return end;
    size_t k = std::min({n, piece, d.size() - off});
    std::memcpy(buf, d.data() + off, k);
    off += k;
    return k;
  };
}

TEST(FrameTest, HeaderFormsAtTheBoundary) {
  struct Case {
    size_t len;
    std::string header;
  };
  // 65535 is the last length with a short header and 65536 the first with a long one.
  for (const Case& c : {Case{0, "CC 00 00"}, Case{3, "CC 00 03"}, Case{65535, "CC FF FF"},
                        Case{65536, "CD 00 01 00 00"}, Case{1 << 20, "CD 00 10 00 00"}}) {
    std::string msg(c.len, 'm');
    std::string out;
    ASSERT_FALSE(AppendMessage(&out, msg));
    size_t hlen = c.len <= 65535 ? kHeader16Size : kHeader32Size;
    EXPECT_EQ(Hex(out.substr(0, hlen)), c.header);
    EXPECT_EQ(out.size(), hlen + c.len);

    std::vector<std::string> writes;
    ASSERT_FALSE(WriteMessage(
        [&](std::string_view b) {
          writes.emplace_back(b);
          return base::Error();
        },
        msg));
    // Even the empty message gives two writes, the second with no bytes.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0] + writes[1], out);

    // Pieces of 7000 bytes split the larger messages, so the reader has to join them. The largest
    // case equals the limit of 1 << 20, which shows that the limit itself is allowed.
    auto back = ReadMessage(Reader(out, 7000, io::Eof()), 1 << 20);
    ASSERT_TRUE(back.Ok()) << back.Error().Text();
    EXPECT_EQ(*back, msg);
  }
  // The length check comes before the bytes are looked at.
  std::string_view huge("x", 1);
  huge = std::string_view(huge.data(), kMaxMessageLength + 1);
  std::string out;
  base::Error err = AppendMessage(&out, huge);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "message length 4294967296 exceeds size limit 4294967295");
}

TEST(FrameTest, ReadEndsAndFaults) {
  // This text would replace the length error if the 4 GiB case read past its header. In the reader
  // error case it shows that an error other than an end of input comes through unchanged.
  base::Error blocked = base::New("reader would block");
  struct Case {
    std::string what;
    std::string data;
    base::Error end;
    std::string want;  // error text
  };
  // The explicit length keeps the zero byte, where a plain C string would stop.
  std::string bytes_ab("\xAB\x00\x01", 3);
  for (const Case& c : {
           Case{"empty", "", io::Eof(), "EOF"},
           Case{"inside 16-bit header", "\xCC", io::Eof(), "unexpected EOF"},
           Case{"inside 32-bit header", std::string("\xCD\x00\x01", 3), io::Eof(), "unexpected EOF"},
           Case{"right after a header", std::string("\xCC\x00\x05", 3), io::Eof(), "EOF"},
           Case{"inside a message", std::string("\xCC\x00\x05xy", 5), io::Eof(), "unexpected EOF"},
           Case{"bad magic", bytes_ab, io::Eof(), "unrecognized magic byte (ab)"},
           // 4 GiB claimed with the rest of the body never arriving: refused
           // without another read.
           Case{"4 GiB header", "\xCD\xFF\xFF\xFF\xFF", blocked,
                "message length 4294967295 exceeds size limit 16777216"},
           Case{"reader error", std::string("\xCC\x00\x05xy", 5), blocked, "reader would block"},
       }) {
    // One byte per read makes every header and message arrive in fragments; 16 << 20 is the
    // 16777216 in the expected text.
    auto r = ReadMessage(Reader(c.data, 1, c.end), 16 << 20);
    ASSERT_FALSE(r.Ok()) << c.what;
    EXPECT_EQ(r.Error().Text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace dravel::gossiphttp
