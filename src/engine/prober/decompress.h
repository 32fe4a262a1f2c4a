// Decoding of response bodies by their expected content coding; the HTTP
// client never decodes by itself.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace engine::prober {

class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // Decodes the whole body into out; on a read error out holds what was
  // decoded before it.
  virtual base::Error Decode(const std::string& raw, std::string* out) = 0;
};

// "br", "gzip", "deflate" (raw, no zlib header), "identity" or "" (nullptr:
// the body as it is); anything else is "unsupported compression algorithm".
// gzip checks its header at once, as a reader would on creation.
base::Result<std::unique_ptr<BodyDecoder>> GetDecompressionReader(const std::string& algorithm, const std::string& raw);

}  // namespace engine::prober
