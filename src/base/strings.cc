/*
 * Trims white space by narrowing a view, copying nothing, so a result stays valid only as long as
 * the caller's bytes; folding works byte by byte and touches ASCII letters alone.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace base {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return s.substr(s.size());
  // In "  a b  " cut by blanks, b is 2 and the last kept byte is at 4, so 3 bytes remain.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimLeftSpace(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    size_t n = DecodeRune(s, 0, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  char32_t r;
  while (!s.empty()) {
    // Back to the lead byte of the last sequence (at most three continuation
    // bytes before the end).
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    size_t n = DecodeRune(s, i, &r);
    // In a space followed by a stray 0x80, i is 0 and n is 1, short of the size 2, so trimming
    // stops rather than drop the stray byte.
    if (n == 0 || i + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace base
