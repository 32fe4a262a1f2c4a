// libFuzzer target: arbitrary bytes through the decoder of the two stream
// messages the agent reads from the API. Built and run by scripts/fuzz-codec.
//
// Besides never crashing, whatever decodes must re-encode to bytes that
// decode and encode back to the same bytes, and Size must match Marshal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec.h"

namespace {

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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip<watchmere::Changes>(input);
  RoundTrip<watchmere::AdHocRequest>(input);
  return 0;
}
