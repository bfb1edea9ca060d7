/*
 * Checks that board lookups match identifiers exactly and tell a missing entry from a false one,
 * that a writer's exception affects one map only, and that the verify time limit falls back to its
 * default on text it cannot use. The board tests fill a local board through `update` and read it
 * through the free lookup functions; the time limit test passes a fake environment.
 */
#include "core/scheduler/verify_board.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kivo_core::scheduler {
namespace {

TEST(VerifyBoardTest, LookupsAnswerCopiesOfExactMatchesOrNone) {
    VerifyBoard board;
    board.pass_published.update([](auto& m) { m["ENG-1"] = false; });
    board.verdict_text.update([](auto& m) { m["ENG-1"] = "Детерминированная проверка пройдена"; });
    board.proof_cache_status.update([](auto& m) { m["ENG-2"] = "hit"; });

    EXPECT_EQ(pass_published(board, "ENG-1"), false);
    EXPECT_EQ(pass_published(board, "ENG-2"), std::nullopt);  // never verified: none, not false
    EXPECT_EQ(pass_published(board, "eng-1"), std::nullopt);
    EXPECT_EQ(verify_verdict_text(board, "ENG-1"), "Детерминированная проверка пройдена");
    EXPECT_EQ(verify_verdict_text(board, "ENG-1 "), std::nullopt);
    EXPECT_EQ(proof_cache_status(board, "ENG-2"), "hit");
    EXPECT_EQ(proof_cache_status(board, "ENG-1"), std::nullopt);
}

TEST(VerifyBoardTest, AWriterThatThrewSpoilsOnlyItsOwnMap) {
    VerifyBoard board;
    board.verdict_text.update([](auto& m) { m["ENG-1"] = "fail"; });
    board.proof_cache_status.update([](auto& m) { m["ENG-1"] = "miss"; });
    // The writer runs on another task, as the runner's do; its failure ends that task only.
    std::thread([&] {
        // An exception that left the thread's function would terminate the whole process, so it is
        // caught inside the thread.
        try {
            board.verdict_text.update([](auto& m) {
                // The entry changes before the throw, so the update is cut off halfway; the lookup
                // must then answer neither "half" nor the earlier "fail".
                m["ENG-1"] = "half";
                throw std::runtime_error("writer failed");
            });
        } catch (const std::runtime_error&) {
        }
    }).join();

    EXPECT_EQ(verify_verdict_text(board, "ENG-1"), std::nullopt);
    EXPECT_EQ(proof_cache_status(board, "ENG-1"), "miss");
}

}  // namespace
}  // namespace kivo_core::scheduler

namespace kivo_core::scheduler {
namespace {

TEST(VerifyTimeoutFromEnv, NineHundredSecondsUnlessSetAndZeroMeansNoLimit) {
    using std::chrono::seconds;
    const std::pair<std::optional<std::string>, std::optional<seconds>> cases[] = {
        {std::nullopt, seconds{900}}, {"0", std::nullopt},  {" +45 ", seconds{45}},
        {"abc", seconds{900}},        {"-5", seconds{900}}, {"", seconds{900}},
    };
    for (const auto& [value, want] : cases) {
        auto env = [&](const char* name) -> std::optional<std::string> {
            // Answers for the exact name only: reading another variable would yield 900 s and fail
            // the "0" and " +45 " cases.
            if (std::string_view(name) == "KIVO_VERIFY_TIMEOUT_SEC") return value;
            return std::nullopt;
        };
        EXPECT_EQ(verify_timeout_from_env(env), want) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
