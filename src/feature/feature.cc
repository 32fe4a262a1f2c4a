#include "feature/feature.h"

#include "base/utf8.h"

namespace feature {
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

// Removes leading and trailing Unicode white space, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    size_t n = base::DecodeRune(s, 0, &r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    size_t n = base::DecodeRune(s, i, &r);
    if (n == 0 || i + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

const base::Error& ErrInvalidCollection() {
  static const base::Error kErr = base::New("invalid feature collection");
  return kErr;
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
