// UTF-8 with Go's notion of validity: overlong forms, surrogate halves and
// values past U+10FFFF are not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Stands for bytes that are not UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the sequence that starts at s[i] (i < s.size()): its length, with
// the rune in *rune, or 0 when the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);

// Whether all of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends r as UTF-8; a surrogate half or a value past U+10FFFF as U+FFFD.
void AppendRune(std::string* out, char32_t r);

}  // namespace base
