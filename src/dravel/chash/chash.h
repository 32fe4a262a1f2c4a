// A consistent-hash ring: every node holds a fixed number of tokens derived
// from its name, so every node builds the same ring from the same names and
// a node's arrival or departure moves only the keys next to its tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dravel::chash {

// Incremental XXH64 with seed 0.
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Write(std::string_view bytes);
  uint64_t Sum() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Hash {
 public:
  virtual ~Hash() = default;
  // The first count distinct owners of key, primary first; "not enough
  // nodes: need at least %d, have %d" when the ring holds fewer.
  virtual base::Result<std::vector<std::string>> Get(uint64_t key, int count) const = 0;
  // Replaces the ring's nodes; names must be distinct.
  virtual void SetNodes(const std::vector<std::string>& names) = 0;
};

class RingHash : public Hash {
 public:
  // num_tokens must be at least 1.
  explicit RingHash(int num_tokens);
  base::Result<std::vector<std::string>> Get(uint64_t key, int count) const override;
  void SetNodes(const std::vector<std::string>& names) override;

  struct Token {
    uint32_t node;  // index into nodes_
    uint64_t token;
  };
  // The tokens of one node: XXH64 of the name followed by the bytes 0, 1,
  // ..., i (mod 256) for the i-th token.
  static std::vector<uint64_t> NodeTokens(std::string_view name, int num_tokens);

 private:
  mutable std::shared_mutex mut_;
  const int num_tokens_;
  int num_nodes_ = 0;
  std::vector<std::string> nodes_;
  std::vector<Token> tokens_;
};

std::unique_ptr<Hash> Ring(int num_tokens);

}  // namespace dravel::chash
