// Standard base64 (RFC 4648 alphabet, with padding), the form JSON bodies
// carry bytes in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view in);
void AppendBase64(std::string* out, std::string_view in);

// Strict: padding required, no other characters than the alphabet, except
// that line ends are skipped.
Result<std::string> Base64Decode(std::string_view in);

}  // namespace base
