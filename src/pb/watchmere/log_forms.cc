/*
 * Turns messages into JSON text by two routes. The generic one walks fields by reflection, with
 * WriteMessage and WriteValue calling each other for nested messages, and fails on an enumeration
 * value that has no name. The log route is the set of WriteLogForm overloads, which list members
 * by hand and pass check settings through Redacted before the generic route writes them. JsonForm
 * builds its text in a string of its own, so a failure leaves no half-written object in a caller's
 * writer. The generic route masks the password of RemoteInfo and nothing else, so log code has to
 * redact first.
 */
#include "pb/watchmere/log_forms.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "pb/watchmere/check.h"
#include "pb/watchmere/enums.h"
#include "pb/watchmere/options.pb.h"

namespace watchmere {
namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Packs three bytes into 24 bits and emits them as four groups of 6. A tail of one or two bytes is
// filled with zero bits and padded with '=': "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives
// "TQ==".
void AppendBase64(std::string* out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to uint8_t comes first because char may be signed: a byte such as 0xFF would
    // otherwise widen to a negative number and set bits belonging to the other bytes.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

void WriteBytes(base::JsonWriter& w, std::string_view b) {
  std::string enc;
  // Exact encoded size, four characters for each started group of three: 1 byte needs 4 and 4
  // bytes need 8.
  enc.reserve((b.size() + 2) / 3 * 4);
  AppendBase64(&enc, b);
  w.String(enc);
}

// float fields read back as floats: the shortest text of the 32-bit value.
void WriteFloat(base::JsonWriter& w, float v) {
  // fmt would print "inf" or "nan" here, which are not JSON, so these values are left to the
  // writer's own handling.
  if (!std::isfinite(v)) {
    w.Double(v);
    return;
  }
  // Formatting the float directly gives 0.1 for 0.1f; widened to double first, it would come out
  // as 0.10000000149011612.
  w.Raw(fmt::format("{}", v));
}

// The five enumerations whose JSON form is their quoted name.
base::Error WriteEnum(base::JsonWriter& w, const EnumDescriptor* e, int value) {
  base::Result<std::string> named = std::string();
  const std::string& name = e->full_name();
  if (name == "watchmere.HttpMethod") {
    named = MarshalJSON(static_cast<HttpMethod>(value));
  } else if (name == "watchmere.DnsRecordType") {
    named = MarshalJSON(static_cast<DnsRecordType>(value));
  } else if (name == "watchmere.DnsProtocol") {
    named = MarshalJSON(static_cast<DnsProtocol>(value));
  } else if (name == "watchmere.IpVersion") {
    named = MarshalJSON(static_cast<IpVersion>(value));
  } else if (name == "watchmere.CompressionAlgorithm") {
    named = MarshalJSON(static_cast<CompressionAlgorithm>(value));
  } else {
    // Other enumerations are written as their number, so an unknown value cannot fail here.
    w.Int(value);
    return {};
  }
  if (!named.Ok()) return named.Error();
  // MarshalJSON has already added the quotes, so passing this to String would quote it twice.
  w.Raw(*named);
  return {};
}

// Decides whether a field marked json_omit_zero is dropped. A sub-message counts as zero when it
// is absent; one that is set but has empty contents is kept.
bool IsZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Reads the plain number, which also works for a value the schema does not name.
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetStringReference(m, f, nullptr).empty();
  }
  return false;
}

// Declared early because WriteValue and WriteMessage call each other.
base::Error WriteMessage(const Message& m, base::JsonWriter& w);

// Writes one value without its key. An index of 0 or more picks an element of a repeated field,
// and -1 means a singular field. The two kinds need different reflection getters, and protobuf
// treats using the wrong one as a fatal error.
base::Error WriteValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int index,
                       base::JsonWriter& w) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_FLOAT:
      WriteFloat(w, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return {};
    case FieldDescriptor::CPPTYPE_ENUM:
      return WriteEnum(w, f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to this buffer when the field is not stored as a
      // std::string, so it has to outlive s.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // string and bytes fields share one C++ type; the declared type tells them apart, and raw
      // bytes need base64 to fit in JSON.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        WriteBytes(w, s);
      } else {
        w.String(s);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), w);
  }
  return {};
}

// Writes the fixed mark without reading the password, so the output does not show whether one was
// set.
void WriteRemoteInfoJson(const RemoteInfo& ri, base::JsonWriter& w) {
  w.BeginObject();
  w.Member("name", ri.name());
  w.Member("url", ri.url());
  w.Member("username", ri.username());
  w.Member("password", kEncrypted);
  w.EndObject();
}

// Writes the fields in descriptor order. An error returns at once with objects or arrays still
// open, so the text written so far must be thrown away, as JsonForm does.
base::Error WriteMessage(const Message& m, base::JsonWriter& w) {
  const auto* d = m.GetDescriptor();
  // Tested on entry to each message, so a RemoteInfo nested inside another message takes this
  // branch as well.
  if (d == RemoteInfo::descriptor()) {
    // Its own form, so the password never reaches JSON.
    RemoteInfo ri;
    // m is known here just as a Message; the copy gives access to the typed getters.
    ri.CopyFrom(m);
    WriteRemoteInfoJson(ri, w);
    return {};
  }
  const Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto& opts = f->options();
    // Has to come before the key is written, since a key without a value would break the JSON.
    if (opts.GetExtension(watchmere::json_omit_zero) && IsZero(m, r, f)) continue;
    w.Key(f->json_name());
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) {
        // Lists cannot tell "never set" from "emptied": both are null.
        w.Null();
        continue;
      }
      w.BeginArray();
      for (int j = 0; j < n; ++j) {
        if (auto err = WriteValue(m, r, f, j, w)) return err;
      }
      w.EndArray();
      continue;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Always-present sub-messages are values: {} when never set.
      if (!r->HasField(m, f) && !opts.GetExtension(watchmere::always_present)) {
        w.Null();
        continue;
      }
    } else if (f->has_presence() && !r->HasField(m, f)) {
      // Optional bytes that were never set.
      w.Null();
      continue;
    }
    if (auto err = WriteValue(m, r, f, -1, w)) return err;
  }
  w.EndObject();
  return {};
}

// Members whose value is a JSON form; a form that cannot be written leaves
// the member out and reports why under "<key>Error".
void JsonMember(base::JsonWriter& w, std::string_view key, const Message& m) {
  // The form is built before the key is chosen, because the key depends on the outcome: "settings"
  // on success, "settingsError" with the error text on failure.
  auto json = JsonForm(m);
  if (json.Ok()) {
    w.Key(key).Raw(*json);
  } else {
    w.Key(std::string(key) + "Error").String(json.Error().Text());
  }
}

// A null pointer means the message was not set, and is written as an explicit null so that the key
// is still present.
void OptionalJsonMember(base::JsonWriter& w, std::string_view key, const Message* m) {
  if (!m) {
    w.Key(key).Null();
    return;
  }
  JsonMember(w, key, *m);
}

// An empty list is written as null here, as WriteMessage does, while WriteNumbers writes [] for
// one.
void WriteLabels(base::JsonWriter& w, const google::protobuf::RepeatedPtrField<Label>& labels) {
  w.Key("labels");
  if (labels.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& l : labels) {
    w.BeginObject().Member("name", l.name()).Member("value", l.value()).EndObject();
  }
  w.EndArray();
}

void WriteNumbers(base::JsonWriter& w, std::string_view key, const google::protobuf::RepeatedField<int64_t>& v) {
  w.Key(key).BeginArray();
  for (int64_t x : v) w.Int(x);
  w.EndArray();
}

// The member is left out when CheckTypeOf finds no type in the settings.
void WriteType(base::JsonWriter& w, const CheckSettings& s) {
  if (auto t = CheckTypeOf(s)) w.Member("type", String(*t));
}

}  // namespace

// On an error the partly written text is dropped together with the local string.
base::Result<std::string> JsonForm(const Message& m) {
  std::string out;
  base::JsonWriter w(&out);
  if (auto err = WriteMessage(m, w)) return err;
  return out;
}

// Goes through a separate string instead of calling WriteMessage on w, so that a failure leaves w
// untouched.
base::Error WriteJsonForm(const Message& m, base::JsonWriter& w) {
  auto json = JsonForm(m);
  if (!json.Ok()) return json.Error();
  w.Raw(*json);
  return {};
}

// ---------------------------------------------------------------------------
// Redaction.

void RedactString(std::string* s) {
  // Empty stays empty, so the output still shows whether a value was there.
  if (!s->empty()) *s = kRedacted;
}

void RedactBytes(std::string* b) {
  if (!b->empty()) *b = kRedacted;
}

// Accepts null. Empty fields are left empty, and fields other than these three pass through
// unchanged.
void RedactTlsConfig(TLSConfig* tls) {
  if (!tls) return;
  if (!tls->cacert().empty()) tls->set_cacert(kRedacted);
  if (!tls->clientcert().empty()) tls->set_clientcert(kRedacted);
  if (!tls->clientkey().empty()) tls->set_clientkey(kRedacted);
}

// Keeps the header name and masks the rest: "Accept: text/html" becomes "Accept: " followed by the
// mark. The split is at the first colon, so colons inside the value are masked with it.
google::protobuf::RepeatedPtrField<std::string> RedactHeaders(
    const google::protobuf::RepeatedPtrField<std::string>& headers) {
  google::protobuf::RepeatedPtrField<std::string> out;
  out.Reserve(headers.size());
  for (const auto& h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) {
      // Without a colon there is no telling name from value, so the whole entry is masked.
      out.Add(std::string(kRedacted));
    } else {
      out.Add(h.substr(0, colon) + ": " + std::string(kRedacted));
    }
  }
  return out;
}

// A proxy URL may carry a password in its user information
// ("http://user:pw@proxy:3128"); the password is masked, the rest kept.
void RedactUrlPassword(std::string* url) {
  size_t scheme_end = url->find("://");
  if (scheme_end == std::string::npos) return;
  size_t auth_start = scheme_end + 3;
  // The authority ends at the first of these characters, which keeps an '@' in the path or query
  // from being taken for the end of the user information.
  size_t auth_end = url->find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = url->size();
  // Searches backwards for the last '@', so a password that contains '@' is covered in full. In
  // the example above, "://" is at 4, the authority starts at 7, the colon is at 11 and the '@' at
  // 14, so positions 12 and 13 are replaced.
  size_t at = url->rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth_start) return;
  size_t colon = url->find(':', auth_start);
  if (colon == std::string::npos || colon > at) return;
  url->replace(colon + 1, at - colon - 1, kRedacted);
}

void RedactHttpSettings(HttpSettings* s) {
  // Presence is tested first because the mutable_ getter would create a missing sub-message, and
  // it would then be written as an object where the original has null.
  if (s->has_basicauth()) RedactString(s->mutable_basicauth()->mutable_password());
  if (!s->bearertoken().empty()) s->set_bearertoken(kRedacted);
  if (!s->body().empty()) s->set_body(kRedacted);
  *s->mutable_headers() = RedactHeaders(s->headers());
  *s->mutable_proxyconnectheaders() = RedactHeaders(s->proxyconnectheaders());
  if (s->has_tlsconfig()) RedactTlsConfig(s->mutable_tlsconfig());
  RedactUrlPassword(s->mutable_proxyurl());
  if (s->has_oauth2config()) {
    auto* o = s->mutable_oauth2config();
    if (!o->clientsecret().empty()) o->set_clientsecret(kRedacted);
    // Parameter names are kept; the values are masked even when they are empty.
    for (auto& p : *o->mutable_endpointparams()) p.set_value(kRedacted);
    if (o->has_tlsconfig()) RedactTlsConfig(o->mutable_tlsconfig());
    RedactUrlPassword(o->mutable_proxyurl());
  }
}

void RedactTcpSettings(TcpSettings* s) {
  if (s->has_tlsconfig()) RedactTlsConfig(s->mutable_tlsconfig());
  for (auto& qr : *s->mutable_queryresponse()) {
    // A set but empty value stays set and empty; an unset one stays unset.
    if (!qr.send().empty()) qr.set_send(kRedacted);
    if (!qr.expect().empty()) qr.set_expect(kRedacted);
  }
}

// Keeps the shape of the entries and the names of headers and query fields. Their values are
// masked even when empty, while an empty body payload or assertion value stays empty.
void RedactMultiHttpSettings(MultiHttpSettings* s) {
  for (auto& e : *s->mutable_entries()) {
    if (e.has_request()) {
      auto* req = e.mutable_request();
      for (auto& h : *req->mutable_headers()) h.set_value(kRedacted);
      for (auto& q : *req->mutable_queryfields()) q.set_value(kRedacted);
      // Reads through body() before mutable_body(), so that a request without a body does not gain
      // one.
      if (req->has_body() && !req->body().payload().empty()) req->mutable_body()->set_payload(kRedacted);
    }
    for (auto& a : *e.mutable_assertions()) RedactString(a.mutable_value());
  }
}

// Returns a masked copy and leaves the argument as it was. Settings of a kind not handled below
// are copied unchanged, so a new kind that carries secrets needs a line of its own here.
CheckSettings Redacted(const CheckSettings& settings) {
  CheckSettings copy(settings);  // deep: shares nothing with settings
  if (copy.has_http()) RedactHttpSettings(copy.mutable_http());
  if (copy.has_tcp()) RedactTcpSettings(copy.mutable_tcp());
  if (copy.has_grpc() && copy.grpc().has_tlsconfig()) RedactTlsConfig(copy.mutable_grpc()->mutable_tlsconfig());
  if (copy.has_multihttp()) RedactMultiHttpSettings(copy.mutable_multihttp());
  if (copy.has_scripted() && !copy.scripted().script().empty()) copy.mutable_scripted()->set_script(kRedacted);
  if (copy.has_browser() && !copy.browser().script().empty()) copy.mutable_browser()->set_script(kRedacted);
  return copy;
}

// ---------------------------------------------------------------------------
// Log forms.

void WriteLogForm(const RemoteInfo& r, base::JsonWriter& w) {
  // The same members as in WriteRemoteInfoJson, which serves the generic route; a change to one
  // does not reach the other.
  w.BeginObject();
  w.Member("name", r.name());
  w.Member("url", r.url());
  w.Member("username", r.username());
  w.Member("password", kEncrypted);
  w.EndObject();
}

// Sub-messages that are not set are left out altogether here, unlike the channels of a check,
// which are written as null.
void WriteLogForm(const Tenant& t, base::JsonWriter& w) {
  w.BeginObject();
  w.Member("id", t.id());
  w.Member("orgId", t.orgid());
  w.Member("stackId", t.stackid());
  // String falls back to the decimal for an unknown value, so this cannot fail the way the JSON
  // form of an enumeration can.
  w.Member("status", String(t.status()));
  w.Member("reason", t.reason());
  w.Key("costAttributionLabels").BeginArray();
  for (const auto& l : t.costattributionlabels()) w.String(l);
  w.EndArray();
  w.Member("labelMode", String(t.label_mode()));
  w.Member("created", t.created());
  w.Member("modified", t.modified());
  // Key returns the writer, ready for a value, so the nested overload writes its object as the
  // value of this member.
  if (t.has_metricsremote()) WriteLogForm(t.metricsremote(), w.Key("metricsRemote"));
  if (t.has_eventsremote()) WriteLogForm(t.eventsremote(), w.Key("eventsRemote"));
  if (t.has_limits()) JsonMember(w, "limits", t.limits());
  if (t.has_secretstore()) {
    w.Key("secretStore").BeginObject();
    w.Member("url", t.secretstore().url());
    // A constant stands in for the token, which is not read; the mark appears even if the token is
    // empty.
    w.Member("token", kRedacted);
    w.Member("expiry", t.secretstore().expiry());
    w.EndObject();
  }
  w.EndObject();
}

void WriteLogForm(const Check& c, base::JsonWriter& w) {
  w.BeginObject();
  w.Member("id", c.id());
  w.Member("tenantId", c.tenantid());
  // Worked out from which settings are present, as the message carries no type of its own to print
  // here.
  WriteType(w, c.settings());
  w.Member("frequency", c.frequency());
  w.Member("offset", c.offset());
  w.Member("timeout", c.timeout());
  w.Member("enabled", c.enabled());
  WriteLabels(w, c.labels());
  WriteNumbers(w, "probes", c.probes());
  w.Member("target", c.target());
  w.Member("job", c.job());
  w.Member("basicMetricsOnly", c.basicmetricsonly());
  w.Member("alertSensitivity", c.alertsensitivity());
  OptionalJsonMember(w, "channels", c.has_channels() ? &c.channels() : nullptr);
  w.Member("created", c.created());
  w.Member("modified", c.modified());
  // Redaction has to happen before the call, because JsonForm would write scripts, headers and
  // keys as they are.
  JsonMember(w, "settings", Redacted(c.settings()));
  w.EndObject();
}

void WriteLogForm(const AdHocCheck& c, base::JsonWriter& w) {
  w.BeginObject();
  w.Member("id", c.id());
  w.Member("tenantId", c.tenantid());
  WriteType(w, c.settings());
  w.Member("timeout", c.timeout());
  WriteNumbers(w, "probes", c.probes());
  w.Member("target", c.target());
  OptionalJsonMember(w, "channels", c.has_channels() ? &c.channels() : nullptr);
  JsonMember(w, "settings", Redacted(c.settings()));
  w.EndObject();
}

// A check that was not set reads as the default instance, so an object is written under "check" in
// that case too.
void WriteLogForm(const CheckChange& c, base::JsonWriter& w) {
  w.BeginObject();
  w.Member("operation", String(c.operation()));
  WriteLogForm(c.check(), w.Key("check"));
  w.EndObject();
}

// Each entry goes through its own overload, so the masking done there holds for batches as well.
void WriteLogForm(const Changes& c, base::JsonWriter& w) {
  w.BeginObject();
  w.Key("checks").BeginArray();
  for (const auto& ch : c.checks()) WriteLogForm(ch, w);
  w.EndArray();
  w.Key("tenants").BeginArray();
  for (const auto& t : c.tenants()) WriteLogForm(t, w);
  w.EndArray();
  w.Member("isDeltaFirstBatch", c.isdeltafirstbatch());
  w.EndObject();
}

// The check is written even when it was not set, while the tenant is left out if absent.
void WriteLogForm(const AdHocRequest& r, base::JsonWriter& w) {
  w.BeginObject();
  WriteLogForm(r.adhoccheck(), w.Key("adHocCheck"));
  if (r.has_tenant()) WriteLogForm(r.tenant(), w.Key("tenant"));
  w.EndObject();
}

}  // namespace watchmere
