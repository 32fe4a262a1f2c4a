/*
 * Pins the number-to-name tables of the enumerations and the functions built on them: text form,
 * JSON reading and writing, validation, and the mappings to an IP protocol and a check class.
 * Expected numbers and names are spelled out rather than taken from the enumerators, so
 * renumbering or renaming a value fails here. Numbers without a name are made by casting an
 * integer, which is how the fallback and error paths are reached. A base::Error tests true when it
 * holds an error, so EXPECT_FALSE on a returned error means success. The tests share no state.
 */
#include "pb/watchmere/enums.h"

#include <gtest/gtest.h>

#include <vector>

namespace watchmere {
namespace {

using Table = std::vector<std::pair<int32_t, std::string>>;

// Copies the table into a vector of pairs so that one comparison covers size, numbers, names and
// iteration order. The table therefore has to iterate in ascending numeric order, as the expected
// lists do.
template <typename E>
Table TableOf() {
  const auto& m = EnumNames<E>();
  return Table(m.begin(), m.end());
}

// A value added to or removed from one of these enumerations has to be matched here, since a list
// one pair too long or too short compares unequal.
TEST(EnumTables, HoldExactlyTheSchemaValues) {
  EXPECT_EQ(TableOf<StatusCode>(), (Table{{0, "OK"},
                                          {1, "NOT_FOUND"},
                                          {2, "INVALID_ARGUMENT"},
                                          {3, "ALREADY_EXISTS"},
                                          {4, "INTERNAL_ERROR"},
                                          {5, "NOT_AUTHORIZED"}}));
  EXPECT_EQ(TableOf<TenantStatus>(), (Table{{0, "ACTIVE"}, {1, "DISABLED"}}));
  EXPECT_EQ(TableOf<LabelMode>(),
            (Table{{0, "LABEL_MODE_PREFIXED"}, {1, "LABEL_MODE_DUAL_WRITE"}, {2, "LABEL_MODE_UNPREFIXED"}}));
  EXPECT_EQ(TableOf<CheckOperation>(), (Table{{0, "CHECK_ADD"}, {1, "CHECK_UPDATE"}, {2, "CHECK_DELETE"}}));
  EXPECT_EQ(TableOf<HttpMethod>(), (Table{{0, "GET"},
                                          {1, "CONNECT"},
                                          {2, "DELETE"},
                                          {3, "HEAD"},
                                          {4, "OPTIONS"},
                                          {5, "POST"},
                                          {6, "PUT"},
                                          {7, "TRACE"},
                                          {8, "PATCH"}}));
  EXPECT_EQ(TableOf<DnsRecordType>(), (Table{{0, "ANY"},
                                             {1, "A"},
                                             {2, "AAAA"},
                                             {3, "CNAME"},
                                             {4, "MX"},
                                             {5, "NS"},
                                             {6, "PTR"},
                                             {7, "SOA"},
                                             {8, "SRV"},
                                             {9, "TXT"}}));
  EXPECT_EQ(TableOf<DnsProtocol>(), (Table{{0, "TCP"}, {1, "UDP"}}));
  // Letter case counts: this table has "Any" where DnsRecordType has "ANY", and String and
  // MarshalJSON both repeat it as written here.
  EXPECT_EQ(TableOf<IpVersion>(), (Table{{0, "Any"}, {1, "V4"}, {2, "V6"}}));
  EXPECT_EQ(TableOf<CompressionAlgorithm>(),
            (Table{{0, "none"}, {1, "identity"}, {2, "gzip"}, {3, "br"}, {4, "deflate"}}));
  EXPECT_EQ(TableOf<MultiHttpEntryAssertionType>(),
            (Table{{0, "TEXT"}, {1, "JSON_PATH_VALUE"}, {2, "JSON_PATH_ASSERTION"}, {3, "REGEX_ASSERTION"}}));
  EXPECT_EQ(TableOf<MultiHttpEntryAssertionSubjectVariant>(),
            (Table{{0, "DEFAULT_SUBJECT"}, {1, "RESPONSE_HEADERS"}, {2, "HTTP_STATUS_CODE"}, {3, "RESPONSE_BODY"}}));
  EXPECT_EQ(TableOf<MultiHttpEntryAssertionConditionVariant>(), (Table{{0, "DEFAULT_CONDITION"},
                                                                       {1, "NOT_CONTAINS"},
                                                                       {2, "EQUALS"},
                                                                       {3, "STARTS_WITH"},
                                                                       {4, "ENDS_WITH"},
                                                                       {5, "TYPE_OF"},
                                                                       {6, "CONTAINS"}}));
  EXPECT_EQ(TableOf<MultiHttpEntryVariableType>(), (Table{{0, "JSON_PATH"}, {1, "REGEX"}, {2, "CSS_SELECTOR"}}));
  EXPECT_EQ(TableOf<CheckClass>(), (Table{{0, "PROTOCOL"}, {1, "SCRIPTED"}, {2, "BROWSER"}}));

  // The reverse tables are the same pairs the other way round.
  EXPECT_EQ(EnumValues<IpVersion>().at("V6"), 2);
  EXPECT_EQ(EnumValues<HttpMethod>().size(), 9u);
  // The table itself is case-sensitive. Ignoring case is left to UnmarshalJSON, which does accept
  // "patch" for PATCH.
  EXPECT_EQ(EnumValues<HttpMethod>().count("get"), 0u);
}

// A number with a name gives that name, and one without gives the plain decimal, sign included.
// Several cases sit on the edge of a table: HttpMethod ends at 8, so 8 gives "PATCH" and 9 gives
// "9".
TEST(EnumString, NameOrDecimal) {
  EXPECT_EQ(String(HttpMethod(8)), "PATCH");
  EXPECT_EQ(String(HttpMethod(9)), "9");
  EXPECT_EQ(String(StatusCode(5)), "NOT_AUTHORIZED");
  EXPECT_EQ(String(StatusCode(6)), "6");
  EXPECT_EQ(String(StatusCode(-1)), "-1");
  EXPECT_EQ(String(LabelMode(3)), "3");
  EXPECT_EQ(String(TenantStatus(7)), "7");
  EXPECT_EQ(String(CheckOperation(3)), "3");
  EXPECT_EQ(String(CheckClass(7)), "7");
  EXPECT_EQ(String(BROWSER), "BROWSER");
  EXPECT_EQ(String(IpVersion(0)), "Any");
  EXPECT_EQ(String(CompressionAlgorithm(3)), "br");
  EXPECT_EQ(String(DnsRecordType(10)), "10");
  EXPECT_EQ(String(DnsProtocol(1)), "UDP");
}

// These four enumerations wrap an unknown number in the type name, where HttpMethod(9) gives just
// "9". The conditions end at 6, so 7 is the first number to take the wrapped form.
TEST(EnumString, MultiStepFallbackNamesTheEnumeration) {
  EXPECT_EQ(String(MultiHttpEntryAssertionConditionVariant(6)), "CONTAINS");
  EXPECT_EQ(String(MultiHttpEntryAssertionConditionVariant(7)), "MultiHttpEntryAssertionConditionVariant(7)");
  EXPECT_EQ(String(MultiHttpEntryAssertionConditionVariant(-1)), "MultiHttpEntryAssertionConditionVariant(-1)");
  EXPECT_EQ(String(MultiHttpEntryAssertionType(3)), "REGEX_ASSERTION");
  EXPECT_EQ(String(MultiHttpEntryAssertionType(4)), "MultiHttpEntryAssertionType(4)");
  EXPECT_EQ(String(MultiHttpEntryAssertionSubjectVariant(2)), "HTTP_STATUS_CODE");
  EXPECT_EQ(String(MultiHttpEntryAssertionSubjectVariant(-5)), "MultiHttpEntryAssertionSubjectVariant(-5)");
  EXPECT_EQ(String(MultiHttpEntryVariableType(2)), "CSS_SELECTOR");
  EXPECT_EQ(String(MultiHttpEntryVariableType(3)), "MultiHttpEntryVariableType(3)");

  // The predicates agree with String about which numbers are known: condition 6 passes, while 7
  // and -1, which String wraps above, do not.
  EXPECT_TRUE(IsAMultiHttpEntryAssertionConditionVariant(MultiHttpEntryAssertionConditionVariant(6)));
  EXPECT_FALSE(IsAMultiHttpEntryAssertionConditionVariant(MultiHttpEntryAssertionConditionVariant(7)));
  EXPECT_FALSE(IsAMultiHttpEntryAssertionConditionVariant(MultiHttpEntryAssertionConditionVariant(-1)));
  EXPECT_TRUE(IsAMultiHttpEntryAssertionType(MultiHttpEntryAssertionType(0)));
  EXPECT_FALSE(IsAMultiHttpEntryAssertionType(MultiHttpEntryAssertionType(4)));
  EXPECT_TRUE(IsAMultiHttpEntryAssertionSubjectVariant(MultiHttpEntryAssertionSubjectVariant(3)));
  EXPECT_FALSE(IsAMultiHttpEntryAssertionSubjectVariant(MultiHttpEntryAssertionSubjectVariant(4)));
  EXPECT_TRUE(IsAMultiHttpEntryVariableType(MultiHttpEntryVariableType(2)));
  EXPECT_FALSE(IsAMultiHttpEntryVariableType(MultiHttpEntryVariableType(-1)));
}

TEST(EnumJSON, ReadsIpVersion) {
  // want is compared when ok is true; rows that must fail carry 0 there as filler.
  struct Case {
    std::string json;
    bool ok;
    int32_t want;
  };
  const Case cases[] = {
      {R"("V6")", true, 2},   {R"("ANY")", true, 0},   {R"("any")", true, 0},
      {R"("v4")", true, 1},   {R"("")", true, 0},      {"null", true, 0},
      {"", true, 0},          {R"("ipv6")", false, 0}, {"6", false, 0},
      {R"("6")", false, 0},   {"true", false, 0},      {R"({"a":1})", false, 0},
      {"V6", false, 0},       {R"("V6)", false, 0},    {R"("\u0056\x36")", true, 2},
      {R"("V"6")", false, 0}, {R"(" V6")", false, 0},  {R"("\q")", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at 1, so a read that yields 0 or 2 is seen to have written, and a refused read is
    // seen to have left the value alone.
    IpVersion v = V4;
    base::Error err = UnmarshalJSON(c.json, &v);
    if (c.ok) {
      EXPECT_FALSE(err) << c.json << ": " << err.Text();
      EXPECT_EQ(v, c.want) << c.json;
    } else {
      // One error value covers bad syntax, a wrong JSON type and an unknown name alike.
      EXPECT_TRUE(base::Is(err, kErrInvalidIpVersionString)) << c.json;
      EXPECT_EQ(err.Text(), "invalid ip version string");
      EXPECT_EQ(v, V4) << c.json << " must leave the value unchanged";
    }
  }
}

// The variables carry over from one call to the next, so the order of calls matters: after "FETCH"
// is refused, m still holds PATCH from the read before it.
TEST(EnumJSON, ReadsByNameIgnoringCase) {
  HttpMethod m = GET;
  EXPECT_FALSE(UnmarshalJSON(R"("patch")", &m));
  EXPECT_EQ(m, PATCH);
  EXPECT_TRUE(base::Is(UnmarshalJSON(R"("FETCH")", &m), kErrInvalidHttpMethodString));
  EXPECT_EQ(m, PATCH);

  DnsRecordType r = ANY;
  EXPECT_FALSE(UnmarshalJSON(R"("aaaa")", &r));
  EXPECT_EQ(r, AAAA);
  // The whole name has to match: "a" gives A and is not taken as the start of AAAA, and five
  // letters are refused below.
  EXPECT_FALSE(UnmarshalJSON(R"("a")", &r));
  EXPECT_EQ(r, A);
  EXPECT_TRUE(base::Is(UnmarshalJSON(R"("AAAAA")", &r), kErrInvalidDnsRecordTypeString));

  DnsProtocol p = TCP;
  EXPECT_FALSE(UnmarshalJSON(R"("udp")", &p));
  EXPECT_EQ(p, UDP);
  // 1 is the number of UDP, but a number is not accepted in place of the name.
  EXPECT_TRUE(base::Is(UnmarshalJSON("1", &p), kErrInvalidDnsProtocolString));

  CompressionAlgorithm c = none;
  // The name in the table is lower case, so this shows that upper-case input is matched as well as
  // the reverse.
  EXPECT_FALSE(UnmarshalJSON(R"("GZIP")", &c));
  EXPECT_EQ(c, gzip);
  EXPECT_TRUE(base::Is(UnmarshalJSON(R"("zstd")", &c), kErrInvalidCompressionAlgorithmString));
  EXPECT_EQ(c, gzip);
}

// Writing can fail where String falls back to a decimal: 7 has no compression name, so MarshalJSON
// returns an error and no text.
TEST(EnumJSON, WritesNameOrValueError) {
  auto br_json = MarshalJSON(CompressionAlgorithm(3));
  // ASSERT ends the test here if there is no value, before the next line dereferences it.
  ASSERT_TRUE(br_json.Ok());
  EXPECT_EQ(*br_json, R"("br")");
  auto bad = MarshalJSON(CompressionAlgorithm(7));
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(base::Is(bad.Error(), kErrInvalidCompressionAlgorithmValue));
  EXPECT_EQ(bad.Error().Text(), "invalid compression algorithm value");

  EXPECT_EQ(*MarshalJSON(IpVersion(0)), R"("Any")");
  EXPECT_EQ(*MarshalJSON(GET), R"("GET")");
  EXPECT_EQ(*MarshalJSON(DnsRecordType(9)), R"("TXT")");
  EXPECT_EQ(*MarshalJSON(UDP), R"("UDP")");

  // The inputs are the first number past the end of three tables, and -1 for DnsRecordType to
  // cover the lower side.
  EXPECT_TRUE(base::Is(MarshalJSON(HttpMethod(9)).Error(), kErrInvalidHttpMethodValue));
  EXPECT_TRUE(base::Is(MarshalJSON(DnsRecordType(-1)).Error(), kErrInvalidDnsRecordTypeValue));
  EXPECT_TRUE(base::Is(MarshalJSON(DnsProtocol(2)).Error(), kErrInvalidDnsProtocolValue));
  EXPECT_TRUE(base::Is(MarshalJSON(IpVersion(3)).Error(), kErrInvalidIpVersionValue));
  EXPECT_EQ(MarshalJSON(HttpMethod(9)).Error().Text(), "invalid HTTP method value");
  EXPECT_EQ(MarshalJSON(DnsRecordType(-1)).Error().Text(), "invalid DNS record type value");
  EXPECT_EQ(MarshalJSON(DnsProtocol(2)).Error().Text(), "invalid DNS protocol value");
  EXPECT_EQ(MarshalJSON(IpVersion(3)).Error().Text(), "invalid ip version value");
}

// Writes each named value as JSON and reads it back. It walks the table itself, so a value added
// later is covered without a change here. A failing ASSERT returns from this function alone, which
// must return void for that reason, and the caller goes on to the next enumeration.
template <typename E>
void ExpectRoundTrip() {
  for (const auto& [value, name] : EnumNames<E>()) {
    auto json = MarshalJSON(static_cast<E>(value));
    ASSERT_TRUE(json.Ok()) << name;
    // Starts at a number other than the expected one, 1 for 0 and 0 for the rest, so a read that
    // wrote nothing would fail the comparison.
    E back = static_cast<E>(value == 0 ? 1 : 0);
    ASSERT_FALSE(UnmarshalJSON(*json, &back)) << *json;
    EXPECT_EQ(back, value) << *json;
  }
}

TEST(EnumJSON, EveryNamedValueRoundTrips) {
  ExpectRoundTrip<HttpMethod>();
  ExpectRoundTrip<DnsRecordType>();
  ExpectRoundTrip<DnsProtocol>();
  ExpectRoundTrip<IpVersion>();
  ExpectRoundTrip<CompressionAlgorithm>();
}

// 0 (Any) and 2 (V6) both give "ip6", and the fallback flag is what tells them apart: set for 0,
// clear for 2. Numbers without a name, 5 and -1, leave the flag clear.
TEST(IpProtocol, MapsAddressFamilies) {
  struct Case {
    int32_t v;
    std::string name;
    bool fallback;
  };
  for (const auto& c :
       {Case{0, "ip6", true}, Case{1, "ip4", false}, Case{2, "ip6", false}, Case{5, "", false}, Case{-1, "", false}}) {
    IpProtocol p = ToIpProtocol(static_cast<IpVersion>(c.v));
    EXPECT_EQ(p.name, c.name) << c.v;
    EXPECT_EQ(p.fallback, c.fallback) << c.v;
  }
}

// An unknown method yields the same error value that MarshalJSON returns for it.
TEST(HttpMethodValidate, KnownOnly) {
  EXPECT_FALSE(Validate(GET));
  EXPECT_FALSE(Validate(PATCH));
  EXPECT_TRUE(base::Is(Validate(HttpMethod(9)), kErrInvalidHttpMethodValue));
  EXPECT_TRUE(base::Is(Validate(HttpMethod(-1)), kErrInvalidHttpMethodValue));
}

TEST(CheckTypeEnum, NamesAndClasses) {
  struct Case {
    CheckType t;
    std::string name;
    CheckClass cls;
  };
  // Rows must stay in numeric order, because want_value counts up from 0 in step with them: dns is
  // 0 and browser is 8.
  const Case cases[] = {
      {kCheckTypeDns, "dns", PROTOCOL},
      {kCheckTypeHttp, "http", PROTOCOL},
      {kCheckTypePing, "ping", PROTOCOL},
      {kCheckTypeTcp, "tcp", PROTOCOL},
      {kCheckTypeTraceroute, "traceroute", PROTOCOL},
      {kCheckTypeScripted, "scripted", SCRIPTED},
      {kCheckTypeMultiHttp, "multihttp", SCRIPTED},
      {kCheckTypeGrpc, "grpc", PROTOCOL},
      {kCheckTypeBrowser, "browser", BROWSER},
  };
  int32_t want_value = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.t), want_value++);
    EXPECT_EQ(String(c.t), c.name);
    EXPECT_EQ(Class(c.t), c.cls) << c.name;
    EXPECT_TRUE(IsACheckType(c.t));
  }
  // 9 is the first number past browser; unknown types take the wrapped form, as the MultiHttp
  // enumerations do.
  EXPECT_EQ(String(CheckType(9)), "CheckType(9)");
  EXPECT_EQ(String(CheckType(-1)), "CheckType(-1)");
  EXPECT_FALSE(IsACheckType(CheckType(9)));
  EXPECT_FALSE(IsACheckType(CheckType(-1)));
}

// Class returns a bare CheckClass with no room for an error, so an unknown type ends the process.
// EXPECT_DEATH runs the call in a child process and matches its error output, and googletest runs
// suites whose name ends in DeathTest before the others.
TEST(CheckTypeEnumDeathTest, ClassOfUnknownTypeAborts) { EXPECT_DEATH(Class(CheckType(9)), "unhandled check class"); }

}  // namespace
}  // namespace watchmere
