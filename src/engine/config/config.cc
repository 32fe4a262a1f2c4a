/*
 * Compiles RE2 expressions into Regexp values and searches text with them; a default-constructed
 * Regexp matches nothing.
 */
#include "engine/config/config.h"

#include <re2/re2.h>

namespace engine::config {

bool Regexp::Match(std::string_view text) const {
  return re_ && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

base::Result<Regexp> NewRegexp(const std::string& text) {
  re2::RE2::Options opts;
  // The caller gets the error text, so RE2 need not log it.
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(text, opts);
  if (!re->ok()) return base::New(re->error());
  Regexp r;
  r.re_ = std::move(re);
  r.original_ = text;
  return r;
}

}  // namespace engine::config
