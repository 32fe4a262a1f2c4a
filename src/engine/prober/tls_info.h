// Facts about a TLS connection's certificates and the shared TLS gauges.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/prober/client.h"
#include "engine/prober/metric_set.h"

namespace engine::prober {

// Unix seconds of the zero time (no certificate, no verified chain).
inline constexpr int64_t kZeroTimeUnix = -62135596800LL;

int64_t GetEarliestCertExpiry(const TLSState& state);
int64_t GetLastChainExpiry(const TLSState& state);
std::string GetFingerprint(const TLSState& state);
std::string GetSerialNumber(const TLSState& state);
std::string GetTlsVersion(int version);
std::string GetTlsCipher(const TLSState& state);

// The facts of ssl's completed handshake. verified: the peer was verified,
// so the chain OpenSSL built counts as a verified chain.
TLSState TLSStateOf(SSL* ssl, bool verified);

// The shared TLS gauges, in the order a probe registers them.
enum class TLSGauge { kEarliestCertExpiry, kVersion, kCipher, kLastChainExpiry, kLastChainInfo };

// Registers the given gauges (those not yet in metrics) and sets them from
// state; a later handshake's facts replace an earlier one's.
void SetTLSMetrics(const TLSState& state, MetricSet& metrics, std::initializer_list<TLSGauge> gauges);

// All five, in the order HTTP and TCP probes register them.
void SetTLSMetrics(const TLSState& state, MetricSet& metrics);

}  // namespace engine::prober
