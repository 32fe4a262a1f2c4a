/*
 * Checks the joined output against the snappy library itself: blocks are compressed one by one,
 * read through the joiner in pieces and decompressed as a single block. Further cases pin the
 * header bytes, a first buffer that is too small and an empty list.
 */
#include "pusher/v2/concat.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <random>

namespace pusher::v2 {
namespace {

std::string Compress(const std::string& s) {
  std::string out;
  snappy::Compress(s.data(), s.size(), &out);
  return out;
}

// Reads until a call returns 0. An error is reported and also ends the loop, so a broken reader
// cannot make it run forever.
std::string ReadAll(SnappyConcatReader& r, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(n.Ok()) << n.Error().Text();
    if (!n.Ok() || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(SnappyConcatReaderTest, JoinedBlocksDecodeToConcatenation) {
  std::mt19937 rng(7);
  std::vector<std::string> plain;
  // Repetitive text (copy elements), random bytes (literals), an empty one.
  plain.push_back(std::string(5000, 'a') + "tail");
  std::string noise(3000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  plain.push_back(noise);
  plain.push_back("");
  plain.push_back("level=info msg=\"hello hello hello hello\"");
  std::vector<std::string> blocks;
  std::string want;
  for (const auto& p : plain) {
    blocks.push_back(Compress(p));
    want += p;
  }
  // Ten bytes take any header. The small sizes cut blocks across many calls, and the largest takes
  // everything in one.
  for (size_t chunk : {10, 11, 64, 4096, 1 << 20}) {
    // Reading shortens the reader's views, so each chunk size starts with fresh ones over the same
    // blocks.
    std::vector<std::string_view> views(blocks.begin(), blocks.end());
    SnappyConcatReader r(views);
    std::string joined = ReadAll(r, chunk);
    ASSERT_TRUE(snappy::IsValidCompressedBuffer(joined.data(), joined.size())) << chunk;
    std::string got;
    ASSERT_TRUE(snappy::Uncompress(joined.data(), joined.size(), &got)) << chunk;
    EXPECT_EQ(got, want) << chunk;
  }
}

TEST(SnappyConcatReaderTest, HeaderIsSummedLength) {
  std::vector<std::string> blocks = {Compress(std::string(100, 'x')), Compress(std::string(200, 'y'))};
  SnappyConcatReader r({blocks[0], blocks[1]});
  std::string joined = ReadAll(r, 4096);
  ASSERT_GE(joined.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(joined[0]), 0xAC);
  EXPECT_EQ(static_cast<unsigned char>(joined[1]), 0x02);
  // The blocks follow without their own length varints (0x64; 0xC8 0x01).
  EXPECT_EQ(joined.substr(2), blocks[0].substr(1) + blocks[1].substr(2));
}

TEST(SnappyConcatReaderTest, ShortFirstBuffer) {
  std::string block = Compress(std::string(300, 'x'));
  SnappyConcatReader r({block});
  char one[1];
  // The header for 300 needs two bytes and the buffer has one.
  auto n = r.Read(one, 1);
  ASSERT_FALSE(n.Ok());
  EXPECT_EQ(n.Error().Text(), "short buffer");

  std::string small = Compress("abc");
  SnappyConcatReader ok({small});
  // With a single block the new header equals the old one, so the output is the block itself.
  EXPECT_EQ(ReadAll(ok, 1), Compress("abc"));  // a one-byte varint fits
}

TEST(SnappyConcatReaderTest, NoBlocks) {
  SnappyConcatReader r({});
  std::string joined = ReadAll(r, 16);
  // A sum of 0 is still written, as one zero byte, which is a valid block for empty data.
  EXPECT_EQ(joined, std::string(1, '\0'));
  std::string got = "x";
  ASSERT_TRUE(snappy::Uncompress(joined.data(), joined.size(), &got));
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace pusher::v2
