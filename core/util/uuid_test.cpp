/*
 * Draws 200 identifiers, checks the length, alphabet and fixed digits of each, then that all
 * differ.
 */
#include "core/util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kivo_core::util {
namespace {

TEST(UuidTest, SimpleFormCarriesVersionFourAndTheVariantAndDiffersEveryTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4_simple();
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;
        // Digit 16 is the high half of byte 8, whose top bits 10 leave 8 to b.
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kivo_core::util
