/*
 * Hands out queued messages for gossip until each has been sent often enough, and then lets it go.
 * Messages leave the list under mu_ but are finished after it is released, so a callback may use
 * the queue again.
 */
#include "dravel/memberlist/broadcast_queue.h"

#include <algorithm>
#include <cmath>

namespace dravel::memberlist {

int BroadcastQueue::RetransmitLimit(int mult, int nodes) {
  // With mult 4, 9 nodes give 4 x 1 and 10 nodes give 4 x 2; the floor of 1 covers zero nodes,
  // whose logarithm is 0.
  int scale = static_cast<int>(std::ceil(std::log10(static_cast<double>(nodes) + 1)));
  return mult * std::max(scale, 1);
}

void BroadcastQueue::Queue(std::unique_ptr<messages::Broadcast> b) {
  std::vector<std::shared_ptr<messages::Broadcast>> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<messages::Broadcast> nb(std::move(b));
    auto it = std::remove_if(items_.begin(), items_.end(), [&](const Item& i) {
      if (!nb->Invalidates(*i.b)) return false;
      done.push_back(i.b);
      return true;
    });
    items_.erase(it, items_.end());
    items_.push_back(Item{std::move(nb), 0, next_id_++});
  }
  for (auto& d : done) d->Finished();
}

std::vector<std::string> BroadcastQueue::GetBroadcasts(int overhead, int limit) {
  // Asked before locking: Memberlist's callback takes the member lock, and Memberlist also queues
  // while holding that lock, so asking under mu_ could deadlock.
  const int nodes = num_nodes_ ? num_nodes_() : 1;
  const int max_transmits = RetransmitLimit(retransmit_mult_, nodes);
  std::vector<std::string> out;
  std::vector<std::shared_ptr<messages::Broadcast>> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      if (a.transmits != b.transmits) return a.transmits < b.transmits;
      return a.id > b.id;
    });
    int used = 0;
    for (auto& i : items_) {
      int size = static_cast<int>(i.b->Message().size()) + overhead;
      // Skips instead of stopping, since a smaller message further on may still fit.
      if (used + size > limit) continue;
      used += size;
      out.push_back(i.b->Message());
      ++i.transmits;
    }
    auto it = std::remove_if(items_.begin(), items_.end(), [&](const Item& i) {
      if (i.transmits < max_transmits) return false;
      done.push_back(i.b);
      return true;
    });
    items_.erase(it, items_.end());
  }
  for (auto& d : done) d->Finished();
  return out;
}

size_t BroadcastQueue::NumQueued() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

void BroadcastQueue::Reset() {
  std::vector<Item> items;
  {
    std::lock_guard<std::mutex> l(mu_);
    items.swap(items_);
  }
  for (auto& i : items) i.b->Finished();
}

}  // namespace dravel::memberlist
