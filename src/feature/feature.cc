#include "feature/feature.h"

namespace feature {
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the (valid) UTF-8 rune starting at s[i]; 0 length when invalid.
size_t RuneAt(std::string_view s, size_t i, char32_t* r) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  *r = v;
  return n;
}

// Removes leading and trailing Unicode white space, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    size_t n = RuneAt(s, 0, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    size_t n = RuneAt(s, i, &r);
    if (n == 0 || i + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

const base::Error& ErrInvalidCollection() {
  static const base::Error err = base::New("invalid feature collection");
  return err;
}

base::Error Collection::Set(std::string_view text) {
  while (true) {
    size_t comma = text.find(',');
    std::string_view name = TrimSpace(text.substr(0, comma));
    if (!name.empty()) names_.emplace(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return base::Error();
}

std::string Collection::String() const {
  std::string out;
  for (const auto& n : names_) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

Collection NewCollection() { return Collection(); }

base::Error Set(Collection* c, std::string_view text) {
  if (c == nullptr) return ErrInvalidCollection();
  return c->Set(text);
}

bool IsSet(const Collection* c, std::string_view name) { return c != nullptr && c->IsSet(name); }

}  // namespace feature
