// The prober of browser checks: the scripted prober's program applied to the
// browser settings; the runner borrows a browser session for each run.
#pragma once

#include "prober/registry.h"
#include "prober/scripted/scripted.h"

namespace prober::browser {

// The registry's constructor for browser checks: the check's target.
base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args);

}  // namespace prober::browser
