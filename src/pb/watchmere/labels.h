// Reserved label names: those the agent itself puts on a check's series and
// log streams, which a user label may not take in its bare form.
#pragma once

#include <array>
#include <string_view>

namespace watchmere {

inline constexpr std::array<std::string_view, 30> kSystemLabels = {
    "check",          "check_name",    "cipher",
    "config_version", "execution_id",  "fingerprint_sha256",
    "frequency",      "geohash",       "instance",
    "issuer",         "job",           "le",
    "method",         "name",          "phase",
    "probe",          "probe_success", "proto",
    "rating",         "result",        "scenario",
    "serialnumber",   "wm_region",     "source",
    "status",         "subject",       "subjectalternative",
    "tls_version",    "url",           "version",
};

// Whether name is exactly (letter case included) one of systemLabels.
bool IsSystemLabel(std::string_view name);

}  // namespace watchmere
