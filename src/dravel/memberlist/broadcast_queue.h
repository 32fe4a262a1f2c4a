// Messages handed out with gossip packets until each was sent its share of
// times: multiplier x ceil(log10(members + 1)). A newer message that
// supersedes a queued one replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dravel/messages/messages.h"

namespace dravel::memberlist {

class BroadcastQueue {
 public:
  // num_nodes is called without the queue's lock held.
  BroadcastQueue(std::function<int()> num_nodes, int retransmit_mult)
      : num_nodes_(std::move(num_nodes)), retransmit_mult_(retransmit_mult) {}

  // The superseded messages' Finished runs at once, outside the lock.
  void Queue(std::unique_ptr<messages::Broadcast> b);
  // Least-sent first, newest first among equals; each returned message
  // counts one transmission. Finished of the ones done runs outside the lock.
  std::vector<std::string> GetBroadcasts(int overhead, int limit);
  size_t NumQueued() const;
  // Drops everything, running each Finished.
  void Reset();

  static int RetransmitLimit(int mult, int nodes);

 private:
  struct Item {
    std::shared_ptr<messages::Broadcast> b;
    int transmits = 0;
    uint64_t id = 0;
  };
  std::function<int()> num_nodes_;
  int retransmit_mult_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  uint64_t next_id_ = 0;
};

}  // namespace dravel::memberlist
