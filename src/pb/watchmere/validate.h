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
inline constexpr int64_t minCheckFrequency = 1000;
inline constexpr int64_t minTracerouteFrequency = 120000;
inline constexpr int64_t minVexaFrequency = 60000;
inline constexpr int64_t maxCheckFrequency = 3600000;
inline constexpr int64_t minCheckTimeout = 1000;
inline constexpr int64_t maxCheckTimeout = 60000;
inline constexpr int64_t minScriptedTimeout = 1000;
inline constexpr int64_t MaxScriptedTimeout = 180000;
inline constexpr int64_t minTracerouteTimeout = 30000;
inline constexpr int64_t maxTracerouteTimeout = 30000;
inline constexpr size_t maxValidLabelValueLength = 2048;  // longest check target, bytes
inline constexpr size_t MaxLabelValueLength = 128;        // longest label name and value, bytes
inline constexpr int64_t MaxPingPackets = 10;
inline constexpr int64_t maxPingPayloadSize = 65499;
inline constexpr int MaxMultiHttpTargets = 10;
inline constexpr int MaxMultiHttpAssertions = 5;
inline constexpr int MaxMultiHttpVariables = 5;
inline constexpr int MaxProbeLabels = 3;
// Not validation rules: defaults and periods other components share.
inline constexpr int MaxMetricLabels = 22;
inline constexpr int MaxLogLabels = 15;
inline constexpr std::chrono::seconds HealthCheckInterval{90};
inline constexpr std::chrono::seconds HealthCheckTimeout{30};

// Sentinels: one value each, returned unchanged.
inline const base::Error ErrInvalidTenantId = base::New("invalid tenant ID");
inline const base::Error ErrInvalidCheckProbes = base::New("invalid check probes");
inline const base::Error ErrInvalidCheckTarget = base::New("invalid check target");
inline const base::Error ErrInvalidCheckJob = base::New("invalid check job");
inline const base::Error ErrInvalidCheckFrequency = base::New("invalid check frequency");
inline const base::Error ErrInvalidCheckTimeout = base::New("invalid check timeout");
inline const base::Error ErrInvalidLabelName = base::New("invalid label name");
inline const base::Error ErrInvalidLabelValue = base::New("invalid label value");
inline const base::Error ErrDuplicateLabelName = base::New("duplicate label name");
inline const base::Error ErrInvalidTargetValue = base::New("invalid target value");
inline const base::Error ErrInvalidCheckSettings = base::New("invalid check settings");
inline const base::Error ErrInvalidFQDNLength = base::New("invalid FQHN length");
inline const base::Error ErrInvalidFQHNElements = base::New("invalid number of elements in FQHN");
inline const base::Error ErrInvalidFQDNElementLength = base::New("invalid FQHN element length");
inline const base::Error ErrInvalidFQHNElement = base::New("invalid FQHN element");
inline const base::Error ErrInvalidPingHostname = base::New("invalid ping hostname");
inline const base::Error ErrInvalidPingPayloadSize = base::New("invalid ping payload size");
inline const base::Error ErrInvalidPingPacketCount = base::New("invalid ping packet count");
inline const base::Error ErrInvalidDnsName = base::New("invalid DNS name");
inline const base::Error ErrInvalidDnsNameElement = base::New("invalid DNS name element");
inline const base::Error ErrInvalidDnsServer = base::New("invalid DNS server");
inline const base::Error ErrInvalidDnsPort = base::New("invalid DNS port");
inline const base::Error ErrInvalidHttpUrl = base::New("invalid HTTP URL");
inline const base::Error ErrInvalidHttpHeaders = base::New("invalid HTTP headers");
inline const base::Error ErrInvalidHttpFailIfBodyMatchesRegexp = base::New("invalid HTTP fail if body matches regexp");
inline const base::Error ErrInvalidHttpFailIfBodyNotMatchesRegexp =
    base::New("invalid HTTP fail if body not matches regexp");
inline const base::Error ErrInvalidHttpFailIfHeaderMatchesRegexp =
    base::New("invalid HTTP fail if header matches regexp");
inline const base::Error ErrInvalidHttpFailIfHeaderNotMatchesRegexp =
    base::New("invalid HTTP fail if header not matches regexp");
inline const base::Error ErrHttpUrlContainsPassword = base::New("HTTP URL contains username and password");
inline const base::Error ErrHttpUrlContainsUsername = base::New("HTTP URL contains username");
inline const base::Error ErrInvalidProxyConnectHeaders = base::New("invalid HTTP proxy connect headers");
inline const base::Error ErrInvalidProxyUrl = base::New("invalid proxy URL");
inline const base::Error ErrInvalidProxySettings = base::New("invalid proxy settings");
inline const base::Error ErrInvalidTracerouteHostname = base::New("invalid traceroute hostname");
inline const base::Error ErrInvalidVexaScript = base::New("invalid Vexa script");
inline const base::Error ErrInvalidMultiHttpTargets = base::New("invalid multi-http targets");
inline const base::Error ErrTooManyMultiHttpTargets = base::New("too many multi-http targets");
inline const base::Error ErrTooManyMultiHttpAssertions = base::New("too many multi-http assertions");
inline const base::Error ErrTooManyMultiHttpVariables = base::New("too many multi-http variables");
inline const base::Error ErrMultiHttpVariableNamesNotUnique = base::New("multi-http variable names must be unique");
inline const base::Error ErrInvalidHostname = base::New("invalid hostname");
inline const base::Error ErrInvalidPort = base::New("invalid port");
inline const base::Error ErrInvalidProbeName = base::New("invalid probe name");
inline const base::Error ErrTooManyProbeLabels = base::New("too many probe labels");
inline const base::Error ErrInvalidProbeLatitude = base::New("invalid probe latitude");
inline const base::Error ErrInvalidProbeLongitude = base::New("invalid probe longitude");
inline const base::Error ErrInvalidHttpRequestBodyContentType = base::New("invalid HTTP request body content type");
inline const base::Error ErrInvalidQueryFieldName = base::New("invalid query field name");
inline const base::Error ErrInvalidMultiHttpAssertion = base::New("invalid multi-http assertion");
inline const base::Error ErrInvalidMultiHttpEntryVariable = base::New("invalid multi-http variable");
inline const base::Error ErrInvalidMultiHttpAssertionMissingValue =
    base::New("invalid multi-http assertion, missing value");
inline const base::Error ErrInvalidMultiHttpAssertionExpressionNotAllowed =
    base::New("invalid multi-http assertion, expression not allowed");

// Whole messages. The updater validates every check it is sent; the other
// two are offered for completeness (the agent itself does not call them).
base::Error Validate(const Check& check);
base::Error Validate(const AdHocCheck& check);
base::Error Validate(const Probe& probe);

base::Error Validate(const Label& label);
// Duplicates first ("label name %s: duplicate label name", wrapping
// ErrDuplicateLabelName), then each label's own rules, in list order.
base::Error validateLabels(const google::protobuf::RepeatedPtrField<Label>& labels);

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
base::Error validateFrequency(const Check& check);
base::Error validateTimeout(CheckType type, int64_t timeout, int64_t frequency);
base::Error validateTimeout(const Check& check);
base::Error validateTimeout(const AdHocCheck& check);
base::Error validateTarget(const Check& check);
base::Error validateTarget(const AdHocCheck& check);

// Target validators.
// A textual IPv4 or IPv6 address, else checkFQHN.
base::Error validateHost(std::string_view host);
// A fully qualified host name: at least two dot-separated elements.
base::Error checkFQHN(std::string_view name);
base::Error validateFQHNLabel(std::string_view element, bool last);
// "localhost", or dot-separated elements of 1 to 63 bytes (a trailing dot allowed).
base::Error validateDnsTarget(std::string_view target);
// host:port (IPv6 hosts in brackets) with a port from 1 to 65535.
base::Error validateHostPort(std::string_view hostport);
// An http or https URL without credentials whose host and port are valid.
base::Error validateHttpUrl(std::string_view url);

}  // namespace watchmere
