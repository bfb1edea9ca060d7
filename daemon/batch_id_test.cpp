/*
 * Pins down which batch ids pass and the exact error text for the rest.
 */
#include "daemon/batch_id.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo_daemon {
namespace {

TEST(BatchId, AcceptsOnlyLowercaseDigitsAndHyphens) {
    for (std::string_view ok : {"2026-11-01-smoke", "a", "-", "0"}) {
        EXPECT_EQ(validate_batch_id(ok), std::string(ok));
    }
    for (std::string_view bad : {"", "Ab", "a_b", "a b", "тест", "a.b", "a/b", "a\n"}) {
        auto r = validate_batch_id(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), fmt::format("batch id {} — только непустой [a-z0-9-]", bad));
    }
    // Spelled out in full, since the loop above builds its expectation from the same format string
    // as the code.
    EXPECT_EQ(validate_batch_id("Ab").error(), "batch id Ab — только непустой [a-z0-9-]");
}

}  // namespace
}  // namespace kivo_daemon
