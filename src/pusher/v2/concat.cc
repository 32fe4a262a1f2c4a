/*
 * Streams several snappy blocks as one. The first Read strips each block's length varint, writes
 * the sum as the new header and then copies block bytes; later calls continue from next_ until
 * they return 0.
 */
#include "pusher/v2/concat.h"

#include <cstring>

namespace pusher::v2 {
namespace {

size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

base::Result<uint64_t> SnappyConcatReader::StripHeaders() {
  uint64_t total = 0;
  for (auto& block : streams_) {
    uint64_t v = 0;
    size_t i = 0;
    for (int shift = 0;; shift += 7) {
      // Shifts of 0 to 28 allow five bytes per length; a sixth, or a block that ends early, is an
      // error.
      if (i >= block.size() || shift > 28) return base::New("snappy: corrupt input");
      auto b = static_cast<unsigned char>(block[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    total += v;
    block.remove_prefix(i);
  }
  return total;
}

base::Result<size_t> SnappyConcatReader::Read(char* out, size_t n) {
  size_t written = 0;
  if (!init_) {
    auto total = StripHeaders();
    if (!total.Ok()) return total.Error();
    size_t need = VarintLen(*total);
    // Ten bytes hold any 64-bit varint, so only smaller buffers need the exact check.
    if (n < 10 && n < need) return base::New("short buffer");
    uint64_t v = *total;
    while (v >= 0x80) {
      // Low seven bits first: 300 becomes 0xAC 0x02.
      out[written++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out[written++] = static_cast<char>(v);
    init_ = true;
  }
  if (written == 0 && next_ >= streams_.size()) return size_t{0};
  while (next_ < streams_.size() && streams_[next_].size() <= n - written) {
    std::memcpy(out + written, streams_[next_].data(), streams_[next_].size());
    written += streams_[next_].size();
    ++next_;
  }
  if (next_ < streams_.size() && written < n) {
    size_t k = n - written;
    std::memcpy(out + written, streams_[next_].data(), k);
    streams_[next_].remove_prefix(k);
    written += k;
  }
  return written;
}

}  // namespace pusher::v2
