// Validation of checks, ad-hoc checks, probes and every settings message.
//
// Each Validate returns the first rule the value breaks as one of the
// sentinels below (compare with base::Is), or an empty error. Nothing here
// keeps state; every function may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/error.h"
#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/enums.h"

namespace watchmere {

// Limits. Frequencies and timeouts are milliseconds, as in the check fields.
inline constexpr int64_t kMinCheckFrequency = 1000;
inline constexpr int64_t kMinTracerouteFrequency = 120000;
inline constexpr int64_t kMinVexaFrequency = 60000;
inline constexpr int64_t kMaxCheckFrequency = 3600000;
inline constexpr int64_t kMinCheckTimeout = 1000;
inline constexpr int64_t kMaxCheckTimeout = 60000;
inline constexpr int64_t kMinScriptedTimeout = 1000;
inline constexpr int64_t kMaxScriptedTimeout = 180000;
inline constexpr int64_t kMinTracerouteTimeout = 30000;
inline constexpr int64_t kMaxTracerouteTimeout = 30000;
inline constexpr size_t kMaxValidLabelValueLength = 2048;  // longest check target, bytes
inline constexpr size_t kMaxLabelValueLength = 128;        // longest label name and value, bytes
inline constexpr int64_t kMaxPingPackets = 10;
inline constexpr int64_t kMaxPingPayloadSize = 65499;
inline constexpr int kMaxMultiHttpTargets = 10;
inline constexpr int kMaxMultiHttpAssertions = 5;
inline constexpr int kMaxMultiHttpVariables = 5;
inline constexpr int kMaxProbeLabels = 3;
// Not validation rules: defaults and periods other components share.
inline constexpr int kMaxMetricLabels = 22;
inline constexpr int kMaxLogLabels = 15;
inline constexpr std::chrono::seconds kHealthCheckInterval{90};
inline constexpr std::chrono::seconds kHealthCheckTimeout{30};

// Sentinels: one value each, returned unchanged.
inline const base::Error kErrInvalidTenantId = base::New("invalid tenant ID");
inline const base::Error kErrInvalidCheckProbes = base::New("invalid check probes");
inline const base::Error kErrInvalidCheckTarget = base::New("invalid check target");
inline const base::Error kErrInvalidCheckJob = base::New("invalid check job");
inline const base::Error kErrInvalidCheckFrequency = base::New("invalid check frequency");
inline const base::Error kErrInvalidCheckTimeout = base::New("invalid check timeout");
inline const base::Error kErrInvalidLabelName = base::New("invalid label name");
inline const base::Error kErrInvalidLabelValue = base::New("invalid label value");
inline const base::Error kErrDuplicateLabelName = base::New("duplicate label name");
inline const base::Error kErrInvalidTargetValue = base::New("invalid target value");
inline const base::Error kErrInvalidCheckSettings = base::New("invalid check settings");
inline const base::Error kErrInvalidFqdnLength = base::New("invalid FQHN length");
inline const base::Error kErrInvalidFqhnElements = base::New("invalid number of elements in FQHN");
inline const base::Error kErrInvalidFqdnElementLength = base::New("invalid FQHN element length");
inline const base::Error kErrInvalidFqhnElement = base::New("invalid FQHN element");
inline const base::Error kErrInvalidPingHostname = base::New("invalid ping hostname");
inline const base::Error kErrInvalidPingPayloadSize = base::New("invalid ping payload size");
inline const base::Error kErrInvalidPingPacketCount = base::New("invalid ping packet count");
inline const base::Error kErrInvalidDnsName = base::New("invalid DNS name");
inline const base::Error kErrInvalidDnsNameElement = base::New("invalid DNS name element");
inline const base::Error kErrInvalidDnsServer = base::New("invalid DNS server");
inline const base::Error kErrInvalidDnsPort = base::New("invalid DNS port");
inline const base::Error kErrInvalidHttpUrl = base::New("invalid HTTP URL");
inline const base::Error kErrInvalidHttpHeaders = base::New("invalid HTTP headers");
inline const base::Error kErrInvalidHttpFailIfBodyMatchesRegexp = base::New("invalid HTTP fail if body matches regexp");
inline const base::Error kErrInvalidHttpFailIfBodyNotMatchesRegexp =
    base::New("invalid HTTP fail if body not matches regexp");
inline const base::Error kErrInvalidHttpFailIfHeaderMatchesRegexp =
    base::New("invalid HTTP fail if header matches regexp");
inline const base::Error kErrInvalidHttpFailIfHeaderNotMatchesRegexp =
    base::New("invalid HTTP fail if header not matches regexp");
inline const base::Error kErrHttpUrlContainsPassword = base::New("HTTP URL contains username and password");
inline const base::Error kErrHttpUrlContainsUsername = base::New("HTTP URL contains username");
inline const base::Error kErrInvalidProxyConnectHeaders = base::New("invalid HTTP proxy connect headers");
inline const base::Error kErrInvalidProxyUrl = base::New("invalid proxy URL");
inline const base::Error kErrInvalidProxySettings = base::New("invalid proxy settings");
inline const base::Error kErrInvalidTracerouteHostname = base::New("invalid traceroute hostname");
inline const base::Error kErrInvalidVexaScript = base::New("invalid Vexa script");
inline const base::Error kErrInvalidMultiHttpTargets = base::New("invalid multi-http targets");
inline const base::Error kErrTooManyMultiHttpTargets = base::New("too many multi-http targets");
inline const base::Error kErrTooManyMultiHttpAssertions = base::New("too many multi-http assertions");
inline const base::Error kErrTooManyMultiHttpVariables = base::New("too many multi-http variables");
inline const base::Error kErrMultiHttpVariableNamesNotUnique = base::New("multi-http variable names must be unique");
inline const base::Error kErrInvalidHostname = base::New("invalid hostname");
inline const base::Error kErrInvalidPort = base::New("invalid port");
inline const base::Error kErrInvalidProbeName = base::New("invalid probe name");
inline const base::Error kErrTooManyProbeLabels = base::New("too many probe labels");
inline const base::Error kErrInvalidProbeLatitude = base::New("invalid probe latitude");
inline const base::Error kErrInvalidProbeLongitude = base::New("invalid probe longitude");
inline const base::Error kErrInvalidHttpRequestBodyContentType = base::New("invalid HTTP request body content type");
inline const base::Error kErrInvalidQueryFieldName = base::New("invalid query field name");
inline const base::Error kErrInvalidMultiHttpAssertion = base::New("invalid multi-http assertion");
inline const base::Error kErrInvalidMultiHttpEntryVariable = base::New("invalid multi-http variable");
inline const base::Error kErrInvalidMultiHttpAssertionMissingValue =
    base::New("invalid multi-http assertion, missing value");
inline const base::Error kErrInvalidMultiHttpAssertionExpressionNotAllowed =
    base::New("invalid multi-http assertion, expression not allowed");

// Whole messages. The updater validates every check it is sent; the other
// two are offered for completeness (the agent itself does not call them).
base::Error Validate(const Check& check);
base::Error Validate(const AdHocCheck& check);
base::Error Validate(const Probe& probe);

base::Error Validate(const Label& label);
// Duplicates first ("label name %s: duplicate label name", wrapping
// ErrDuplicateLabelName), then each label's own rules, in list order.
base::Error ValidateLabels(const google::protobuf::RepeatedPtrField<Label>& labels);

// Exactly one member set, and that member valid.
base::Error Validate(const CheckSettings& settings);
base::Error Validate(const PingSettings& s);
base::Error Validate(const HttpSettings& s);
base::Error Validate(const DnsSettings& s);
base::Error Validate(const TcpSettings& s);
base::Error Validate(const GrpcSettings& s);
base::Error Validate(const TracerouteSettings& s);
base::Error Validate(const ScriptedSettings& s);
base::Error Validate(const BrowserSettings& s);
base::Error Validate(const MultiHttpSettings& s);
base::Error Validate(const MultiHttpEntry& e);
base::Error Validate(const MultiHttpEntryRequest& r);
base::Error Validate(const HttpRequestBody& b);
base::Error Validate(const HttpHeader& h);
base::Error Validate(const QueryField& q);
base::Error Validate(const MultiHttpEntryAssertion& a);
base::Error Validate(const MultiHttpEntryVariable& v);

// Timing and target rules.
base::Error ValidateFrequency(const Check& check);
base::Error ValidateTimeout(CheckType type, int64_t timeout, int64_t frequency);
base::Error ValidateTimeout(const Check& check);
base::Error ValidateTimeout(const AdHocCheck& check);
base::Error ValidateTarget(const Check& check);
base::Error ValidateTarget(const AdHocCheck& check);

// Target validators.
// A textual IPv4 or IPv6 address, else checkFQHN.
base::Error ValidateHost(std::string_view host);
// A fully qualified host name: at least two dot-separated elements.
base::Error CheckFqhn(std::string_view name);
base::Error ValidateFqhnLabel(std::string_view element, bool last);
// "localhost", or dot-separated elements of 1 to 63 bytes (a trailing dot allowed).
base::Error ValidateDnsTarget(std::string_view target);
// host:port (IPv6 hosts in brackets) with a port from 1 to 65535.
base::Error ValidateHostPort(std::string_view hostport);
// An http or https URL without credentials whose host and port are valid.
base::Error ValidateHttpUrl(std::string_view url);

}  // namespace watchmere
