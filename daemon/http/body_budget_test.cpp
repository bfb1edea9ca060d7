#include "daemon/http/body_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace kivo_daemon::http {
namespace {

TEST(BodyBudget, LeasesShareTheCapacityAndReturnItWhenTheyEnd) {
    BodyBudget budget(100);
    {
        auto a = budget.lease();
        EXPECT_TRUE(a.grow(60));
        auto b = budget.lease();
        EXPECT_FALSE(b.grow(41));  // over: nothing taken
        EXPECT_EQ(b.bytes(), 0u);
        EXPECT_TRUE(b.grow(40));
        EXPECT_FALSE(b.grow(1));
        EXPECT_EQ(budget.in_use(), 100u);
        // A moved lease is returned once, by its new owner.
        auto c = std::move(a);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(c.bytes(), 60u);
        a.end();
        EXPECT_EQ(budget.in_use(), 100u);
        c.end();
        EXPECT_EQ(budget.in_use(), 40u);
        EXPECT_TRUE(b.grow(60));
    }
    EXPECT_EQ(budget.in_use(), 0u);
    // One body larger than the whole budget never fits, and does not wrap the count.
    auto huge = budget.lease();
    EXPECT_FALSE(huge.grow(UINT64_MAX));
    EXPECT_FALSE(huge.grow(101));
    EXPECT_TRUE(huge.grow(100));
}

}  // namespace
}  // namespace kivo_daemon::http
