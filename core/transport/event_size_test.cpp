/*
 * Checks the estimate against bounds rather than exact sums, because container sizes differ
 * between standard libraries. The cases cover one long text, many tiny values, plain-text and exit
 * events, and extreme nesting.
 */
#include "core/transport/event_size.h"

#include <gtest/gtest.h>

#include <string>

#include "core/transport/stream_json.h"

namespace kivo_core::transport {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(HeldBytes, CountsTheTextsAndTheValuesALineBecame) {
    const std::string long_text(kMiB, 'a');
    const auto assistant = stream_json::parse_line(
        json{{"type", "assistant"},
             {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", long_text}}}}}}}
            .dump());
    ASSERT_TRUE(assistant);
    EXPECT_GE(held_bytes(*assistant), kMiB);
    // The upper bound would catch the text being counted twice.
    EXPECT_LT(held_bytes(*assistant), kMiB + 4096) << "little beside the text itself";

    // Small values cost far more in memory than on the line: a value is never under 16 bytes.
    std::string zeros = "[0";
    // Gives 100,000 zeros in a line of 200,001 bytes, which take at least 1,600,000 bytes as
    // values.
    for (int i = 1; i < 100'000; ++i) zeros += ",0";
    zeros += "]";
    const auto raw = stream_json::parse_line(zeros);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(std::holds_alternative<StreamEvent::Raw>(raw->value));
    EXPECT_GE(held_bytes(*raw), 100'000 * sizeof(json));

    const StreamEvent err{StreamEvent::Stderr{std::string(5000, 'e')}};
    EXPECT_GE(held_bytes(err), 5000u);
    EXPECT_GT(held_bytes(StreamEvent{StreamEvent::Exit{0}}), 0u);
}

TEST(HeldBytes, WalksAValueNestedDeeperThanAStackWould) {
    constexpr int kDepth = 200'000;
    json nested = json::array();
    for (int i = 0; i < kDepth; ++i) {
        json outer = json::array();
        // Moved, not copied: copying the growing tree on each round would make the work quadratic.
        outer.push_back(std::move(nested));
        nested = std::move(outer);
    }
    EXPECT_GE(held_bytes(StreamEvent{StreamEvent::Raw{std::move(nested)}}),
              std::uint64_t{kDepth} * sizeof(json));
}

}  // namespace
}  // namespace kivo_core::transport
