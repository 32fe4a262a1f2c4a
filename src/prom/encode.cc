#include "prom/remote.codec.h"
#include "prom/types.h"

namespace prom {

void AppendWriteRequest(const std::vector<TimeSeries>& series, std::string* out) {
  // WriteRequest holds nothing but its repeated field 1, so its encoding is
  // each series' encoding behind its tag and length.
  for (const auto& ts : series) {
    out->push_back(0x0A);
    uint64_t v = watchmere::Size(ts);
    while (v >= 0x80) {
      out->push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
    watchmere::MarshalAppend(ts, out);
  }
}

}  // namespace prom
