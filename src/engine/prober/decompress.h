// Decoding of response bodies by their expected content coding, as the body
// arrives; the HTTP client never decodes by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine::prober {

class BodyDecoder {
 public:
  using Output = std::function<void(std::string_view decoded)>;
  virtual ~BodyDecoder() = default;
  // Decodes the next raw bytes; what they yield goes to out in pieces. After
  // an error nothing more is decoded.
  virtual base::Error Write(std::string_view raw, const Output& out) = 0;
  // The raw body ended: an error when the coded stream is incomplete.
  virtual base::Error Close() = 0;
};

// The gzip header takes this many bytes: a gzip decoder is made only once
// they are there (or the body ended).
inline constexpr size_t kDecoderHeaderBytes = 10;

// "br", "gzip", "deflate" (raw, no zlib header), "identity" or "" (nullptr:
// the body as it is); anything else is "unsupported compression algorithm".
// first holds the body's first kDecoderHeaderBytes bytes (all of it when
// shorter): gzip checks its header there, as a reader would on creation.
// The decoder is then fed from the start of the body, first included.
base::Result<std::unique_ptr<BodyDecoder>> GetDecompressionReader(const std::string& algorithm, std::string_view first);

}  // namespace engine::prober
