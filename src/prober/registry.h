// Check types map to prober constructors through a registry, so a new check
// type is one component plus one registration line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "feature/feature.h"
#include "model/check.h"
#include "pb/watchmere/enums.h"
#include "prober/interpolation/interpolation.h"
#include "prober/prober.h"

namespace vexarunner {
// The scripted-check runner; probers that need it include its header.
class Runner;
}  // namespace vexarunner

namespace prober {

// What a constructor may use. ctx belongs to the prober's owner: what the
// prober ties to it lasts until it ends.
struct NewProberArgs {
  base::ContextPtr ctx{};
  base::Logger logger{};
  const model::Check& check;
  // 0 for ad-hoc runs, which carry no reserved request header.
  int64_t probe_id = 0;
  const feature::Collection* features = nullptr;  // null: no feature set
  std::shared_ptr<vexarunner::Runner> runner{};   // null: no runner
  std::shared_ptr<interpolation::SecretProvider> secret_store{};
};

// "unsupported check": a constructor was handed a check without the settings
// of its type.
const base::Error& ErrUnsupportedCheck();

struct NewProberResult {
  std::unique_ptr<Prober> prober;
  std::string target;
};

// The registry's answer for a prober that probes the check's own target.
template <class P>
base::Result<NewProberResult> ForCheckTarget(base::Result<std::unique_ptr<P>> p, const model::Check& check) {
  if (!p.Ok()) return p.Error();
  return NewProberResult{std::move(*p), check->target()};
}

using Constructor = std::function<base::Result<NewProberResult>(const NewProberArgs&)>;

class Registry {
 public:
  struct Entry {
    Constructor make;
    // Refused with "vexa checks are not enabled" when there is no runner.
    bool needs_runner = false;
  };

  // Registering a type twice is a programming error and aborts.
  void MustRegister(watchmere::CheckType type, Constructor make, bool needs_runner = false);
  // Null when the type has no prober in this build.
  const Entry* Find(watchmere::CheckType type) const;

 private:
  std::map<watchmere::CheckType, Entry> entries_;
};

}  // namespace prober
