#include "core/orchestrator/stream_budget.h"

#include <fmt/format.h>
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

TEST(StreamBudget, PastTheBudgetRowsOfAnySizeAreDroppedAndCounted) {
    const uint64_t budget = 10'000;
    StreamBudgetUse use;
    auto row_of = [](std::string kind, const std::string& text) {
        const nlohmann::json event{{"kind", std::move(kind)}, {"raw", text}};
        return std::pair{event, util::json::dump_compact(event)};
    };

    // Within the budget every row is stored as it is, however large.
    auto [first, first_text] = row_of("assistant", std::string(6'000, 'a'));
    EXPECT_EQ(budgeted_row(first, first_text, use, budget), first_text);
    EXPECT_FALSE(use.exceeded);

    // A row that would cross the budget is dropped, and so are small ones after it.
    auto [second, second_text] = row_of("assistant", std::string(6'000, 'b'));
    EXPECT_EQ(budgeted_row(second, second_text, use, budget), std::nullopt);
    EXPECT_TRUE(use.exceeded);
    for (int i = 0; i < 100; ++i) {
        auto [small, small_text] = row_of("assistant", std::string(4'000, 'c'));
        EXPECT_EQ(budgeted_row(small, small_text, use, budget), std::nullopt);
    }
    EXPECT_EQ(use.dropped_rows, 101u);
    EXPECT_EQ(use.stored_bytes, first_text.size());

    // An answer still goes in past the budget: whole when small, else cut to its head, which
    // says how much was left out.
    auto [result, result_text] = row_of("result", "готово");
    EXPECT_EQ(budgeted_row(result, result_text, use, budget), result_text);
    auto [long_result, long_text] = row_of("result", std::string(6'000, 'd'));
    const std::optional<std::string> cut = budgeted_row(long_result, long_text, use, budget);
    ASSERT_TRUE(cut);
    const auto parsed = nlohmann::json::parse(*cut);
    EXPECT_EQ(parsed["kind"], "result");
    const std::string head = parsed["truncated"]["head"];
    EXPECT_EQ(head.size(), kCutRowKeepBytes);
    EXPECT_TRUE(long_text.starts_with(head));
    EXPECT_EQ(parsed["truncated"]["cut_bytes"], long_text.size() - head.size());
    // A process's start, and the conversation a cut row belongs to, stay readable: they tell
    // a later process's rows from an earlier one's.
    for (const std::string kind : {"init", "result"}) {
        SCOPED_TRACE(kind);
        nlohmann::json named{{"kind", kind}, {"raw", std::string(6'000, 'e')}, {"session_id", "s-9"}};
        const std::optional<std::string> kept =
            budgeted_row(named, util::json::dump_compact(named), use, budget);
        ASSERT_TRUE(kept);
        const auto row = nlohmann::json::parse(*kept);
        EXPECT_EQ(row["kind"], kind);
        EXPECT_EQ(row["session_id"], "s-9");
        EXPECT_TRUE(row.contains("truncated"));
    }
    auto [small_init, small_init_text] = row_of("init", "s");
    EXPECT_EQ(budgeted_row(small_init, small_init_text, use, budget), small_init_text);
    // ... as long as they stay within the reserve past the budget.
    use.stored_bytes = budget + kOverBudgetBytes - 10;
    auto [late, late_text] = row_of("result", "и ещё");
    EXPECT_EQ(budgeted_row(late, late_text, use, budget), std::nullopt);
    EXPECT_EQ(use.dropped_rows, 102u);

    // One marker says how many were dropped; the next only once more were.
    const auto marker = budget_marker(use);
    ASSERT_TRUE(marker);
    EXPECT_EQ(util::json::dump_compact(*marker),
              fmt::format(R"({{"dropped_bytes":{},"dropped_rows":102,"kind":"budget-dropped"}})",
                          use.dropped_bytes));
    EXPECT_EQ(budget_marker(use), std::nullopt);
    EXPECT_EQ(stream_budget_note(budget, 102), "вывод сессии превысил 0 МиБ — не сохранено строк: 102");

    // Without a budget nothing is dropped.
    StreamBudgetUse unlimited;
    EXPECT_EQ(budgeted_row(second, second_text, unlimited, std::nullopt), second_text);
    EXPECT_FALSE(unlimited.exceeded);
    EXPECT_EQ(budget_marker(unlimited), std::nullopt);
}

TEST(StreamBudget, ACutNeverSplitsACharacter) {
    // Two-byte letters shifted by one byte put a character across the cut at either parity.
    for (const std::string lead : {"", "x"}) {
        SCOPED_TRACE(lead.size());
        StreamBudgetUse use{.stored_bytes = 1, .exceeded = false};
        std::string text = lead;
        for (int i = 0; i < 5'000; ++i) text += "ж";
        const nlohmann::json event{{"kind", "result"}, {"raw", text}};
        const std::optional<std::string> cut =
            budgeted_row(event, util::json::dump_compact(event), use, 1);
        ASSERT_TRUE(cut);
        const std::string head = nlohmann::json::parse(*cut)["truncated"]["head"];
        EXPECT_TRUE(util::is_valid_utf8(head));
        EXPECT_GE(head.size(), kCutRowKeepBytes - 1);
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
