// Ownership of keys: two consistent-hash rings built from the peer list,
// one of the peers that take new work (participants) and one of those that
// still serve reads (participants and terminating peers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dravel/chash/chash.h"
#include "dravel/peer/peer.h"

namespace dravel::shard {

using Key = uint64_t;

enum class Op : uint8_t { kRead = 0, kReadWrite = 1 };

// "Read", "ReadWrite", else "Op(N)".
std::string String(Op op);

class Sharder {
 public:
  virtual ~Sharder() = default;
  // The count owners of key on the ring op selects, primary first.
  virtual base::Result<std::vector<peer::Peer>> Lookup(Key key, int count, Op op) const = 0;
  // Participants and terminating peers, sorted by name.
  virtual std::vector<peer::Peer> Peers() const = 0;
  // Rebuilds both rings; sorts peers by name in place.
  virtual void SetPeers(std::vector<peer::Peer>& peers) = 0;
};

class Chasher : public Sharder {
 public:
  explicit Chasher(int num_tokens);
  base::Result<std::vector<peer::Peer>> Lookup(Key key, int count, Op op) const override;
  std::vector<peer::Peer> Peers() const override;
  void SetPeers(std::vector<peer::Peer>& peers) override;

 private:
  mutable std::shared_mutex peers_mut_;
  std::map<std::string, peer::Peer> peers_;
  std::unique_ptr<chash::Hash> read_;
  std::unique_ptr<chash::Hash> read_write_;
};

// A sharder with num_tokens tokens per node on each ring (the agent uses 512).
std::unique_ptr<Sharder> Ring(int num_tokens);

// Builds a key from bytes: XXH64 (seed 0) of everything written so far.
class KeyBuilder {
 public:
  size_t Write(std::string_view bytes) {
    dig_.Write(bytes);
    return bytes.size();
  }
  Key GetKey() const { return dig_.Sum(); }

 private:
  chash::Digest dig_;
};

}  // namespace dravel::shard
