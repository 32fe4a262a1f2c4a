/*
 * Parses comma-separated feature names into a sorted set and prints it back; the free functions
 * add a null check before the methods.
 */
#include "feature/feature.h"

#include "base/strings.h"

namespace feature {

const base::Error& ErrInvalidCollection() {
  static const base::Error kErr = base::New("invalid feature collection");
  return kErr;
}

base::Error Collection::Set(std::string_view text) {
  while (true) {
    // Without a comma, find gives npos and substr takes the rest, so the last name is stored
    // before the loop ends: "a,,b" yields "a", "" and "b", and the empty one is skipped.
    size_t comma = text.find(',');
    std::string_view name = base::TrimSpace(text.substr(0, comma));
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
