/*
 * Picks the peers for a key from two hash rings, one for reads and one for read-writes. SetPeers
 * files peers by state and replaces the map and both rings under the exclusive lock. Lookup takes
 * the shared lock, asks the ring that fits the op for names and turns them into peers through the
 * map.
 */
#include "dravel/shard/shard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace dravel::shard {

std::string String(Op op) {
  switch (op) {
    case Op::kRead:
      return "Read";
    case Op::kReadWrite:
      return "ReadWrite";
  }
  return "Op(" + std::to_string(static_cast<unsigned>(op)) + ")";
}

Chasher::Chasher(int num_tokens) : read_(chash::Ring(num_tokens)), read_write_(chash::Ring(num_tokens)) {}

void Chasher::SetPeers(std::vector<peer::Peer>& peers) {
  // Reorders the caller's own vector, since peers is a non-const reference.
  std::sort(peers.begin(), peers.end(), [](const peer::Peer& a, const peer::Peer& b) { return a.name < b.name; });
  std::map<std::string, peer::Peer> next;
  std::vector<std::string> read, read_write;
  // With a participant, b terminating and c viewer, read becomes {a, b}, read_write {a}, and the
  // map holds a and b.
  for (const auto& p : peers) {
    switch (p.state) {
      case peer::State::kParticipant:
        next[p.name] = p;
        read.push_back(p.name);
        read_write.push_back(p.name);
        break;
      case peer::State::kTerminating:
        next[p.name] = p;
        read.push_back(p.name);
        break;
      default:
        break;
    }
  }
  // The map and both rings change under one lock so that a lookup never
  // sees them out of step.
  std::unique_lock<std::shared_mutex> l(peers_mut_);
  peers_ = std::move(next);
  read_->SetNodes(read);
  read_write_->SetNodes(read_write);
}

base::Result<std::vector<peer::Peer>> Chasher::Lookup(Key key, int count, Op op) const {
  std::shared_lock<std::shared_mutex> l(peers_mut_);
  const chash::Hash* ring = nullptr;
  switch (op) {
    case Op::kRead:
      ring = read_.get();
      break;
    case Op::kReadWrite:
      ring = read_write_.get();
      break;
  }
  // An op outside the enum matches no case above and leaves ring null.
  if (ring == nullptr) return base::New("unknown op " + String(op));
  auto names = ring->Get(key, count);
  if (!names.Ok()) return names.Error();
  std::vector<peer::Peer> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    auto it = peers_.find(name);
    // SetPeers enters every name it gives a ring in the map too, so a miss means broken state, not
    // a failed lookup.
    if (it == peers_.end()) {
      std::fprintf(stderr, "Unexpected peer %s\n", name.c_str());
      std::abort();
    }
    out.push_back(it->second);
  }
  return out;
}

std::vector<peer::Peer> Chasher::Peers() const {
  std::shared_lock<std::shared_mutex> l(peers_mut_);
  std::vector<peer::Peer> out;
  out.reserve(peers_.size());
  // Viewers were never stored, and the map's keys yield name order.
  for (const auto& [name, p] : peers_) out.push_back(p);
  return out;
}

std::unique_ptr<Sharder> Ring(int num_tokens) { return std::make_unique<Chasher>(num_tokens); }

}  // namespace dravel::shard
