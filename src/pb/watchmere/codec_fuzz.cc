// libFuzzer target: arbitrary bytes through the decoder of the two stream
// messages the agent reads from the API. Built and run by scripts/fuzz-codec.
//
// Besides never crashing, whatever decodes must re-encode to bytes that
// decode and encode back to the same bytes, and Size must match Marshal.
// Whatever decodes is also validated, searched for secret references and
// written in its log form: none of that may crash on any decoded message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec.h"
#include "pb/watchmere/log_forms.h"
#include "pb/watchmere/secret_refs.h"
#include "pb/watchmere/validate.h"

namespace {

void Inspect(const watchmere::Changes& changes) {
  for (const auto& change : changes.checks()) {
    base::IgnoreError(watchmere::Validate(change.check()), "any verdict will do; it must not crash");
    (void)watchmere::ReferencesSecrets(change.check());
  }
  (void)watchmere::LogFormJson(changes);
}

void Inspect(const watchmere::AdHocRequest& request) {
  base::IgnoreError(watchmere::Validate(request.adhoccheck()), "any verdict will do; it must not crash");
  (void)watchmere::ReferencesSecrets(request.adhoccheck());
  (void)watchmere::LogFormJson(request);
}

template <typename T>
void RoundTrip(std::string_view input) {
  T first;
  if (watchmere::Unmarshal(input, &first)) return;
  std::string encoded = watchmere::Marshal(first);
  if (encoded.size() != watchmere::Size(first)) {
    std::fprintf(stderr, "Size disagrees with Marshal for %s\n", T::descriptor()->full_name().c_str());
    std::abort();
  }
  T second;
  if (base::Error err = watchmere::Unmarshal(encoded, &second)) {
    std::fprintf(stderr, "own encoding of %s does not decode: %s\n", T::descriptor()->full_name().c_str(),
                 err.Text().c_str());
    std::abort();
  }
  if (watchmere::Marshal(second) != encoded) {
    std::fprintf(stderr, "%s does not encode the same after a round trip\n", T::descriptor()->full_name().c_str());
    std::abort();
  }
  Inspect(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<watchmere::Changes>(input);
  RoundTrip<watchmere::AdHocRequest>(input);
  return 0;
}
