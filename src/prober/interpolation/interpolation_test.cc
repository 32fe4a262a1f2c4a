/*
 * Checks secret substitution against an in-memory provider, and the variable and escaping
 * functions directly on strings. The provider notes each request, so tests can assert which
 * secrets were fetched, in what order, and that none were when the input is rejected or holds no
 * complete reference.
 */
#include "prober/interpolation/interpolation.h"

#include <gtest/gtest.h>

#include <map>

namespace prober::interpolation {
namespace {

// Records a call before looking the name up, so failed fetches are listed too.
struct StubProvider : SecretProvider {
  std::map<std::string, std::string> values;
  std::vector<std::string> calls;
  GlobalID last_tenant = 0;
  base::Result<std::string> GetSecretValue(const base::ContextPtr&, GlobalID tenant, const std::string& name) override {
    calls.push_back(name);
    last_tenant = tenant;
    auto it = values.find(name);
    if (it == values.end()) return base::New("secret not found");
    return it->second;
  }
};

class ResolveTest : public ::testing::Test {
 protected:
  StubProvider provider_;
  // Must stay declared after provider_, whose address it takes: members are built in order of
  // declaration and destroyed in reverse.
  Resolver resolver_{&provider_, -5003, base::Logger::Discard()};
  base::Result<std::string> Resolve(const std::string& v) { return resolver_.Resolve(base::Background(), v); }
};

TEST_F(ResolveTest, WholeValueIsTheSecretByteForByte) {
  // The explicit length of 10 is needed because the value holds a NUL byte, at which a plain
  // literal would stop. The brace and ${x} show that a fetched value is not parsed again.
  provider_.values["db-password"] = std::string("p@ss}\0${x}", 10);
  auto r = Resolve("${secrets.db-password}");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, provider_.values["db-password"]);
  EXPECT_EQ(provider_.last_tenant, -5003);
}

TEST_F(ResolveTest, EmbeddedAndRepeatedReferences) {
  provider_.values["tok"] = "xyz";
  provider_.values["a"] = "A";
  EXPECT_EQ(*Resolve("Bearer ${secrets.tok}"), "Bearer xyz");
  // Drops the "tok" request of the line before, so that the next check sees only its own two.
  provider_.calls.clear();
  EXPECT_EQ(*Resolve("${secrets.a}${secrets.a}"), "AA");
  // Two fetches for the same name: values are not cached between references.
  EXPECT_EQ(provider_.calls, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(*Resolve("x ${secrets.a} y ${secrets.tok} z"), "x A y xyz z");
}

TEST_F(ResolveTest, UnchangedWithoutCompleteReference) {
  EXPECT_EQ(*Resolve("plain text"), "plain text");
  EXPECT_EQ(*Resolve("${secrets.abc"), "${secrets.abc");
  EXPECT_EQ(*Resolve("${other}"), "${other}");
  EXPECT_TRUE(provider_.calls.empty());
}

TEST_F(ResolveTest, InvalidNamesFailBeforeAnyFetch) {
  provider_.values["good"] = "g";
  // The last two rows put a valid name before the bad one, which would show up as a call if names
  // were checked one at a time. 254 letters is one over the limit; 253 is accepted below.
  struct Case {
    std::string value, name;
  } cases[] = {{"${secrets.Upper}", "Upper"},
               {"${secrets.}", ""},
               {"${secrets.good} ${secrets.-bad}", "-bad"},
               {"${secrets.good}${secrets." + std::string(254, 'a') + "}", std::string(254, 'a')}};
  for (const auto& c : cases) {
    auto r = Resolve(c.value);
    ASSERT_FALSE(r.Ok()) << c.value;
    EXPECT_EQ(r.Error().Text(),
              "invalid secret name '" + c.name + "': must follow Kubernetes DNS subdomain naming convention");
  }
  EXPECT_TRUE(provider_.calls.empty());
  std::string longest(253, 'a');
  provider_.values[longest] = "ok";
  EXPECT_EQ(*Resolve("${secrets." + longest + "}"), "ok");
}

TEST_F(ResolveTest, FetchFailureIsWrapped) {
  // The leading x makes this take the splicing path, not the one for a value that is a single
  // reference.
  auto r = Resolve("x${secrets.missing}");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "failed to get secret 'missing' from PXV: secret not found");
}

TEST(SecretNames, Rule) {
  EXPECT_TRUE(IsValidSecretName("a"));
  EXPECT_TRUE(IsValidSecretName("a.b-c9"));
  EXPECT_FALSE(IsValidSecretName("a."));
  EXPECT_FALSE(IsValidSecretName("a_b"));
  EXPECT_TRUE(HasSecretRef("x${secrets.y"));
  EXPECT_FALSE(HasSecretRef("${secret.y}"));
}

TEST(Variables, FindAndExpand) {
  // ${secrets.x} is passed over because of its dot.
  EXPECT_EQ(FindVariableRefs("${a} ${a} ${secrets.x} ${_b9}"), (std::vector<std::string>{"${a}", "${a}", "${_b9}"}));
  EXPECT_EQ(ExpandVariablesToJS(""), "''");
  EXPECT_EQ(ExpandVariablesToJS("hello ${name}!"), "'hello '+vars['name']+'!'");
  EXPECT_EQ(ExpandVariablesToJS("${a}${b}"), "vars['a']+vars['b']");
  EXPECT_EQ(ExpandVariablesToJS("plain"), "'plain'");
  EXPECT_EQ(ExpandVariablesToJS("it's"), "'it\\'s'");
  EXPECT_EQ(ExpandVariablesToJS("<a href=\"x\">&`\\\n"),
            "'\\u003Ca href\\u003D\\\"x\\\"\\u003E\\u0026\\u0060\\\\\\u000A'");
  // The accented letter prints and keeps its two bytes; the line separator U+2028 does not and is
  // escaped.
  EXPECT_EQ(ExpandVariablesToJS("caf\xC3\xA9\xE2\x80\xA8"), "'caf\xC3\xA9\\u2028'");
}

}  // namespace
}  // namespace prober::interpolation
