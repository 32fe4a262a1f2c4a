// Ownership of checks among the agents of one probe. The updater asks the
// node before it starts or stops a scraper; it holds its own lock while it
// asks, so implementations must never wait for the updater.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace cluster {

class Node {
 public:
  virtual ~Node() = default;
  // Whether checks may be started and stopped now.
  virtual bool Ready() = 0;
  // Whether this agent runs the check with the given global identifier.
  virtual base::Result<bool> IsOwner(int64_t global_id) = 0;
};

// The node of an agent that runs alone: it owns every check and is always ready.
class MonoNode : public Node {
 public:
  bool Ready() override { return true; }
  base::Result<bool> IsOwner(int64_t) override { return true; }
};

}  // namespace cluster
