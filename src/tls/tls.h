// A check's TLS settings turned into the HTTP client's TLS settings: PEM
// material goes to owner-only temporary files that are removed when the
// context they were written under ends, or stays in memory.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "engine/config/config.h"
#include "pb/watchmere/checks.pb.h"

namespace tls {

// Copies the skip-verification flag and server name and writes each
// non-empty blob (CA certificate, client certificate, client key) to a file
// named ca_cert.*, client_cert.* or client_key.*.
base::Result<engine::config::TLSConfig> WMtoProm(const base::ContextPtr& ctx, const base::Logger& logger,
                                                 const watchmere::TLSConfig& settings);

// The same settings with the PEM material kept in memory, for a client that
// hands it to libcurl as blobs: nothing is written to disk, and the material
// is checked once, here (a problem travels with it; the client built from it
// reports it).
engine::config::TLSConfig WMtoPromInMemory(const watchmere::TLSConfig& settings);

// Writes data to a new 0600 file "<basename>.<random>" in the temporary
// directory and returns its path; the file is removed once ctx ends.
base::Result<std::string> NewDataProvider(const base::ContextPtr& ctx, const base::Logger& logger,
                                          const std::string& basename, const std::string& data);

}  // namespace tls
