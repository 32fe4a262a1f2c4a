// Membership timings short enough for tests on loopback: probes every
// 100 ms, a suspicion of 200 ms once confirmed, push/pull every 300 ms.
#pragma once

#include <chrono>

#include "dravel/memberlist/memberlist.h"

namespace dravel::memberlist {

inline void FastTimings(Config& c) {
  using namespace std::chrono_literals;
  c.probe_interval = 100ms;
  c.probe_timeout = 40ms;
  c.stream_timeout = 1s;
  c.suspicion_mult = 2;
  c.push_pull_interval = 300ms;
  c.gossip_interval = 20ms;
  c.gossip_to_the_dead_time = 1s;
  c.dead_node_reclaim_time = 1s;
}

}  // namespace dravel::memberlist
