/*
 * Exercises error chains built from the library's own nodes and two local node kinds, then the
 * value-or-error type. The tests build chains with Wrap, WrapText, WrapBoth and Join, then compare
 * the composed text and search the same chain with Is and As. Is goes by node identity and As by
 * dynamic type, so text and reachability are checked separately.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

class CodeError : public ErrorNode {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

// Unwrap may return the address of an empty cause here; the default Causes drops it, so searches
// still end.
class WrappingCodeError : public ErrorNode {
 public:
  explicit WrappingCodeError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "typed: " + cause_.Text(); }
  const Error* Unwrap() const override { return &cause_; }

 private:
  Error cause_;
};

TEST(ErrorTest, EmptyMeansOk) {
  Error ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  Error bad = New("x");
  EXPECT_FALSE(bad.Ok());
  EXPECT_TRUE(bad);
}

TEST(ErrorTest, IsFindsSentinelByIdentityThroughChain) {
  Error sentinel = New("not found");
  Error same_text = New("not found");
  // WrapText's text replaces what lies below it, so "cache" is missing from the full text while
  // the sentinel under it stays reachable.
  Error chain = Wrap("loading tenant", WrapText("lookup failed (not found)", Wrap("cache", sentinel)));
  EXPECT_EQ(chain.Text(), "loading tenant: lookup failed (not found)");
  EXPECT_TRUE(Is(chain, sentinel));
  EXPECT_FALSE(Is(chain, same_text));  // same text is not the same error
  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(chain, Error()));
  Error copy = sentinel;  // copies share identity
  EXPECT_TRUE(Is(Wrap("x", copy), sentinel));
}

TEST(ErrorTest, AsFindsKindThroughChainIncludingTypedWrappers) {
  Error typed = Make<CodeError>(7);
  Error chain = Wrap("outer", Make<WrappingCodeError>(Wrap("inner", typed)));
  EXPECT_EQ(chain.Text(), "outer: typed: inner: code 7");
  const CodeError* c = As<CodeError>(chain);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_NE(As<WrappingCodeError>(chain), nullptr);
  EXPECT_TRUE(Is(chain, typed));
  EXPECT_EQ(As<CodeError>(Wrap("x", New("y"))), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(ErrorTest, JoinedCausesAreAllReachable) {
  Error a = New("a");
  Error b = New("b");
  Error typed = Make<CodeError>(3);
  // The inner Join gives "b\ncode 3", the outer one drops the empty error and puts "first: a" in
  // front, and Wrap prefixes only the first line.
  Error joined = Wrap("outer", Join({Wrap("first", a), Error(), Join({b, typed})}));
  EXPECT_EQ(joined.Text(), "outer: first: a\nb\ncode 3");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Is(joined, typed));
  EXPECT_FALSE(Is(joined, New("a")));
  ASSERT_NE(As<CodeError>(joined), nullptr);
  EXPECT_EQ(As<CodeError>(joined)->code, 3);

  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({Error(), a}).Node(), a.Node());  // one error stays itself

  Error both = WrapBoth(a, b);
  EXPECT_EQ(both.Text(), "a: b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

TEST(ErrorTest, WrapOfEmptyCauseKeepsText) {
  // Wrap creates a node even around no error, so callers must test the cause before wrapping.
  Error e = Wrap("context", Error());
  EXPECT_EQ(e.Text(), "context: ");
  EXPECT_FALSE(e.Ok());
}

TEST(ResultTest, ValueOrError) {
  Result<std::string> v = std::string("x");
  ASSERT_TRUE(v.Ok());
  EXPECT_EQ(*v, "x");
  EXPECT_EQ(v->size(), 1u);
  EXPECT_TRUE(v.Error().Ok());
  Result<std::string> e = New("bad");
  EXPECT_FALSE(e.Ok());
  EXPECT_EQ(e.Error().Text(), "bad");
  // Moving v selects the rvalue overload of Value, which moves the string out.
  std::string moved = std::move(v).Value();
  EXPECT_EQ(moved, "x");
}

}  // namespace
}  // namespace base
