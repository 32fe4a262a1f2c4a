/*
 * Exercises the repository against small fake runner programs installed in a temporary directory,
 * then checks version ordering and constraint matching by themselves. Each repository test fills
 * the directory, builds a Repository through Make and compares both the chosen versions and the
 * warnings caught by the capture sink. Files must be in place before the first Entries or Resolve
 * call, since a successful scan is kept.
 */
#include "vexarunner/version/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/logger.h"
#include "fake_vexa.h"
#include "fixture_common.h"

namespace vexarunner::version {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Versions(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.version.String());
  return out;
}

// Picks the message texts out of the JSON log lines. The 7 is the length of the "msg" key with its
// quotes, colon and the value's opening quote. The text runs to the last quote in the line, so
// this works only while the message is the line's last string.
std::vector<std::string> WarnMessages(const base::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.Lines()) {
    if (line.find("\"level\":\"warn\"") == std::string::npos) continue;
    auto at = line.find("\"msg\":\"");
    out.push_back(line.substr(at + 7, line.rfind('"') - at - 7));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so no files or log lines carry over. sink_ must
// be declared before logger_, which is constructed from it.
class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() : dir_("wm-vexa-repo."), sink_(std::make_shared<base::CaptureSink>()), logger_(sink_, "test") {}

  // A subdirectory, a non-executable file, an executable without "vexa" in
  // its name and two runner binaries.
  void Populate() {
    ::mkdir((dir_.Path() + "/subdir").c_str(), 0755);
    // The name contains "vexa", so only the missing execute bit can exclude this file.
    testfixtures::WriteFile(dir_.Path(), "vexa-notes.txt", "hello");
    // Its version is higher than the others, so a failing name filter would put it first in the
    // results.
    testfixtures::InstallFakeVexa(dir_.Path(), "other-tool", "9.9.9");
    testfixtures::InstallFakeVexa(dir_.Path(), "vexa-v1", "1.2.0");
    testfixtures::InstallFakeVexa(dir_.Path(), "vexa-v2", "2.1.3");
  }

  // A failed construction is recorded without stopping the test, and the caller then gets a null
  // pointer.
  std::shared_ptr<Repository> Make(const std::string& override = "") {
    auto r = Repository::New(dir_.Path(), override, logger_);
    EXPECT_TRUE(r.Ok()) << r.Error().Text();
    return r.Ok() ? *r : nullptr;
  }

  testfixtures::TempDir dir_;
  std::shared_ptr<base::CaptureSink> sink_;
  base::Logger logger_;
};

TEST_F(RepositoryTest, ScanOrdersBinariesHighestFirstAndWarnsAboutForeignFiles) {
  Populate();
  auto repo = Make();
  auto entries = repo->Entries();
  ASSERT_TRUE(entries.Ok()) << entries.Error().Text();
  EXPECT_THAT(Versions(*entries), ElementsAre("2.1.3", "1.2.0"));
  EXPECT_EQ((*entries)[0].path, dir_.Path() + "/vexa-v2");
  // The warnings follow the sorted file names: other-tool, subdir, vexa-notes.txt.
  EXPECT_THAT(WarnMessages(*sink_), ElementsAre("Foreign binary found inside vexa repository root",
                                                "Foreign directory found inside vexa repository root",
                                                "Found non-executable file inside vexa repository root"));
}

TEST_F(RepositoryTest, ResolvesConstraintsToTheHighestMatchingBinary) {
  Populate();
  auto repo = Make();
  // The installed versions are 1.2.0 and 2.1.3. A comma joins conditions that must all hold, so
  // ">=1.0, <2.0.0" leaves 1.2.0, while "||" needs one side to hold, so "1.x || 2.x" gives 2.1.3.
  // A partial version such as "v2" matches the whole 2.x range.
  struct Case {
    std::string constraint;
    std::string want;  // empty: unsatisfiable
  } cases[] = {
      {"*", "2.1.3"},          {"1.x", "1.2.0"},           {"^1.0.0", "1.2.0"},  {"~1.2", "1.2.0"},  {"<2", "1.2.0"},
      {">=1.2.0", "2.1.3"},    {"1.0 - 1.9", "1.2.0"},     {"3.x", ""},          {"^3.0.0", ""},     {">2.1.3", ""},
      {"1.x || 2.x", "2.1.3"}, {">=1.0, <2.0.0", "1.2.0"}, {"!=2.1.3", "1.2.0"}, {"2.1.3", "2.1.3"}, {"v2", "2.1.3"},
  };
  for (const auto& c : cases) {
    auto e = repo->Resolve(c.constraint);
    if (c.want.empty()) {
      ASSERT_FALSE(e.Ok()) << c.constraint;
      EXPECT_TRUE(base::Is(e.Error(), ErrUnsatisfiable())) << c.constraint;
      EXPECT_EQ(e.Error().Text(), "no compatible vexa version found");
    } else {
      ASSERT_TRUE(e.Ok()) << c.constraint << ": " << e.Error().Text();
      EXPECT_EQ(e->version.String(), c.want) << c.constraint;
    }
  }
}

TEST_F(RepositoryTest, MalformedConstraintHoldsTheSentinel) {
  Populate();
  auto repo = Make();
  // The empty text is malformed here and does not mean "any version"; "*" does that. A trailing
  // comma and a bare "||" fail because a condition is missing.
  for (std::string bad : {"", ">>1", "1.2.3.4", "banana", "1.x.3", ">=1.0,", "||"}) {
    auto e = repo->Resolve(bad);
    ASSERT_FALSE(e.Ok()) << bad;
    EXPECT_TRUE(base::Is(e.Error(), ErrInvalidConstraint())) << bad;
    EXPECT_THAT(e.Error().Text(), HasSubstr("invalid version constraint \"" + bad + "\": improper constraint"));
  }
}

TEST_F(RepositoryTest, BrokenBinaryIsSkippedWithAWarning) {
  // Three of the four binaries must be dropped, while the good one, which sorts between them by
  // name, stays usable.
  testfixtures::InstallFakeVexa(dir_.Path(), "vexa-broken", "broken");
  testfixtures::InstallFakeVexa(dir_.Path(), "vexa-garbage", "garbage");
  testfixtures::InstallFakeVexa(dir_.Path(), "vexa-good", "1.4.0");
  testfixtures::InstallFakeVexa(dir_.Path(), "vexa-invalid", "one.two");
  auto repo = Make();
  auto entries = repo->Entries();
  ASSERT_TRUE(entries.Ok()) << entries.Error().Text();
  EXPECT_THAT(Versions(*entries), ElementsAre("1.4.0"));
  EXPECT_THAT(WarnMessages(*sink_),
              ElementsAre("skipping vexa binary", "skipping vexa binary", "skipping vexa binary"));
  EXPECT_THAT(sink_->Text(), HasSubstr("fake vexa: cannot tell its version"));
  // The backslashes are part of the expected text, since quotes inside a message are escaped in
  // the JSON log line.
  EXPECT_THAT(sink_->Text(), HasSubstr(R"(version \"one.two\" returned by \")"));
}

TEST_F(RepositoryTest, SlowOnlyBinaryFailsTheScanAndTheNextCallScansAgain) {
  std::string slow = testfixtures::InstallFakeVexa(dir_.Path(), "vexa-slow", "slow");
  auto repo = Make();
  auto start = std::chrono::steady_clock::now();
  auto e = repo->Resolve("*");
  // The version query is limited to 1 s; the wider bound leaves room for ending the child and for
  // a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(e.Ok());
  // Searching backwards from position 0 makes this a prefix test, needed because the child's
  // stderr follows the error text.
  EXPECT_EQ(
      e.Error().Text().rfind(
          "scanning for binaries: finding version for \"" + slow + "\": running vexa: context deadline exceeded", 0),
      0u)
      << e.Error().Text();
  // Replaces the slow program under the same name. The failed scan stored no entries, so the same
  // Repository object finds the new one.
  testfixtures::InstallFakeVexa(dir_.Path(), "vexa-slow", "1.0.0");
  e = repo->Resolve("*");
  ASSERT_TRUE(e.Ok()) << e.Error().Text();
  EXPECT_EQ(e->version.String(), "1.0.0");
}

TEST_F(RepositoryTest, OverrideFoundThroughThePathIsUsedAlone) {
  Populate();
  testfixtures::TempDir bin("wm-vexa-bin.");
  // The name lacks "vexa" and the version is lower than those in the root, so getting 0.9.0 shows
  // that neither the name filter nor the root's binaries played a part.
  testfixtures::InstallFakeVexa(bin.Path(), "my-runner", "0.9.0");
  // Copied into a string because the setenv call below can invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.Path() + ":" + old_path).c_str(), 1);
  // PATH is searched during construction and the full path is kept, so the variable can be
  // restored before the scan.
  auto repo = Make("my-runner");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(repo->OverridePath(), bin.Path() + "/my-runner");
  auto entries = repo->Entries();
  ASSERT_TRUE(entries.Ok()) << entries.Error().Text();
  EXPECT_THAT(Versions(*entries), ElementsAre("0.9.0"));
  // A single warning also shows that the root was not listed, as its foreign files would have
  // added three more.
  EXPECT_THAT(WarnMessages(*sink_), ElementsAre("Overriding vexa binary autoselection"));
}

TEST_F(RepositoryTest, ConstructionErrors) {
  std::string exe = testfixtures::InstallFakeVexa(dir_.Path(), "vexa", "1.0.0");
  std::string plain = testfixtures::WriteFile(dir_.Path(), "vexa-plain", "x");
  ::chmod(plain.c_str(), 0655);  // group and others may execute, the owner may not
  // Most rows isolate one check. The second pairs a missing root with a valid override, which
  // shows that the root is examined first and that the override does not excuse it.
  struct Case {
    std::string root, override, want;
  } cases[] = {
      {"", "", "either root or override should be provided"},
      {"/nonexistent-root", exe, "could not stat repository root: stat /nonexistent-root: No such file or directory"},
      {exe, "", "repository root is not a directory"},
      {"", dir_.Path(), "repository override should be a single executable file"},
      {"", plain, "repository override should be a single executable file"},
      {"", "no-such-runner-anywhere",
       "resolving \"no-such-runner-anywhere\" using PATH: exec: \"no-such-runner-anywhere\": executable file not "
       "found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = Repository::New(c.root, c.override);
    ASSERT_FALSE(r.Ok()) << c.want;
    EXPECT_EQ(r.Error().Text(), c.want);
  }
  // Both set: the root is checked although only the override is used.
  EXPECT_TRUE(Repository::New(dir_.Path(), exe).Ok());
}

TEST(Semver, OrdersByPrecedence) {
  // Listed in ascending order, so comparing neighbours is enough. Numeric parts compare as
  // numbers, which puts beta.2 before beta.11 and 1.0.1 before 1.10.0; a numeric identifier ranks
  // below a textual one, and a pre-release below its release.
  std::vector<std::string> ordered = {"0.9.0",        "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
                                      "1.0.1",        "1.10.0",        "2.0.0"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = Semver::Parse(ordered[i]), b = Semver::Parse(ordered[i + 1]);
    ASSERT_TRUE(a.Ok() && b.Ok()) << ordered[i];
    EXPECT_LT(a->Compare(*b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b->Compare(*a), 0);
  }
  // A leading "v" and the build suffix have no effect on precedence.
  EXPECT_EQ(Semver::Parse("v1.2.3+build.5")->Compare(*Semver::Parse("1.2.3")), 0);
  // The last text has twenty digits and exceeds the largest 64-bit value, so it must be refused
  // and not wrap around.
  for (std::string bad : {"", "1.2.3.4", "1..2", "a.b.c", "1.2.3-", "1.2.3-a..b", "99999999999999999999"})
    EXPECT_FALSE(Semver::Parse(bad).Ok()) << bad;
}

TEST(Constraint, PrereleasesMatchOnlyConstraintsThatNameOne) {
  auto any = Constraint::Parse("*");
  auto pre = Constraint::Parse(">=2.0.0-rc.1");
  ASSERT_TRUE(any.Ok() && pre.Ok());
  // "*" skips pre-releases, so a release candidate installed beside stable binaries is not chosen
  // by default.
  EXPECT_FALSE(any->Check(*Semver::Parse("2.0.0-rc.2")));
  EXPECT_TRUE(pre->Check(*Semver::Parse("2.0.0-rc.2")));
  EXPECT_TRUE(pre->Check(*Semver::Parse("2.0.0")));
  EXPECT_FALSE(pre->Check(*Semver::Parse("2.0.0-alpha")));
  // With major version 0 the caret holds the minor version fixed: ^0.2.3 accepts 0.2.9 but stops
  // before 0.3.0.
  auto caret0 = Constraint::Parse("^0.2.3");
  EXPECT_TRUE(caret0->Check(*Semver::Parse("0.2.9")));
  EXPECT_FALSE(caret0->Check(*Semver::Parse("0.3.0")));
}

}  // namespace
}  // namespace vexarunner::version
