// Byte-string helpers: white-space trimming and ASCII case folding. None of
// them looks at the C locale; bytes outside ASCII are never folded.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The bytes C's isspace counts as blanks in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without the leading and trailing bytes that occur in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);

// s without leading and trailing kAsciiSpace bytes.
inline std::string_view TrimAsciiSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

// s without leading and trailing Unicode white space: the ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 in UTF-8. Bytes that are not UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);
// s without leading Unicode white space (as TrimSpace).
std::string_view TrimLeftSpace(std::string_view s);

// Whether a and b are the same with ASCII letters compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// s with the ASCII capitals lowered and every other byte kept.
std::string AsciiLower(std::string_view s);

// A-Z lowered; every other byte as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace base
