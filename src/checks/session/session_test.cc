/*
 * Pins down what both sessions rely on: the probe record, the reading of the registration reply,
 * and Classify with its two log styles. The fixture gives each test a logger that writes into a
 * capture sink, so log lines are compared as whole JSON texts. The main test is a table in which
 * every error is classified twice, once per style, with the sink cleared before each call. The
 * last test checks the source position in the log line.
 */
#include "checks/session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pb/watchmere/api_client.h"
#include "version/version.h"

namespace checks::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The cause is what marks a cancel as our own: with base::Canceled() as cause a CANCELLED reads as
// kCancelled, and without one it can read as the peer's.
base::Error Rpc(grpc::StatusCode code, std::string message, base::Error cause = {}) {
  return base::Make<watchmere::RpcError>(code, std::move(message), std::move(cause));
}

class SessionTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return sink_->Lines(); }

  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  // Without timestamps a line is the same in each run and can be compared in full.
  base::Logger logger_{sink_, "", {.timestamp = false}};
};

TEST_F(SessionTest, ProbeInfoCarriesTheBuildAndEachCapabilityInItsOwnField) {
  // Just one flag is true in each round, so two swapped setters would fail the test; with equal
  // flags they would pass unnoticed.
  for (auto [secrets, cluster] : {std::pair{true, false}, std::pair{false, true}}) {
    const watchmere::ProbeInfo info = NewProbeInfo(secrets, cluster);
    EXPECT_EQ(info.version(), version::Short());
    EXPECT_EQ(info.commit(), version::Commit());
    EXPECT_EQ(info.buildstamp(), version::Buildstamp());
    EXPECT_EQ(info.supportsprotocolsecrets(), secrets);
    EXPECT_EQ(info.isclusterenabled(), cluster);
  }
}

TEST_F(SessionTest, ReplyStatusOkRegistersAndAnythingElseEndsTheSession) {
  const base::Error refused = base::New("refused");
  watchmere::RegisterProbeResult reply;
  // An untouched reply reads as status OK, so no error comes back although a refusal was passed
  // in.
  EXPECT_FALSE(ReplyError(reply, "registering", refused));

  reply.mutable_status()->set_code(watchmere::NOT_AUTHORIZED);
  reply.mutable_status()->set_message("who are you");
  // Matches by identity and not by text: the caller's own error must come back, so that each
  // session keeps its own error kind.
  EXPECT_TRUE(base::Is(ReplyError(reply, "registering", refused), refused));

  reply.mutable_status()->set_code(watchmere::INTERNAL_ERROR);
  reply.mutable_status()->set_message("later");
  base::Error err = ReplyError(reply, "registering", refused);
  EXPECT_EQ(err.Text(), "registering, response: later");
  // Other codes must not look like a refusal, or a passing trouble in the API would be taken for a
  // lack of authorization.
  EXPECT_FALSE(base::Is(err, refused));
}

// The rules in their order, and what each log style writes for them.
TEST_F(SessionTest, ClassifiesFailedCallsAndLogsThemInEitherStyle) {
  const base::Error plain = base::New("no route");
  // One row: failure and message must be the same under both log styles, while the expected line
  // depends on the style.
  struct Case {
    base::Error err;
    Failure failure;
    std::string message;
    std::string every_line;    // kEveryFailure
    std::string refusal_line;  // kRefusalsOnly; empty when nothing is logged
  };
  // The start of the "error" field shared by the rows with a bare RpcError; the wrapped row and
  // the plain row spell theirs out in full.
  const std::string ec = R"("error":"rpc error: code = )";
  // Two rows share the text "transport is closing": with CANCELLED it gives kCancelled, with
  // UNAVAILABLE kTransportClosing, which fixes the order cancel, text, code. The PERMISSION_DENIED
  // row is wrapped in "sending ping", yet its message is the bare "no"; the prefix shows just in
  // the logged "error".
  const std::vector<Case> cases = {
      // The API's side cut the call off: grpc++'s own CANCELLED text, no cause.
      {Rpc(grpc::StatusCode::CANCELLED, "CANCELLED"), Failure::kCancelledByPeer, "CANCELLED",
       R"({"level":"error",)" + ec +
           R"(Canceled desc = CANCELLED","action":"act","code":"Canceled","msg":"CANCELLED"})",
       ""},
      // Our own context ended the call.
      {Rpc(grpc::StatusCode::CANCELLED, "CANCELLED", base::Canceled()), Failure::kCancelled, "CANCELLED",
       R"({"level":"error",)" + ec +
           R"(Canceled desc = CANCELLED","action":"act","code":"Canceled","msg":"CANCELLED"})",
       ""},
      // The cancel rules come before the text rule.
      {Rpc(grpc::StatusCode::CANCELLED, "transport is closing"), Failure::kCancelled, "transport is closing",
       R"({"level":"error",)" + ec +
           R"(Canceled desc = transport is closing","action":"act","code":"Canceled","msg":"transport is closing"})",
       ""},
      // The text rule comes before the code rules.
      {Rpc(grpc::StatusCode::UNAVAILABLE, "transport is closing"), Failure::kTransportClosing, "transport is closing",
       R"({"level":"error",)" + ec +
           R"(Unavailable desc = transport is closing","action":"act","code":"Unavailable","msg":"transport is closing"})",
       ""},
      {Rpc(grpc::StatusCode::UNAVAILABLE, "down"), Failure::kUnavailable, "down",
       R"({"level":"error",)" + ec + R"(Unavailable desc = down","action":"act","code":"Unavailable","msg":"down"})",
       ""},
      // A status is found anywhere along the chain.
      {base::Wrap("sending ping", Rpc(grpc::StatusCode::PERMISSION_DENIED, "no")), Failure::kNotAuthorized, "no",
       R"({"level":"error","error":"sending ping: rpc error: code = PermissionDenied desc = no","action":"act","code":"PermissionDenied","msg":"no"})",
       R"({"level":"error","error":"sending ping: rpc error: code = PermissionDenied desc = no","ok":true,"action":"act","code":"PermissionDenied","msg":"no"})"},
      {Rpc(grpc::StatusCode::UNIMPLEMENTED, "old"), Failure::kNotSupported, "old",
       R"({"level":"error",)" + ec + R"(Unimplemented desc = old","action":"act","code":"Unimplemented","msg":"old"})",
       R"({"level":"error",)" + ec +
           R"(Unimplemented desc = old","ok":true,"action":"act","code":"Unimplemented","msg":"old"})"},
      {Rpc(grpc::StatusCode::OK, "fine"), Failure::kNone, "fine",
       R"({"level":"error",)" + ec + R"(OK desc = fine","action":"act","code":"OK","msg":"fine"})",
       R"({"level":"error",)" + ec + R"(OK desc = fine","ok":true,"action":"act","code":"OK","msg":"fine"})"},
      {Rpc(grpc::StatusCode::INTERNAL, "bad"), Failure::kOther, "bad",
       R"({"level":"error",)" + ec + R"(Internal desc = bad","action":"act","code":"Internal","msg":"bad"})",
       R"({"level":"error",)" + ec + R"(Internal desc = bad","ok":true,"action":"act","code":"Internal","msg":"bad"})"},
      {plain, Failure::kNoStatus, "no route",
       R"({"level":"error","error":"no route","action":"act","code":"Unknown","msg":"no route"})",
       R"({"level":"error","error":"no route","ok":false,"action":"act","msg":"unknown error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    // A line left from the row before would break the match on exactly one line.
    sink_->Clear();
    Classified got = Classify("act", c.err, logger_, LogStyle::kEveryFailure);
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(got.message, c.message);
    EXPECT_THAT(Lines(), ElementsAre(c.every_line));

    sink_->Clear();
    got = Classify("act", c.err, logger_, LogStyle::kRefusalsOnly);
    EXPECT_EQ(got.failure, c.failure);
    if (c.refusal_line.empty()) {
      // Silence is part of the expected result: an end of the transport must leave no line at all.
      EXPECT_THAT(Lines(), IsEmpty());
    } else {
      EXPECT_THAT(Lines(), ElementsAre(c.refusal_line));
    }
  }
}

TEST_F(SessionTest, LogLinesNameTheCallersPosition) {
  base::Logger logger = logger_.WithCaller();
  (void)Classify("act", Rpc(grpc::StatusCode::INTERNAL, "bad"), logger, LogStyle::kRefusalsOnly);
  // The default argument for the position is evaluated where Classify is called, so the line names
  // this test file. Were the position taken inside Classify, it would name session.cc.
  EXPECT_THAT(sink_->Text(), HasSubstr("checks/session/session_test.cc:"));
}

}  // namespace
}  // namespace checks::session
