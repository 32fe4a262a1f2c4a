// Checks of TLS material, named by file or held in memory: what an HTTP
// client loads when it is built, so broken settings fail there rather than
// on the first TLS handshake (or never, for plain-http targets).
#pragma once

#include <string>

#include "base/error.h"

namespace tls {

// The whole file; errors read "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// Number of PEM certificates in data.
int CountCertificates(const std::string& data);

// Loads the CA file (it must hold at least one PEM certificate) and the
// client certificate and key (both or neither; they must match). Empty
// names are not set. Errors carry the texts of the standard client helper.
base::Error CheckFiles(const std::string& ca_file, const std::string& cert_file, const std::string& key_file);

// The same checks of PEM material held in memory (empty parts are not set).
base::Error CheckPem(const std::string& ca, const std::string& cert, const std::string& key);

}  // namespace tls
