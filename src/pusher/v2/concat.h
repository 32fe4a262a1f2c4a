// Joins complete snappy blocks into one block without recompressing: one
// varint of the summed uncompressed lengths, then every block's elements
// without their own length varint. Snappy copies refer back only within
// their own block's output, so the result decodes to the concatenation of
// the blocks' uncompressed forms.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "pusher/client.h"

namespace pusher::v2 {

class SnappyConcatReader : public BodyReader {
 public:
  // The blocks must stay alive and unchanged while the reader is used.
  explicit SnappyConcatReader(std::vector<std::string_view> blocks) : streams_(std::move(blocks)) {}

  base::Result<size_t> Read(char* out, size_t n) override;

 private:
  // Drops every block's length varint; the summed decoded length.
  base::Result<uint64_t> StripHeaders();

  std::vector<std::string_view> streams_;
  size_t next_ = 0;  // first block still to be read
  bool init_ = false;
};

}  // namespace pusher::v2
