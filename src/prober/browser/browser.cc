/*
 * Builds the scripted prober in its browser kind and pairs it with the check's target, passing on
 * construction errors.
 */
#include "prober/browser/browser.h"

namespace prober::browser {

base::Result<NewProberResult> NewFromArgs(const NewProberArgs& args) {
  auto p = scripted::NewProber(scripted::Kind::kBrowser, args.check, args.logger, args.runner, args.secret_store);
  if (!p.Ok()) return p.Error();
  return NewProberResult{std::move(*p), args.check->target()};
}

}  // namespace prober::browser
