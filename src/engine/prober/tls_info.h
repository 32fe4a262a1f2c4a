// Facts about a TLS connection's certificates and the shared TLS gauges.
#pragma once

#include <cstdint>
#include <string>

#include "engine/prober/client.h"
#include "engine/prober/metric_set.h"

namespace engine::prober {

// Unix seconds of the zero time (no certificate, no verified chain).
inline constexpr int64_t kZeroTimeUnix = -62135596800LL;

int64_t getEarliestCertExpiry(const TLSState& state);
int64_t getLastChainExpiry(const TLSState& state);
std::string getFingerprint(const TLSState& state);
std::string getSerialNumber(const TLSState& state);
std::string getTLSVersion(int version);
std::string getTLSCipher(const TLSState& state);

// Registers the five TLS gauges and sets them from state.
void SetTLSMetrics(const TLSState& state, MetricSet& metrics);

}  // namespace engine::prober
