/*
 * Checks the string rules that tie a repair issue to the issue it repairs: the key and title
 * prefix built from an issue, the anchor cut from a commit, and the identifier read back out of
 * free text. Most of these are tables of input and expected result, run through one function each.
 * The last test goes a step further: it folds action rows into a map from source to repair with
 * restore_repair_links, then turns that map round with sources_of.
 */
#include "core/scheduler/repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo_core::scheduler {
namespace {

using testing::ElementsAre;
using testing::Pair;

TEST(RepairNames, KeyAndTitlePrefix) {
    EXPECT_EQ(repair_key("local", "TOVRA-1526"), "kivo-repair:local:TOVRA-1526");
    EXPECT_EQ(repair_key("0123456789ab", "TOVRA-1526"), "kivo-repair:0123456789ab:TOVRA-1526");
    EXPECT_EQ(repair_title_prefix("TOVRA-1526"), "Repair TOVRA-1526:");
}

// A usable commit is lower-case hex of at least 12 digits and is cut to its first 12. Other input
// falls back to "local" as a whole: "0123456789ab-->" starts with 12 good digits, yet they are not
// salvaged.
TEST(RepairNames, TheAnchorIsTheMergedCommitShortenedOrLocal) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"0123456789abcdef0123456789abcdef01234567", "0123456789ab"},
        {"0123456789ab", "0123456789ab"},
        {std::nullopt, "local"},
        {"0123456789a", "local"},                               // too short to name a commit
        {"0123456789ABCDEF0123456789ABCDEF01234567", "local"},  // git prints lower case
        {"0123456789ab-->", "local"},
        {"", "local"},
    };
    for (const auto& [commit, anchor] : cases) {
        EXPECT_EQ(release_anchor(commit), anchor) << commit.value_or("none");
    }
}

// The colon closes the identifier, so neither the shorter TOVRA-152 nor the longer TOVRA-15260
// passes for TOVRA-1526. Case and leading spaces count too.
TEST(RepairNames, TitleTestIsAByteForBytePrefix) {
    struct Case {
        std::string title;
        bool repair;
    };
    const std::vector<Case> cases = {
        {"Repair TOVRA-1526: fix the docs", true},
        {"Repair TOVRA-1526:", true},
        {"Repair TOVRA-1526 fix", false},
        {"repair TOVRA-1526: fix", false},
        {"Repair TOVRA-152: fix", false},
        {"Repair TOVRA-15260: fix", false},
        {" Repair TOVRA-1526: fix", false},
        {"Repair TOVRA-", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_repair_title_for(c.title, "TOVRA-1526"), c.repair) << c.title;
    }
}

// Spaces around the identifier are dropped but its case is kept, as " tovra-12 " shows. Two
// receipts in one text give nothing, rather than a guess between them.
TEST(RepairReceipt, ReadsOnlyAWellFormedIdentifierFromTheOneBraceSpan) {
    struct Case {
        std::string text;
        std::optional<std::string> repair;
    };
    const std::vector<Case> cases = {
        {"Создал задачу.\nВсё готово.\n{\"repair_issue\":\"TOVRA-1527\"}", "TOVRA-1527"},
        {"Готово:\n```json\n{\"repair_issue\": \"TOVRA-1527\"}\n```\n", "TOVRA-1527"},
        {"{\"repair_issue\":\" tovra-12 \"}", "tovra-12"},
        {"{\"repair_issue\":\"TOVRA1527\"}", std::nullopt},
        {"{\"repair_issue\":\"TOVRA-15a\"}", std::nullopt},
        {"{\"repair_issue\":\"-1527\"}", std::nullopt},
        {"{\"repair_issue\":\"TOVRA-\"}", std::nullopt},
        {"{\"repair_issue\":\"A-B-1\"}", std::nullopt},
        {"{\"repair_issue\":\"ТОВРА-1\"}", std::nullopt},  // letters must be ASCII
        {"{\"repair_issue\":\"TOVRA-1\"}\n{\"repair_issue\":\"TOVRA-2\"}", std::nullopt},
        {"} then {\"repair_issue\":\"TOVRA-1\"", std::nullopt},
        {"} then {", std::nullopt},
        {"нет JSON вообще", std::nullopt},
        {"{\"repair_issue\":1527}", std::nullopt},
        {"{\"issue\":\"TOVRA-1527\"}", std::nullopt},
        {"{\"repair_issue\":\"TOVRA-1527\"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_repair_receipt(c.text), c.repair) << c.text;
    }
}

// Sets the three fields these cases vary; the rest of the row keeps its defaults.
store::ActionRow row(std::string decision, std::string issue, std::string why) {
    store::ActionRow r;
    r.issue = std::move(issue);
    r.decision = std::move(decision);
    r.why = std::move(why);
    return r;
}

// Order matters here. A-1 first gets A-10, then A-11 replaces it, and the later "broken" row does
// not parse, so A-11 stands. Rows of other decisions are passed over even with a good receipt, and
// the Z-1 link already in the map survives.
TEST(RepairLinks, RestoreKeepsTheLaterValidCreatedRowOfEachSource) {
    const std::vector<store::ActionRow> rows = {
        row("repair-created", "A-1", R"({"repair_issue":"A-10"})"),
        row("repair-intent", "B-1", R"({"repair_issue":"B-10"})"),
        row("repair-create-failed", "C-1", R"({"repair_issue":"C-10"})"),
        row("repair-created", "A-1", R"({"repair_issue":"A-11"})"),
        row("repair-created", "D-1", "not a receipt"),
        row("repair-created", "A-1", R"({"repair_issue":"broken"})"),
        row("repair-created", "E-1", R"({"repair_issue":"E-10"})"),
    };
    std::map<std::string, std::string> repair_of{{"Z-1", "Z-10"}};
    restore_repair_links(rows, repair_of);
    EXPECT_THAT(repair_of,
                ElementsAre(Pair("A-1", "A-11"), Pair("E-1", "E-10"), Pair("Z-1", "Z-10")));
    // The same links keyed by the repair issue, so A-1 to A-11 becomes A-11 to A-1.
    EXPECT_THAT(sources_of(repair_of),
                ElementsAre(Pair("A-11", "A-1"), Pair("E-10", "E-1"), Pair("Z-10", "Z-1")));
}

}  // namespace
}  // namespace kivo_core::scheduler
