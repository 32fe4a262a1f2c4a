/*
 * Checks that the engine's record and name texts equal what ldns itself writes. Records are parsed
 * from master-file text and names are built from raw wire bytes; each then goes through both
 * writers and the two strings are compared. As ldns is the reference, only one question text is
 * spelled out by hand.
 */
#include "prober/dns/engine/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace prober::dns::engine {
namespace {

// The library's own text, without its final newline: what RRText must equal.
std::string Library(const ldns_rr* rr) {
  // ldns allocates this string and leaves it to the caller, hence the free once it is copied.
  char* c = ldns_rr2str(rr);
  std::string s(c);
  free(c);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct RRFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using RRPtr = std::unique_ptr<ldns_rr, RRFree>;

// A failed parse is reported here without ending the test and leaves rr null, so the loops skip an
// empty pointer before RRText would read through it.
RRPtr Parse(const char* text, bool question = false) {
  ldns_rr* rr = nullptr;
  ldns_status st = question ? ldns_rr_new_question_frm_str(&rr, text, nullptr, nullptr)
                            : ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr);
  EXPECT_EQ(st, LDNS_STATUS_OK) << text;
  return RRPtr(rr);
}

TEST(TextTest, RecordsReadAsTheLibraryWritesThem) {
  // The TTL 2147483648 is 2^31, one above the signed 32-bit maximum. CLASS300 has no entry in the
  // ldns class table, so RRText falls back to the library's text there even though A is a plain
  // type.
  const char* records[] = {
      "www.example.test. 300 IN A 192.0.2.10",
      "www.example.test. 0 IN AAAA 2001:db8::10",
      "www.example.test. 300 IN AAAA ::ffff:192.0.2.1",
      "example.test. 86400 IN NS ns.example.test.",
      "alias.example.test. 60 IN CNAME www.example.test.",
      "10.2.0.192.in-addr.arpa. 300 IN PTR www.example.test.",
      "example.test. 300 IN MX 10 mail.example.test.",
      "example.test. 300 IN SOA ns.example.test. hostmaster.example.test. 2024061501 3600 600 86400 300",
      "txt.example.test. 300 IN TXT \"hello world\" \"second \\\"quoted\\\" string\"",
      "txt.example.test. 300 IN TXT \"\\000\\255 bytes\"",
      "_sip._tcp.example.test. 300 IN SRV 10 60 5060 sip.example.test.",
      "odd\\.label\\;with\\(parens\\)\\\\.example.test. 300 IN A 192.0.2.1",
      "\\000\\032\\127\\128\\255\"$@.example.test. 300 IN MX 0 \\009tab.example.test.",
      ". 300 IN NS a.root-servers.test.",
      "www.example.test. 2147483648 IN A 192.0.2.10",
      "www.example.test. 300 CH A 192.0.2.10",
      "www.example.test. 300 CLASS300 A 192.0.2.10",
      // Left to the library whole.
      "example.test. 300 IN DNSKEY 257 3 8 "
      "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=",
      "example.test. 300 IN CAA 0 issue \"ca.example.net\"",
      "example.test. 300 IN TYPE65280 \\# 3 010203",
  };
  for (const char* text : records) {
    auto rr = Parse(text);
    if (!rr) continue;
    EXPECT_EQ(RRText(rr.get()), Library(rr.get())) << text;
  }
}

TEST(TextTest, QuestionsHaveNoTTL) {
  // ANY is not a plain type, so its question takes the library path; the other three are assembled
  // by RRText, which stops after the type because there are no data fields.
  for (const char* text : {"www.example.test. IN A", "example.test. IN SOA", "\\.dot.test. IN ANY", ". IN NS"}) {
    auto rr = Parse(text, true);
    if (!rr) continue;
    EXPECT_EQ(RRText(rr.get()), Library(rr.get())) << text;
  }
  auto q = Parse("www.example.test. IN A", true);
  EXPECT_EQ(RRText(q.get()), "www.example.test.\tIN\tA");
}

// Every byte value in a label, as a name read off the wire.
TEST(TextTest, NamesEscapeEveryByteAsTheLibraryDoes) {
  // A label holds at most 63 bytes, so the 256 values are spread over five names starting at 0,
  // 63, 126, 189 and 252; the last has just 4 bytes, 252 to 255.
  for (int base = 0; base < 256; base += 63) {
    std::vector<uint8_t> wire;
    int n = std::min(63, 256 - base);
    wire.push_back(static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i) wire.push_back(static_cast<uint8_t>(base + i));
    wire.insert(wire.end(), {4, 't', 'e', 's', 't', 0});
    ldns_rdf* name = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
    std::string mine;
    AppendNameText(name, &mine);
    char* lib = ldns_rdf2str(name);
    EXPECT_EQ(mine, lib) << base;
    free(lib);
    ldns_rdf_deep_free(name);
  }
}

}  // namespace
}  // namespace prober::dns::engine
