#include "core/orchestrator/stream_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/util/json_write.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {
namespace {

TEST(StreamBudget, TheSettingIsMebibytesWithSixtyFourByDefaultAndZeroForNone) {
    struct Case {
        std::optional<std::string> raw;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {std::nullopt, kDefaultStreamBudgetBytes},
        {"8", uint64_t{8} << 20},
        {" +2 ", uint64_t{2} << 20},
        {"0", std::nullopt},
        {"-1", kDefaultStreamBudgetBytes},
        {"lots", kDefaultStreamBudgetBytes},
        {"", kDefaultStreamBudgetBytes},
        {"18446744073709551615", UINT64_MAX},  // saturates instead of wrapping to a small budget
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_stream_budget(c.raw), c.want) << c.raw.value_or("(unset)");
    }
    EXPECT_EQ(kDefaultStreamBudgetBytes, uint64_t{64} << 20);
}

TEST(StreamBudget, PastTheBudgetLargeRowsKeepTheirHeadAndSayHowMuchWasCut) {
    const uint64_t budget = 10'000;
    StreamBudgetUse use;
    auto row_of = [](const std::string& text) {
        const nlohmann::json event{{"kind", "raw"}, {"raw", text}};
        return std::pair{event, util::json::dump_compact(event)};
    };

    // Within the budget every row is stored as it is, however large.
    auto [first, first_text] = row_of(std::string(6'000, 'a'));
    EXPECT_EQ(budgeted_row(first, first_text, use, budget), first_text);
    EXPECT_FALSE(use.exceeded);

    // The row that would cross the budget is cut: its kind stays, the head is the text's own.
    auto [second, second_text] = row_of(std::string(6'000, 'b'));
    const std::string cut = budgeted_row(second, second_text, use, budget);
    EXPECT_TRUE(use.exceeded);
    const auto parsed = nlohmann::json::parse(cut);
    EXPECT_EQ(parsed["kind"], "raw");
    const std::string head = parsed["truncated"]["head"];
    EXPECT_EQ(head.size(), kCutRowKeepBytes);
    EXPECT_TRUE(second_text.starts_with(head));
    EXPECT_EQ(parsed["truncated"]["cut_bytes"], second_text.size() - head.size());
    EXPECT_EQ(use.stored_bytes, first_text.size() + cut.size());

    // Small rows past the budget are kept whole: a final answer still reads as one.
    const nlohmann::json result{{"kind", "result"}, {"raw", {{"result", "готово"}}}};
    const std::string result_text = util::json::dump_compact(result);
    EXPECT_EQ(budgeted_row(result, result_text, use, budget), result_text);

    // Without a budget nothing is cut.
    StreamBudgetUse unlimited;
    EXPECT_EQ(budgeted_row(second, second_text, unlimited, std::nullopt), second_text);
    EXPECT_FALSE(unlimited.exceeded);
}

TEST(StreamBudget, ACutNeverSplitsACharacter) {
    // Two-byte letters shifted by one byte put a character across the cut at either parity.
    for (const std::string lead : {"", "x"}) {
        SCOPED_TRACE(lead.size());
        StreamBudgetUse use{.stored_bytes = 1, .exceeded = false};
        std::string text = lead;
        for (int i = 0; i < 5'000; ++i) text += "ж";
        const nlohmann::json event{{"kind", "assistant"}, {"raw", text}};
        const std::string cut = budgeted_row(event, util::json::dump_compact(event), use, 1);
        const std::string head = nlohmann::json::parse(cut)["truncated"]["head"];
        EXPECT_TRUE(util::is_valid_utf8(head));
        EXPECT_GE(head.size(), kCutRowKeepBytes - 1);
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
