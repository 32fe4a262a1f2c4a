// The signal task. main blocks SIGINT, SIGTERM and SIGUSR1 before any thread
// exists; this task is then the only consumer of those signals.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace wmagent {

// Where SIGUSR1 ("/disconnect") goes: the check updater registers the hook
// that ends its current API session. Without a hook the signal does nothing;
// it never stops the process.
class DisconnectHook {
 public:
  void Set(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mu_);
    hook_ = std::move(hook);
  }
  void Fire() const {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> hook_;
};

// The signals the agent handles, blocked in the calling thread (and so in
// every thread it starts afterwards). SIGPIPE is ignored.
void BlockAgentSignals();

// Waits for SIGINT or SIGTERM, or the end of ctx. On a signal it logs
// "shutting down" with "signal" and returns "got signal <name>" ("interrupt",
// "terminated"); when ctx ends first it logs "shutting down" and returns no
// error. SIGUSR1 fires the disconnect hook and the wait goes on. The signals
// must be blocked in every thread.
base::Error SignalHandler(const base::ContextPtr& ctx, const base::Logger& logger, const DisconnectHook& disconnect);

}  // namespace wmagent
