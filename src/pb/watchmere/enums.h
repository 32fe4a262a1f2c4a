// Text and JSON forms of the schema's enumerations, and the check type,
// which is not part of the schema but follows from a check's settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/generated_enum_reflection.h>

#include "base/error.h"
#include "pb/watchmere/checks.pb.h"

namespace watchmere {

// Value-to-name and name-to-value tables of a schema enumeration, built once
// from its descriptor and read-only afterwards.
template <typename E>
const std::map<int32_t, std::string>& EnumNames() {
  static const auto* names = [] {
    auto* m = new std::map<int32_t, std::string>;
    const auto* d = google::protobuf::GetEnumDescriptor<E>();
    for (int i = 0; i < d->value_count(); ++i) m->emplace(d->value(i)->number(), d->value(i)->name());
    return m;
  }();
  return *names;
}

template <typename E>
const std::map<std::string, int32_t, std::less<>>& EnumValues() {
  static const auto* values = [] {
    auto* m = new std::map<std::string, int32_t, std::less<>>;
    const auto* d = google::protobuf::GetEnumDescriptor<E>();
    for (int i = 0; i < d->value_count(); ++i) m->emplace(d->value(i)->name(), d->value(i)->number());
    return m;
  }();
  return *values;
}

// The value's name, or the value in decimal when the enumeration has none.
std::string String(StatusCode v);
std::string String(TenantStatus v);
std::string String(LabelMode v);
std::string String(CheckOperation v);
std::string String(HttpMethod v);
std::string String(DnsRecordType v);
std::string String(DnsProtocol v);
std::string String(IpVersion v);
std::string String(CompressionAlgorithm v);
std::string String(CheckClass v);

// The multi-step enumerations fall back to "EnumName(%d)" instead.
std::string String(MultiHttpEntryAssertionType v);
std::string String(MultiHttpEntryAssertionSubjectVariant v);
std::string String(MultiHttpEntryAssertionConditionVariant v);
std::string String(MultiHttpEntryVariableType v);

bool IsAMultiHttpEntryAssertionType(MultiHttpEntryAssertionType v);
bool IsAMultiHttpEntryAssertionSubjectVariant(MultiHttpEntryAssertionSubjectVariant v);
bool IsAMultiHttpEntryAssertionConditionVariant(MultiHttpEntryAssertionConditionVariant v);
bool IsAMultiHttpEntryVariableType(MultiHttpEntryVariableType v);

// Sentinels of the JSON forms, returned unwrapped so callers can compare them.
inline const base::Error kErrInvalidHttpMethodValue = base::New("invalid HTTP method value");
inline const base::Error kErrInvalidHttpMethodString = base::New("invalid HTTP method string");
inline const base::Error kErrInvalidDnsRecordTypeValue = base::New("invalid DNS record type value");
inline const base::Error kErrInvalidDnsRecordTypeString = base::New("invalid DNS record type string");
inline const base::Error kErrInvalidDnsProtocolValue = base::New("invalid DNS protocol value");
inline const base::Error kErrInvalidDnsProtocolString = base::New("invalid DNS protocol string");
inline const base::Error kErrInvalidIpVersionValue = base::New("invalid ip version value");
inline const base::Error kErrInvalidIpVersionString = base::New("invalid ip version string");
inline const base::Error kErrInvalidCompressionAlgorithmValue = base::New("invalid compression algorithm value");
inline const base::Error kErrInvalidCompressionAlgorithmString = base::New("invalid compression algorithm string");

// JSON form of the five enumerations that are written by name: the quoted
// name, or the enumeration's "...Value" error for a value without a name.
base::Result<std::string> MarshalJSON(HttpMethod v);
base::Result<std::string> MarshalJSON(DnsRecordType v);
base::Result<std::string> MarshalJSON(DnsProtocol v);
base::Result<std::string> MarshalJSON(IpVersion v);
base::Result<std::string> MarshalJSON(CompressionAlgorithm v);

// Reads a raw JSON value: empty, null and "" give 0; otherwise a JSON string
// naming a value, exactly or ignoring letter case. Anything else gives the
// enumeration's "...String" error and leaves *v unchanged.
base::Error UnmarshalJSON(std::string_view json, HttpMethod* v);
base::Error UnmarshalJSON(std::string_view json, DnsRecordType* v);
base::Error UnmarshalJSON(std::string_view json, DnsProtocol* v);
base::Error UnmarshalJSON(std::string_view json, IpVersion* v);
base::Error UnmarshalJSON(std::string_view json, CompressionAlgorithm* v);

// The name of a value in a value-to-name table.
std::pair<std::string, bool> LookupValue(const std::map<int32_t, std::string>& names, int32_t value);
// The value named by a raw JSON value, per the rules of UnmarshalJSON.
std::pair<int32_t, bool> LookupString(std::string_view json, const std::map<std::string, int32_t, std::less<>>& values);

// The probers' protocol name for an address family: Any is "ip6" with IPv4 as
// fallback, V4 "ip4", V6 "ip6", anything else "" without fallback.
struct IpProtocol {
  std::string name;
  bool fallback = false;
};
IpProtocol ToIpProtocol(IpVersion v);

// Nil when the method has a name, else ErrInvalidHttpMethodValue.
base::Error Validate(HttpMethod v);

// The check type follows from which settings member is set. The order of the
// values is the order in which Type tests the members.
enum CheckType : int32_t {
  kCheckTypeDns = 0,
  kCheckTypeHttp = 1,
  kCheckTypePing = 2,
  kCheckTypeTcp = 3,
  kCheckTypeTraceroute = 4,
  kCheckTypeScripted = 5,
  kCheckTypeMultiHttp = 6,
  kCheckTypeGrpc = 7,
  kCheckTypeBrowser = 8,
};

// "dns", "http", ...; "CheckType(%d)" outside the nine.
std::string String(CheckType t);
bool IsACheckType(CheckType t);
// The class under which runs of the type are counted; aborts the program with
// "unhandled check class" for a value outside the nine.
CheckClass Class(CheckType t);

}  // namespace watchmere
