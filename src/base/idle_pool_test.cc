#include "base/idle_pool.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Counted {
  explicit Counted(int id, int* destroyed) : id(id), destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int id;
  int* destroyed;
};

// The pool keeps at most its bound and hands back the last one given; what
// does not fit is destroyed at once, and nothing is lost or kept twice.
TEST(IdlePoolTest, KeepsAtMostItsBoundAndHandsBackTheLastGiven) {
  int destroyed = 0;
  {
    IdlePool<Counted> pool(2);
    EXPECT_EQ(pool.Take(), nullptr);
    for (int id = 1; id <= 3; ++id) pool.Give(std::make_unique<Counted>(id, &destroyed));
    EXPECT_EQ(destroyed, 1);  // the third did not fit
    pool.Give(nullptr);       // nothing to keep
    auto a = pool.Take();
    auto b = pool.Take();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, 2);
    EXPECT_EQ(b->id, 1);
    EXPECT_EQ(pool.Take(), nullptr);
    pool.Give(std::move(a));
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 3);  // the one given back goes with the pool
}

}  // namespace
}  // namespace base
