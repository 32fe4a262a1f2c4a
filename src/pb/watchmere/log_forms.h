// How API messages appear in log lines: their JSON form, the log forms of
// the messages that have one, and the redacted copy of check settings that
// is the only way settings reach a log line.
//
//   logger.Debug("got check change", {{"check change", watchmere::LogForm(change)}});
//
// LogForm values are built only when the line is written, so a line below
// the logger's level costs nothing. They keep a reference to the message:
// the message must outlive the log call (and not change during it).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "pb/watchmere/checks.pb.h"

namespace watchmere {

// Replaces secrets: texts and byte fields alike.
inline constexpr char kRedacted[] = "<redacted>";
// Replaces the remote stores' passwords.
inline constexpr char kEncrypted[] = "<encrypted>";

// ---------------------------------------------------------------------------
// JSON form: one member per field in field order under its JSON key; fields
// marked json_omit_zero left out when zero; int64 as JSON numbers; bytes as
// standard base64; absent sub-messages, unset optional bytes and empty lists
// as null; always-present sub-messages as objects; five enumerations by name
// (HttpMethod, DnsRecordType, DnsProtocol, IpVersion, CompressionAlgorithm),
// the others as numbers; RemoteInfo in its own form with the password hidden.
// Fails only on an enumeration value that has no name where a name is due;
// nothing is written then.
base::Error WriteJsonForm(const google::protobuf::Message& m, base::JsonWriter& w);
base::Result<std::string> JsonForm(const google::protobuf::Message& m);

// ---------------------------------------------------------------------------
// Redaction.

// A deep copy of the settings with every secret masked: passwords (proxy
// URL passwords included), tokens, client secrets, request bodies and
// payloads, scripts, TLS material, and the values of headers, query fields,
// OAuth2 endpoint parameters and multi-step assertions. The settings given
// are not changed.
CheckSettings Redacted(const CheckSettings& settings);

// The masking steps, each in place.
void RedactString(std::string* s);  // non-empty -> "<redacted>"
void RedactBytes(std::string* b);   // non-empty -> the 10 bytes "<redacted>"
void RedactTlsConfig(TLSConfig* tls);
// "Name: <redacted>" (text before the first colon kept), or "<redacted>" for
// an entry without a colon.
google::protobuf::RepeatedPtrField<std::string> RedactHeaders(
    const google::protobuf::RepeatedPtrField<std::string>& headers);
// The password in a URL's user information, when there is one.
void RedactUrlPassword(std::string* url);
void RedactHttpSettings(HttpSettings* s);
void RedactTcpSettings(TcpSettings* s);
void RedactMultiHttpSettings(MultiHttpSettings* s);

// ---------------------------------------------------------------------------
// Log forms: each writes one JSON object. They read the message and never
// fail; secrets are masked (settings), fixed ("<redacted>" secret-store
// token) or hidden ("<encrypted>" remote passwords).

void WriteLogForm(const RemoteInfo& r, base::JsonWriter& w);
void WriteLogForm(const Tenant& t, base::JsonWriter& w);
void WriteLogForm(const Check& c, base::JsonWriter& w);
void WriteLogForm(const CheckChange& c, base::JsonWriter& w);
void WriteLogForm(const Changes& c, base::JsonWriter& w);
void WriteLogForm(const AdHocCheck& c, base::JsonWriter& w);
void WriteLogForm(const AdHocRequest& r, base::JsonWriter& w);

// Records that embed an API check (the agent's check record) have that
// check's log form, with the identifiers the record holds.
template <typename R>
requires requires(const R& r) {
  { r.Api() } -> std::convertible_to<const Check&>;
}
void WriteLogForm(const R& record, base::JsonWriter& w) { WriteLogForm(static_cast<const Check&>(record.Api()), w); }

// The log form as JSON text.
template <typename M>
std::string LogFormJson(const M& m) {
  std::string out;
  base::JsonWriter w(&out);
  WriteLogForm(m, w);
  return out;
}

// A log-line value written straight into the line, only when the line is
// written. Holds a reference to m (see the top of this file).
template <typename M>
base::LogObject LogForm(const M& m) {
  const M* p = &m;
  return base::LogObject{[p](base::JsonWriter& w) { WriteLogForm(*p, w); }};
}

}  // namespace watchmere
