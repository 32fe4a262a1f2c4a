/*
 * Keeps a map from check type to constructor, filled by registration and read by lookup, which
 * hands out pointers into the map itself.
 */
#include "prober/registry.h"

#include <cstdio>
#include <cstdlib>

namespace prober {

const base::Error& ErrUnsupportedCheck() {
  static const base::Error kE = base::New("unsupported check");
  return kE;
}

void Registry::MustRegister(watchmere::CheckType type, Constructor make, bool needs_runner) {
  // emplace leaves an existing entry untouched and reports false, which is how a duplicate is
  // noticed.
  if (!entries_.emplace(type, Entry{std::move(make), needs_runner}).second) {
    std::fprintf(stderr, "prober for check type %s registered twice\n", watchmere::String(type).c_str());
    std::abort();
  }
}

const Registry::Entry* Registry::Find(watchmere::CheckType type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace prober
