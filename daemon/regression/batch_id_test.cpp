/*
 * Runs good and bad ids through both checks and compares the error text in full.
 */
#include "daemon/regression/batch_id.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo_daemon {
namespace {

TEST(BatchId, AcceptsOnlyLowercaseDigitsAndHyphens) {
    for (std::string_view ok : {"2026-11-01-smoke", "smoke-3", "a", "0-0", "-", "0"}) {
        EXPECT_TRUE(is_valid_batch_id(ok)) << ok;
        EXPECT_EQ(validate_batch_id(ok), std::string(ok));
    }
    // Covers the empty id, path parts, a trailing newline, two-byte UTF-8 and a lone 0xFF byte.
    // The error repeats the id raw, without the quoting parse_batch_confirmation uses.
    for (std::string_view bad :
         {"", "Smoke", "smoke_3", "a b", "тест", "a.b", "a/b", "..", "a\n", "a\xC3\xA9", "\xFF"}) {
        EXPECT_FALSE(is_valid_batch_id(bad)) << bad;
        auto r = validate_batch_id(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), fmt::format("batch id {} — только непустой [a-z0-9-]", bad));
    }
    EXPECT_EQ(validate_batch_id("Ab").error(), "batch id Ab — только непустой [a-z0-9-]");
}

}  // namespace
}  // namespace kivo_daemon
