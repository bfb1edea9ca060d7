/*
 * Pins the exact display texts, both from to_string and through the fmt formatter that calls it.
 */
#include "core/linear/issue_source_error.h"

#include <gtest/gtest.h>

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(IssueSourceError, DisplayTexts) {
    EXPECT_EQ(IssueSourceError{IssueSourceError::RateLimited{}}.to_string(), "linear rate limit");
    // 1500.4 s: the fraction is dropped, not rounded.
    EXPECT_EQ(IssueSourceError{IssueSourceError::RateLimited{1500400ms}}.to_string(),
              "linear rate limit: окно ещё 1500 с");
    // A wait of zero is still a known wait, so the seconds stay in the text.
    EXPECT_EQ(fmt::format("{}", IssueSourceError{IssueSourceError::RateLimited{0ms}}),
              "linear rate limit: окно ещё 0 с");
    EXPECT_EQ(IssueSourceError{IssueSourceError::Message{"linear: not found: ABC-7"}}.to_string(),
              "linear: not found: ABC-7");
}

}  // namespace
}  // namespace kivo_core::scheduler
