// The generated schema against the API's contract: descriptor order, registry
// names, field numbers, kinds, JSON keys, field options and service paths.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec.h"
#include "pb/watchmere/options.pb.h"

namespace watchmere {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

const google::protobuf::FileDescriptor* File() { return Check::descriptor()->file(); }

TEST(Schema, TopLevelMessagesInIndexOrder) {
  const std::vector<std::string> want = {
      "Void",
      "ProbeState",
      "EntityRef",
      "ProbeInfo",
      "PingRequest",
      "PongResponse",
      "Status",
      "RegisterProbeResult",
      "Probe",
      "TenantInfo",
      "TenantLimits",
      "SecretStore",
      "Tenant",
      "RemoteInfo",
      "CheckChange",
      "Changes",
      "AdHocRequest",
      "Label",
      "CostAttributionLabel",
      "Check",
      "AdHocCheck",
      "CheckSettings",
      "PingSettings",
      "HttpSettings",
      "OAuth2Config",
      "HeaderMatch",
      "DNSRRValidator",
      "DnsSettings",
      "TcpSettings",
      "TCPQueryResponse",
      "TLSConfig",
      "BasicAuth",
      "TracerouteSettings",
      "ScriptedSettings",
      "MultiHttpSettings",
      "MultiHttpEntry",
      "HttpHeader",
      "QueryField",
      "MultiHttpEntryRequest",
      "HttpRequestBody",
      "MultiHttpEntryAssertion",
      "MultiHttpEntryVariable",
      "GrpcSettings",
      "BrowserSettings",
      "Channels",
      "VexaChannel",
      "RegionTelemetry",
      "TenantTelemetry",
      "CheckClassTelemetry",
      "PushTelemetryResponse",
      "VexaVersion",
      "RegisterVexaVersionRequest",
      "RegisterVexaVersionResponse",
  };
  ASSERT_EQ(File()->message_type_count(), static_cast<int>(want.size()));
  EXPECT_EQ(want.size(), 53u);
  int total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const Descriptor* d = File()->message_type(static_cast<int>(i));
    EXPECT_EQ(d->name(), want[i]) << "index " << i;
    // Registered in the runtime's pool under the package-qualified name.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName("watchmere." + want[i]), d);
    total += 1 + d->nested_type_count();
  }
  EXPECT_EQ(total, 54);

  EXPECT_EQ(File()->package(), "watchmere");
  EXPECT_EQ(File()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(Check::descriptor()->index(), 19);
  EXPECT_EQ(RegisterVexaVersionResponse::descriptor()->index(), 52);

  const Descriptor* caps = Probe::Capabilities::descriptor();
  EXPECT_EQ(caps->full_name(), "watchmere.Probe.Capabilities");
  EXPECT_EQ(caps->containing_type(), Probe::descriptor());
  EXPECT_EQ(caps->index(), 0);
  EXPECT_EQ(Probe::descriptor()->index(), 8);
}

TEST(Schema, EnumerationsInIndexOrder) {
  const std::vector<std::string> want = {
      "StatusCode",
      "TenantStatus",
      "LabelMode",
      "CheckOperation",
      "HttpMethod",
      "DnsRecordType",
      "DnsProtocol",
      "IpVersion",
      "CompressionAlgorithm",
      "MultiHttpEntryAssertionType",
      "MultiHttpEntryAssertionSubjectVariant",
      "MultiHttpEntryAssertionConditionVariant",
      "MultiHttpEntryVariableType",
      "CheckClass",
  };
  ASSERT_EQ(File()->enum_type_count(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(File()->enum_type(static_cast<int>(i))->name(), want[i]) << "index " << i;
    EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName("watchmere." + want[i]), nullptr);
  }
}

struct FieldCase {
  std::string message;  // full name without the package
  int number;
  std::string name;
  FieldDescriptor::Type type;
  bool repeated;
  std::string json;
  std::string sub = "";  // message or enum type, without the package
};

TEST(Schema, FieldsOfSampleMessages) {
  using T = FieldDescriptor;
  const FieldCase cases[] = {
      {"EntityRef", 1, "id", T::TYPE_INT64, false, "id"},
      {"EntityRef", 2, "lastModified", T::TYPE_DOUBLE, false, "lastModified"},
      {"ProbeState", 1, "checks", T::TYPE_MESSAGE, true, "checks", "EntityRef"},
      {"ProbeState", 2, "tenants", T::TYPE_MESSAGE, true, "tenants", "EntityRef"},
      {"ProbeInfo", 1, "Version", T::TYPE_STRING, false, "version"},
      {"ProbeInfo", 3, "Buildstamp", T::TYPE_STRING, false, "buildstamp"},
      {"ProbeInfo", 5, "isClusterEnabled", T::TYPE_BOOL, false, "isClusterEnabled"},
      {"PingRequest", 1, "Sequence", T::TYPE_INT64, false, "sequence"},
      {"PongResponse", 1, "Sequence", T::TYPE_INT64, false, "sequence"},
      {"Status", 1, "code", T::TYPE_ENUM, false, "code", "StatusCode"},
      {"Status", 2, "message", T::TYPE_STRING, false, "message"},
      {"RegisterProbeResult", 1, "probe", T::TYPE_MESSAGE, false, "probe", "Probe"},
      {"RegisterProbeResult", 2, "status", T::TYPE_MESSAGE, false, "status", "Status"},
      {"Probe", 4, "latitude", T::TYPE_FLOAT, false, "latitude"},
      {"Probe", 6, "labels", T::TYPE_MESSAGE, true, "labels", "Label"},
      {"Probe", 8, "public", T::TYPE_BOOL, false, "public"},
      {"Probe", 10, "onlineChange", T::TYPE_DOUBLE, false, "onlineChange"},
      {"Probe", 14, "deprecated", T::TYPE_BOOL, false, "deprecated"},
      {"Probe", 100, "created", T::TYPE_DOUBLE, false, "created"},
      {"Probe", 102, "capabilities", T::TYPE_MESSAGE, false, "capabilities", "Probe.Capabilities"},
      {"Probe.Capabilities", 3, "enableProtocolSecrets", T::TYPE_BOOL, false, "enableProtocolSecrets"},
      {"TenantInfo", 1, "id", T::TYPE_INT64, false, "id"},
      {"TenantLimits", 5, "maxBrowserChecks", T::TYPE_INT64, false, "maxBrowserChecks"},
      {"SecretStore", 3, "expiry", T::TYPE_DOUBLE, false, "expiry"},
      {"Tenant", 3, "metricsRemote", T::TYPE_MESSAGE, false, "metricsRemote", "RemoteInfo"},
      {"Tenant", 6, "status", T::TYPE_ENUM, false, "status", "TenantStatus"},
      {"Tenant", 9, "costAttributionLabels", T::TYPE_STRING, true, "costAttributionLabels"},
      {"Tenant", 10, "label_mode", T::TYPE_ENUM, false, "labelMode", "LabelMode"},
      {"Tenant", 102, "secretStore", T::TYPE_MESSAGE, false, "secretStore", "SecretStore"},
      {"RemoteInfo", 4, "password", T::TYPE_STRING, false, "password"},
      {"CheckChange", 1, "operation", T::TYPE_ENUM, false, "operation", "CheckOperation"},
      {"CheckChange", 2, "check", T::TYPE_MESSAGE, false, "check", "Check"},
      {"Changes", 2, "tenants", T::TYPE_MESSAGE, true, "tenants", "Tenant"},
      {"Changes", 3, "isDeltaFirstBatch", T::TYPE_BOOL, false, "isDeltaFirstBatch"},
      {"AdHocRequest", 1, "adHocCheck", T::TYPE_MESSAGE, false, "adHocCheck", "AdHocCheck"},
      {"AdHocRequest", 2, "tenant", T::TYPE_MESSAGE, false, "tenant", "Tenant"},
      {"Check", 7, "labels", T::TYPE_MESSAGE, true, "labels", "Label"},
      {"Check", 8, "settings", T::TYPE_MESSAGE, false, "settings", "CheckSettings"},
      {"Check", 9, "probes", T::TYPE_INT64, true, "probes"},
      {"Check", 13, "alertSensitivity", T::TYPE_STRING, false, "alertSensitivity"},
      {"Check", 14, "channels", T::TYPE_MESSAGE, false, "channels", "Channels"},
      {"Check", 101, "modified", T::TYPE_DOUBLE, false, "modified"},
      {"AdHocCheck", 1, "id", T::TYPE_STRING, false, "id"},
      {"AdHocCheck", 4, "settings", T::TYPE_MESSAGE, false, "settings", "CheckSettings"},
      {"AdHocCheck", 7, "channels", T::TYPE_MESSAGE, false, "channels", "Channels"},
      {"CheckSettings", 7, "multihttp", T::TYPE_MESSAGE, false, "multihttp", "MultiHttpSettings"},
      {"CheckSettings", 9, "browser", T::TYPE_MESSAGE, false, "browser", "BrowserSettings"},
      {"PingSettings", 900, "packetCount", T::TYPE_INT64, false, "packetCount"},
      {"HttpSettings", 104, "oauth2Config", T::TYPE_MESSAGE, false, "oauth2Config", "OAuth2Config"},
      {"HttpSettings", 202, "validStatusCodes", T::TYPE_INT32, true, "validStatusCodes"},
      {"HttpSettings", 208, "compression", T::TYPE_ENUM, false, "compression", "CompressionAlgorithm"},
      {"HttpSettings", 901, "secretManagerEnabled", T::TYPE_BOOL, false, "secretManagerEnabled"},
      {"OAuth2Config", 5, "endpointParams", T::TYPE_MESSAGE, true, "endpointParams", "Label"},
      {"TLSConfig", 2, "CACert", T::TYPE_BYTES, false, "caCert"},
      {"DnsSettings", 4, "port", T::TYPE_INT32, false, "port"},
      {"DnsSettings", 201, "validateAnswer", T::TYPE_MESSAGE, false, "validateAnswerRRS", "DNSRRValidator"},
      {"DnsSettings", 203, "validateAdditional", T::TYPE_MESSAGE, false, "validateAdditionalRRS", "DNSRRValidator"},
      {"TcpSettings", 5, "queryResponse", T::TYPE_MESSAGE, true, "queryResponse", "TCPQueryResponse"},
      {"TCPQueryResponse", 1, "send", T::TYPE_BYTES, false, "send"},
      {"TCPQueryResponse", 3, "startTLS", T::TYPE_BOOL, false, "startTLS"},
      {"ScriptedSettings", 1, "script", T::TYPE_BYTES, false, "script"},
      {"MultiHttpSettings", 2, "logResponses", T::TYPE_BOOL, false, "logResponseBodies"},
      {"MultiHttpEntry", 2, "assertions", T::TYPE_MESSAGE, true, "checks", "MultiHttpEntryAssertion"},
      {"MultiHttpEntryRequest", 1, "method", T::TYPE_ENUM, false, "method", "HttpMethod"},
      {"MultiHttpEntryRequest", 5, "body", T::TYPE_MESSAGE, false, "body", "HttpRequestBody"},
      {"HttpRequestBody", 3, "payload", T::TYPE_BYTES, false, "payload"},
      {"MultiHttpEntryAssertion", 3, "condition", T::TYPE_ENUM, false, "condition",
       "MultiHttpEntryAssertionConditionVariant"},
      {"MultiHttpEntryVariable", 1, "type", T::TYPE_ENUM, false, "type", "MultiHttpEntryVariableType"},
      {"GrpcSettings", 4, "tlsConfig", T::TYPE_MESSAGE, false, "tlsConfig", "TLSConfig"},
      {"Channels", 1, "vexa", T::TYPE_MESSAGE, false, "vexa", "VexaChannel"},
      {"VexaChannel", 2, "manifest", T::TYPE_STRING, false, "manifest"},
      {"RegionTelemetry", 2, "regionId", T::TYPE_INT32, false, "regionId"},
      {"RegionTelemetry", 3, "telemetry", T::TYPE_MESSAGE, true, "telemetry", "TenantTelemetry"},
      {"TenantTelemetry", 1, "tenantId", T::TYPE_INT64, false, "tenantId"},
      {"CheckClassTelemetry", 1, "checkClass", T::TYPE_ENUM, false, "checkClass", "CheckClass"},
      {"CheckClassTelemetry", 3, "duration", T::TYPE_FLOAT, false, "duration"},
      {"CheckClassTelemetry", 4, "sampledExecutions", T::TYPE_INT32, false, "sampledExecutions"},
      {"CheckClassTelemetry", 5, "costAttributionLabels", T::TYPE_MESSAGE, true, "costAttributionLabels",
       "CostAttributionLabel"},
      {"PushTelemetryResponse", 1, "status", T::TYPE_MESSAGE, false, "status", "Status"},
      {"RegisterVexaVersionRequest", 1, "versions", T::TYPE_MESSAGE, true, "versions", "VexaVersion"},
      {"RegisterVexaVersionResponse", 1, "status", T::TYPE_MESSAGE, false, "status", "Status"},
      {"Label", 2, "value", T::TYPE_STRING, false, "value"},
      {"CostAttributionLabel", 1, "name", T::TYPE_STRING, false, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + "." + c.name);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName("watchmere." + c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_repeated(), c.repeated);
    EXPECT_EQ(f->json_name(), c.json);
    if (f->type() == T::TYPE_MESSAGE) {
      EXPECT_EQ(f->message_type()->full_name(), "watchmere." + c.sub);
    }
    if (f->type() == T::TYPE_ENUM) {
      EXPECT_EQ(f->enum_type()->full_name(), "watchmere." + c.sub);
    }
    if (f->is_repeated() && f->is_packable()) {
      EXPECT_TRUE(f->is_packed());
    }
  }
}

TEST(Schema, FieldCountsOfSampleMessages) {
  EXPECT_EQ(Void::descriptor()->field_count(), 0);
  EXPECT_EQ(Check::descriptor()->field_count(), 16);
  EXPECT_EQ(Probe::descriptor()->field_count(), 17);
  EXPECT_EQ(Tenant::descriptor()->field_count(), 13);
  EXPECT_EQ(HttpSettings::descriptor()->field_count(), 22);
  EXPECT_EQ(DnsSettings::descriptor()->field_count(), 10);
  EXPECT_EQ(CheckSettings::descriptor()->field_count(), 9);
  EXPECT_EQ(RegisterProbeResult::descriptor()->field_count(), 2);
  EXPECT_EQ(TenantInfo::descriptor()->field_count(), 1);
}

std::set<std::string> FieldsWithOption(bool (*has)(const FieldDescriptor*)) {
  std::set<std::string> out;
  std::vector<const Descriptor*> todo;
  for (int i = 0; i < File()->message_type_count(); ++i) todo.push_back(File()->message_type(i));
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
    for (int i = 0; i < d->field_count(); ++i) {
      if (has(d->field(i))) out.insert(d->name() + "." + d->field(i)->name());
    }
  }
  return out;
}

TEST(Schema, AlwaysPresentFieldsAreExactlyTheSeven) {
  auto got = FieldsWithOption([](const FieldDescriptor* f) { return f->options().GetExtension(always_present); });
  EXPECT_EQ(got, (std::set<std::string>{"RegisterProbeResult.probe", "RegisterProbeResult.status", "CheckChange.check",
                                        "AdHocRequest.adHocCheck", "Check.settings", "AdHocCheck.settings",
                                        "RegisterVexaVersionResponse.status"}));
}

TEST(Schema, JsonOmitZeroOnlyWhereMarked) {
  auto got = FieldsWithOption([](const FieldDescriptor* f) { return f->options().GetExtension(json_omit_zero); });
  // Spot checks both ways.
  for (const char* f :
       {"Status.code", "Status.message", "TenantInfo.id", "CheckChange.operation", "CheckSettings.ping",
        "CheckSettings.browser", "PingSettings.sourceIpAddress", "PingSettings.payloadSize", "HttpSettings.compression",
        "HttpSettings.validStatusCodes", "DnsSettings.validateAnswer", "TLSConfig.CACert",
        "MultiHttpSettings.logResponses", "MultiHttpEntry.assertions", "HttpRequestBody.contentEncoding",
        "TCPQueryResponse.startTLS", "MultiHttpEntryAssertion.subject", "MultiHttpEntryVariable.attribute"}) {
    EXPECT_EQ(got.count(f), 1u) << f;
  }
  for (const char* f :
       {"Check.id", "Probe.capabilities", "PingSettings.ipVersion", "PingSettings.packetCount", "HttpSettings.method",
        "HttpSettings.failIfSSL", "DnsSettings.server", "TCPQueryResponse.send", "ScriptedSettings.script",
        "MultiHttpSettings.entries", "HttpRequestBody.payload", "MultiHttpEntryAssertion.type", "RemoteInfo.password",
        "Tenant.limits", "CheckClassTelemetry.duration", "Label.value"}) {
    EXPECT_EQ(got.count(f), 0u) << f;
  }
  // No message of the telemetry, tenant or session Parts omits anything but these.
  for (const auto& f : got) {
    EXPECT_EQ(f.rfind("Tenant.", 0), std::string::npos) << f;
    EXPECT_EQ(f.rfind("Probe", 0), std::string::npos) << f;
    EXPECT_EQ(f.rfind("RegionTelemetry", 0), std::string::npos) << f;
    EXPECT_EQ(f.rfind("CheckClassTelemetry", 0), std::string::npos) << f;
  }
}

TEST(Schema, BytesWithNullJsonFormTrackPresence) {
  // "never set" (null in JSON) versus "set but empty" ("" in JSON).
  for (const auto* f : {TCPQueryResponse::descriptor()->FindFieldByName("send"),
                        TCPQueryResponse::descriptor()->FindFieldByName("expect"),
                        ScriptedSettings::descriptor()->FindFieldByName("script"),
                        BrowserSettings::descriptor()->FindFieldByName("script"),
                        HttpRequestBody::descriptor()->FindFieldByName("payload")}) {
    EXPECT_TRUE(f->has_presence()) << f->full_name();
  }
  EXPECT_FALSE(TLSConfig::descriptor()->FindFieldByName("CACert")->has_presence());

  // On the wire an empty value is still left out, and a present empty payload
  // decodes as set.
  ScriptedSettings s;
  s.set_script("");
  EXPECT_EQ(Marshal(s), "");
  ScriptedSettings back;
  ASSERT_FALSE(Unmarshal(std::string("\x0A\x00", 2), &back));
  EXPECT_TRUE(back.has_script());
  EXPECT_EQ(back.script(), "");
  ScriptedSettings never;
  ASSERT_FALSE(Unmarshal("", &never));
  EXPECT_FALSE(never.has_script());

  TCPQueryResponse step;
  step.set_send("");
  step.set_starttls(true);
  EXPECT_EQ(Marshal(step), std::string("\x18\x01", 2));
}

TEST(Schema, ServicesAndMethodPaths) {
  struct MethodCase {
    std::string path;
    std::string input;
    std::string output;
    bool server_streaming;
  };
  const MethodCase cases[] = {
      {"/watchmere.Checks/RegisterProbe", "ProbeInfo", "RegisterProbeResult", false},
      {"/watchmere.Checks/GetChanges", "ProbeState", "Changes", true},
      {"/watchmere.Checks/Ping", "PingRequest", "PongResponse", false},
      {"/watchmere.AdHocChecks/RegisterProbe", "ProbeInfo", "RegisterProbeResult", false},
      {"/watchmere.AdHocChecks/GetAdHocChecks", "Void", "AdHocRequest", true},
      {"/watchmere.Tenants/GetTenant", "TenantInfo", "Tenant", false},
      {"/watchmere.Telemetry/PushTelemetry", "RegionTelemetry", "PushTelemetryResponse", false},
      {"/watchmere.Vexa/RegisterVexaVersion", "RegisterVexaVersionRequest", "RegisterVexaVersionResponse", false},
  };
  EXPECT_EQ(File()->service_count(), 5);
  int methods = 0;
  for (int i = 0; i < File()->service_count(); ++i) methods += File()->service(i)->method_count();
  EXPECT_EQ(methods, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // "/pkg.Service/Method" -> "pkg.Service.Method"
    std::string full = c.path.substr(1);
    full[full.find('/')] = '.';
    const auto* m = DescriptorPool::generated_pool()->FindMethodByName(full);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), c.path);
    EXPECT_EQ(m->input_type()->full_name(), "watchmere." + c.input);
    EXPECT_EQ(m->output_type()->full_name(), "watchmere." + c.output);
    EXPECT_EQ(m->server_streaming(), c.server_streaming);
    EXPECT_FALSE(m->client_streaming());
  }
}

}  // namespace
}  // namespace watchmere
