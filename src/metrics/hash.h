// FNV-1a 64, the hash behind descriptor identities and label-set keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace metrics {

class Hasher {
 public:
  void Add(std::string_view s) {
    for (unsigned char c : s) AddByte(c);
  }
  void AddByte(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ULL;
  }
  // The text followed by the byte 0xFF, which never occurs in UTF-8.
  void AddWithSeparator(std::string_view s) {
    Add(s);
    AddByte(0xFF);
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 14695981039346656037ULL;
};

}  // namespace metrics
