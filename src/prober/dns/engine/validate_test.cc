/*
 * Exercises the two validators that judge a DNS reply, one for its response code and one for its
 * records, along with the record text. Each validator is given a RecordingLogger, so a test checks
 * both the verdict and the log records that explain it. Where whole log records are compared, they
 * are flat lists of keys and values, which makes the order of the keys part of what is tested.
 */
#include <gtest/gtest.h>

#include "prober/dns/engine/engine.h"
#include "prober/dns/engine/testutil.h"
#include "prober/dns/engine/text.h"

namespace prober::dns::engine {
namespace {

using testutil::RecordingLogger;

TEST(ValidRcodeTest, Table) {
  // An empty list of names stands for NOERROR alone: code 0 passes and 3 fails. Names count by
  // their number, so 4 passes under NOTIMPL although the name shown for it is NOTIMP.
  struct Case {
    uint16_t rcode;
    std::vector<std::string> names;
    bool ok;
    const char* msg;  // the last record's
  } cases[] = {
      {0, {}, true, "Rcode is valid"},
      {3, {}, false, "Rcode is not one of the valid rcodes"},
      {3, {"NOERROR", "NXDOMAIN"}, true, "Rcode is valid"},
      {4, {"NOTIMPL"}, true, "Rcode is valid"},
      {2, {"NOERROR", "NXDOMAIN"}, false, "Rcode is not one of the valid rcodes"},
      // Every name is checked before any comparison.
      {0, {"NOERROR", "BOGUS"}, false, "Invalid rcode"},
      {0, {"noerror"}, false, "Invalid rcode"},
  };
  for (const auto& c : cases) {
    RecordingLogger log;
    EXPECT_EQ(ValidRcode(c.rcode, c.names, log), c.ok) << c.rcode;
    // ASSERT ends the test here, so records[0] is not read from an empty vector.
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(RecordingLogger::Get(log.records[0], "msg"), c.msg);
    EXPECT_EQ(RecordingLogger::Get(log.records[0], "level"), c.ok ? "info" : "error");
  }
}

TEST(ValidRcodeTest, RecordFields) {
  RecordingLogger log;
  EXPECT_TRUE(ValidRcode(4, {"NOTIMPL"}, log));
  EXPECT_EQ(log.records[0],
            (testutil::Record{"level", "info", "msg", "Rcode is valid", "rcode", "4", "string_rcode", "NOTIMP"}));
  log.records.clear();
  EXPECT_FALSE(ValidRcode(3, {}, log));
  // The allowed names are logged as numbers, and the empty list shows up as its default, [0].
  EXPECT_EQ(log.records[0], (testutil::Record{"level", "error", "msg", "Rcode is not one of the valid rcodes", "rcode",
                                              "3", "string_rcode", "NXDOMAIN", "valid_rcodes", "[0]"}));
  log.records.clear();
  EXPECT_FALSE(ValidRcode(12, {"NOERROR", "NXDOMAIN"}, log));
  // 12 has no name in the response-code table. Get would give "<absent>" for a missing key, so the
  // empty text also proves that string_rcode is logged.
  EXPECT_EQ(RecordingLogger::Get(log.records[0], "string_rcode"), "");
  EXPECT_EQ(RecordingLogger::Get(log.records[0], "valid_rcodes"), "[0 3]");
  log.records.clear();
  EXPECT_FALSE(ValidRcode(0, {"NOERROR", "BOGUS"}, log));
  // For an unknown name the rcode field carries that name, not the reply's code 0.
  EXPECT_EQ(RecordingLogger::Get(log.records[0], "rcode"), "BOGUS");
  EXPECT_NE(RecordingLogger::Get(log.records[0], "known_rcode").find("NXDOMAIN:3"), std::string::npos);
}

// Owns the parsed records: the deep free releases them together with the list, so pointers taken
// from it are good only while this object lives.
struct RRList {
  explicit RRList(std::initializer_list<const char*> texts) : list(ldns_rr_list_new()) {
    for (const char* t : texts) {
      ldns_rr* rr = nullptr;
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, t, 0, nullptr, nullptr), LDNS_STATUS_OK) << t;
      ldns_rr_list_push_rr(list, rr);
    }
  }
  ~RRList() { ldns_rr_list_deep_free(list); }
  ldns_rr_list* list;
};

TEST(ValidRRsTest, RecordTextIsTheMasterFileForm) {
  RRList a({"www.example.test 300 IN A 192.0.2.10", "example.test. 300 IN MX 10 mail.example.test.",
            "example.test. 300 IN SOA ns.example.test. hostmaster.example.test. 2024061501 3600 600 86400 300"});
  EXPECT_EQ(RRText(ldns_rr_list_rr(a.list, 0)), "www.example.test.\t300\tIN\tA\t192.0.2.10");
  EXPECT_EQ(RRText(ldns_rr_list_rr(a.list, 1)), "example.test.\t300\tIN\tMX\t10 mail.example.test.");
  EXPECT_EQ(RRText(ldns_rr_list_rr(a.list, 2)),
            "example.test.\t300\tIN\tSOA\tns.example.test. hostmaster.example.test. 2024061501 3600 600 86400 300");
}

TEST(ValidRRsTest, Table) {
  RRList one({"www.example.test. 300 IN A 192.0.2.10"});
  RRList two({"multi.example.test. 300 IN A 192.0.2.1", "multi.example.test. 300 IN A 192.0.2.2"});
  RRList none({});
  struct Case {
    const char* name;
    ldns_rr_list* rrs;
    DNSRRValidator v;
    bool ok;
    const char* last_msg;  // "" for no record at all
  } cases[] = {
      {"no conditions, empty", none.list, {}, true, ""},
      {"no conditions", one.list, {}, true, "Validating RR"},
      {"tab-separated text matches", one.list, {{}, {"IN\tA\t192\\.0\\.2\\.10$"}}, true, "Validating RR"},
      {"fail if matches", one.list, {{"192\\.0\\.2\\.10"}, {}}, false, "At least one RR matched regexp"},
      {"second record misses", two.list, {{}, {"192\\.0\\.2\\.1$"}}, false, "At least one RR did not match regexp"},
      {"empty with not-matches",
       none.list,
       {{}, {"."}},
       false,
       "fail_if_not_matches_regexp specified but no RRs returned"},
      {"empty with matches only", none.list, {{"."}, {}}, true, ""},
      {"invalid pattern, empty section", none.list, {{"("}, {}}, true, ""},
      {"invalid pattern, one record", one.list, {{"("}, {}}, false, "Error matching regexp"},
      {"invalid not-pattern", one.list, {{}, {"[z-a]"}}, false, "Error matching regexp"},
      {"null list", nullptr, {{}, {"x"}}, false, "fail_if_not_matches_regexp specified but no RRs returned"},
  };
  for (const auto& c : cases) {
    RecordingLogger log;
    EXPECT_EQ(ValidRRs(c.rrs, c.v, log), c.ok) << c.name;
    // Records such as "Validating RR" can come before the outcome, so only the last message is
    // compared; an empty log counts as "".
    std::string last = log.records.empty() ? "" : RecordingLogger::Get(log.records.back(), "msg");
    EXPECT_EQ(last, c.last_msg) << c.name;
  }
}

TEST(ValidRRsTest, FailureRecordsNameThePatternAndRecord) {
  RRList one({"www.example.test. 300 IN A 192.0.2.10"});
  RecordingLogger log;
  // The pattern contains a tab, so it matches only if class and type are joined by one.
  EXPECT_FALSE(ValidRRs(one.list, {{"IN\tA"}, {}}, log));
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0], (testutil::Record{"level", "info", "msg", "Validating RR", "rr",
                                              "www.example.test.\t300\tIN\tA\t192.0.2.10"}));
  EXPECT_EQ(log.records[1], (testutil::Record{"level", "error", "msg", "At least one RR matched regexp", "regexp",
                                              "IN\tA", "rr", "www.example.test.\t300\tIN\tA\t192.0.2.10"}));
  log.records.clear();
  EXPECT_FALSE(ValidRRs(one.list, {{}, {"("}}, log));
  EXPECT_EQ(RecordingLogger::Get(log.records.back(), "regexp"), "(");
  EXPECT_NE(RecordingLogger::Get(log.records.back(), "err"), "");
}

}  // namespace
}  // namespace prober::dns::engine
