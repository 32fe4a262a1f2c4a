/*
 * Checks how the type, class, settings member and configuration version follow from a check's
 * contents. A table of the nine settings kinds drives the tests that must hold for each kind;
 * others build settings by hand where order, absence or several members at once matter. The order
 * of the table counts, because one test pairs it by index with a list of messages.
 */
#include "pb/watchmere/check.h"

#include "pb/watchmere/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace watchmere {
namespace {

// The name serves twice, as the text String() must give for the type and as the field name looked
// up in the CheckSettings descriptor, so it has to match both.
struct Kind {
  std::string name;
  // Touches one member without filling it, which is enough to mark it as set.
  std::function<void(CheckSettings*)> set;
  CheckType type;
  CheckClass cls;
};

// A new kind needs a row here and an entry at the same position in the values array of
// EveryKindLandsInItsMember, which is indexed up to the size of this list.
std::vector<Kind> Kinds() {
  return {
      {"ping", [](CheckSettings* s) { s->mutable_ping(); }, kCheckTypePing, PROTOCOL},
      {"http", [](CheckSettings* s) { s->mutable_http(); }, kCheckTypeHttp, PROTOCOL},
      {"dns", [](CheckSettings* s) { s->mutable_dns(); }, kCheckTypeDns, PROTOCOL},
      {"tcp", [](CheckSettings* s) { s->mutable_tcp(); }, kCheckTypeTcp, PROTOCOL},
      {"traceroute", [](CheckSettings* s) { s->mutable_traceroute(); }, kCheckTypeTraceroute, PROTOCOL},
      {"scripted", [](CheckSettings* s) { s->mutable_scripted(); }, kCheckTypeScripted, SCRIPTED},
      {"multihttp", [](CheckSettings* s) { s->mutable_multihttp(); }, kCheckTypeMultiHttp, SCRIPTED},
      {"grpc", [](CheckSettings* s) { s->mutable_grpc(); }, kCheckTypeGrpc, PROTOCOL},
      {"browser", [](CheckSettings* s) { s->mutable_browser(); }, kCheckTypeBrowser, BROWSER},
  };
}

TEST(CheckType, OfEverySettingsKind) {
  for (const auto& k : Kinds()) {
    Check check;
    k.set(check.mutable_settings());
    EXPECT_EQ(Type(check), k.type) << k.name;
    EXPECT_EQ(String(Type(check)), k.name);
    EXPECT_EQ(Class(check), k.cls) << k.name;
    EXPECT_EQ(CheckTypeOf(check.settings()), k.type) << k.name;

    AdHocCheck adhoc;
    k.set(adhoc.mutable_settings());
    EXPECT_EQ(Type(adhoc), k.type) << k.name;

    // GetValue hands back the one member that is set.
    const google::protobuf::Message* v = GetValue(check.settings());
    ASSERT_NE(v, nullptr) << k.name;
    const auto* field = CheckSettings::descriptor()->FindFieldByName(k.name);
    ASSERT_NE(field, nullptr) << k.name;
    // Compares addresses, so a copy with equal contents would not pass: GetValue must point into
    // the check's own settings.
    EXPECT_EQ(v, &check.settings().GetReflection()->GetMessage(check.settings(), field)) << k.name;
  }
}

// Type order starts with dns and field order with ping, so the first case gives two different
// answers. In the other two both orders agree, and the order in which the members were set makes
// no difference.
TEST(CheckType, TypeOrderDiffersFromFieldOrder) {
  CheckSettings s;
  s.mutable_ping()->set_packetcount(3);
  s.mutable_dns()->set_server("127.0.0.1");
  EXPECT_EQ(CheckTypeOf(s), kCheckTypeDns);
  EXPECT_EQ(GetValue(s), &s.ping());

  CheckSettings t;
  t.mutable_tcp();
  t.mutable_http();
  t.mutable_browser();
  EXPECT_EQ(CheckTypeOf(t), kCheckTypeHttp);
  EXPECT_EQ(GetValue(t), &t.http());

  CheckSettings u;
  u.mutable_scripted();
  u.mutable_traceroute();
  EXPECT_EQ(CheckTypeOf(u), kCheckTypeTraceroute);
  EXPECT_EQ(GetValue(u), &u.traceroute());
}

TEST(CheckType, EmptyMemberSurvivesTheWire) {
  Check check;
  check.mutable_settings()->mutable_ping();
  // The explicit length keeps the zero byte, at which a plain C string would end. An empty member
  // still has to be written, or the check would lose its type on the way.
  EXPECT_EQ(Marshal(check.settings()), std::string("\x0A\x00", 2));
  std::string wire = Marshal(check);
  EXPECT_EQ(wire, std::string("\x42\x02\x0A\x00", 4));

  Check back;
  // Unmarshal returns an error that tests false on success, so ASSERT_FALSE means that decoding
  // worked.
  ASSERT_FALSE(Unmarshal(wire, &back));
  EXPECT_EQ(Type(back), kCheckTypePing);
}

TEST(CheckType, NoSettings) {
  CheckSettings s;
  EXPECT_EQ(CheckTypeOf(s), std::nullopt);
  EXPECT_EQ(GetValue(s), nullptr);
}

// EXPECT_DEATH runs its statement in a child process and matches the text on stderr, so the abort
// does not end the test run.
TEST(CheckTypeDeathTest, TypeWithoutSettingsAborts) {
  Check check;
  EXPECT_DEATH(Type(check), "unhandled check type");
  AdHocCheck adhoc;
  EXPECT_DEATH(Type(adhoc), "unhandled check type");
}

TEST(SetValue, StoresOnlySettingsMessages) {
  CheckSettings s;
  s.mutable_http()->set_body("keep");

  DnsSettings dns;
  dns.set_server("ns.example");
  dns.set_port(5353);
  EXPECT_TRUE(SetValue(&s, dns));
  ASSERT_TRUE(s.has_dns());
  EXPECT_EQ(s.dns().server(), "ns.example");
  EXPECT_EQ(s.dns().port(), 5353);
  EXPECT_EQ(s.http().body(), "keep") << "other members stay as they are";

  // A second value replaces the member rather than merging into it.
  DnsSettings other;
  other.set_port(53);
  EXPECT_TRUE(SetValue(&s, other));
  EXPECT_EQ(s.dns().server(), "");
  EXPECT_EQ(s.dns().port(), 53);

  // An empty settings message still marks its member as set.
  EXPECT_TRUE(SetValue(&s, BrowserSettings()));
  EXPECT_TRUE(s.has_browser());

  // Kept so that the two refused calls can be shown to leave the settings byte for byte as they
  // were.
  CheckSettings before = s;
  Check check;
  check.set_target("x");
  EXPECT_FALSE(SetValue(&s, check));
  EXPECT_FALSE(SetValue(&s, Label()));
  EXPECT_EQ(s.SerializeAsString(), before.SerializeAsString());
}

TEST(SetValue, EveryKindLandsInItsMember) {
  // Default instances are empty, so the types found below depend on SetValue marking a member as
  // set even when there is nothing to copy.
  const google::protobuf::Message* values[] = {
      &PingSettings::default_instance(),       &HttpSettings::default_instance(),
      &DnsSettings::default_instance(),        &TcpSettings::default_instance(),
      &TracerouteSettings::default_instance(), &ScriptedSettings::default_instance(),
      &MultiHttpSettings::default_instance(),  &GrpcSettings::default_instance(),
      &BrowserSettings::default_instance(),
  };
  auto kinds = Kinds();
  for (size_t i = 0; i < kinds.size(); ++i) {
    CheckSettings s;
    // The kinds list runs in field-number order, like values.
    ASSERT_TRUE(SetValue(&s, *values[i])) << kinds[i].name;
    EXPECT_EQ(CheckTypeOf(s), kinds[i].type) << kinds[i].name;
  }
}

TEST(ConfigVersion, ScalesModifiedToNanoseconds) {
  struct Case {
    double modified;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The largest 64-bit count of nanoseconds is about 9.22e9 seconds, so 9.2e9 still converts while
  // 9.3e9 saturates.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1500000000"},
      {-1.0, "-1000000000"},
      {1.5e-9, "1"},                           // truncated toward zero
      {-1.5e-9, "-1"},                         // likewise for negatives
      {1700000000.25, "1700000000249999872"},  // the product is rounded to a double first
      {9.2e9, "9200000000000000000"},
      // Beyond the 64-bit range and NaN would be undefined conversions.
      {9.3e9, "9223372036854775807"},
      {1e300, "9223372036854775807"},
      {inf, "9223372036854775807"},
      {-9.3e9, "-9223372036854775808"},
      {-inf, "-9223372036854775808"},
      {std::nan(""), "0"},
  };
  for (const auto& c : cases) {
    Check check;
    check.set_modified(c.modified);
    EXPECT_EQ(ConfigVersion(check), c.want) << c.modified;
  }
}

}  // namespace
}  // namespace watchmere
