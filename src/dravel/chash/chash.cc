/*
 * Maps 64-bit keys to node names through a sorted ring of hash tokens. SetNodes gets each name's
 * tokens from NodeTokens, sorts them before taking the lock, then replaces names and tokens
 * together, so a concurrent Get sees either the old ring or the new one. Get finds the first token
 * at or above the key and walks on from there, collecting distinct names.
 */
#include "dravel/chash/chash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dravel::chash {

struct Digest::State {
  XXH64_state_t s;
};

Digest::Digest() : state_(std::make_unique<State>()) { XXH64_reset(&state_->s, 0); }
Digest::~Digest() = default;
void Digest::Write(std::string_view bytes) { XXH64_update(&state_->s, bytes.data(), bytes.size()); }
uint64_t Digest::Sum() const { return XXH64_digest(&state_->s); }

RingHash::RingHash(int num_tokens) : num_tokens_(num_tokens) {
  if (num_tokens < 1) {
    std::fputs("ring needs at least one token per node\n", stderr);
    std::abort();
  }
}

std::vector<uint64_t> RingHash::NodeTokens(std::string_view name, int num_tokens) {
  std::vector<uint64_t> out;
  out.reserve(num_tokens);
  Digest d;
  d.Write(name);
  for (int i = 0; i < num_tokens; ++i) {
    char b = static_cast<char>(i % 256);
    d.Write(std::string_view(&b, 1));
    // Taking the sum leaves the running state as it was, so each further token costs one more byte
    // instead of hashing the name again.
    out.push_back(d.Sum());
  }
  return out;
}

void RingHash::SetNodes(const std::vector<std::string>& names) {
  // Tokens name their node by index: a ring of N nodes holds N * num_tokens
  // tokens, and copying the name into each would dominate a rebuild.
  std::vector<Token> tokens;
  tokens.reserve(names.size() * num_tokens_);
  for (uint32_t i = 0; i < names.size(); ++i) {
    for (uint64_t t : NodeTokens(names[i], num_tokens_)) tokens.push_back(Token{i, t});
  }
  std::sort(tokens.begin(), tokens.end(), [&](const Token& a, const Token& b) {
    // Equal tokens are ordered by name, not by index, so the order in which the names were passed
    // cannot change the ring.
    if (a.token != b.token) return a.token < b.token;
    return names[a.node] < names[b.node];
  });
  std::unique_lock<std::shared_mutex> l(mut_);
  nodes_ = names;
  tokens_ = std::move(tokens);
  num_nodes_ = static_cast<int>(names.size());
}

base::Result<std::vector<std::string>> RingHash::Get(uint64_t key, int count) const {
  std::shared_lock<std::shared_mutex> l(mut_);
  if (num_nodes_ < count) {
    return base::New("not enough nodes: need at least " + std::to_string(count) + ", have " +
                     std::to_string(num_nodes_));
  }
  std::vector<std::string> out;
  if (count <= 0) return out;
  auto it =
      std::lower_bound(tokens_.begin(), tokens_.end(), key, [](const Token& t, uint64_t k) { return t.token < k; });
  // With tokens 10, 20 and 30, key 20 starts at index 1 and key 31 wraps to index 0.
  size_t start = it == tokens_.end() ? 0 : static_cast<size_t>(it - tokens_.begin());
  out.reserve(count);
  // Bounding n by the token count ends the walk after one full turn.
  for (size_t n = 0; n < tokens_.size() && static_cast<int>(out.size()) < count; ++n) {
    const std::string& node = nodes_[tokens_[(start + n) % tokens_.size()].node];
    if (std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
  }
  return out;
}

std::unique_ptr<Hash> Ring(int num_tokens) { return std::make_unique<RingHash>(num_tokens); }

}  // namespace dravel::chash
