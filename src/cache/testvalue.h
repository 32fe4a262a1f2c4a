// A small cached value for the cache tests.
#pragma once

#include "cache/encoding.h"

namespace cache::testing {

// Carries a string, an integer and a time through a Record: FromRecord reads the three names that
// ToRecord writes and stops at the first that fails.
struct TestValue : Value {
  std::string name;
  int64_t n = 0;
  base::TimePoint when{};
  bool fail_decode = false;

  base::Error ToRecord(Record* out) const override {
    out->type = "cache.TestValue";
    out->AddBytes("Name", name);
    out->AddInt("N", n);
    out->AddTime("When", when);
    return {};
  }
  base::Error FromRecord(const Record& in) override {
    // Refuses before a field is read, so the old values stay.
    if (fail_decode) return base::New("refused");
    if (auto r = in.GetBytes("Name", &name); !r) return r.Error();
    if (auto r = in.GetInt("N", &n); !r) return r.Error();
    if (auto r = in.GetTime("When", &when); !r) return r.Error();
    return {};
  }
};

}  // namespace cache::testing
