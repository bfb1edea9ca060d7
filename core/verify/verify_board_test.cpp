/*
 * Checks the board's per-issue maps and the reading of the verify time-out setting. The board
 * tests build a fresh rig, write through update() or the record functions, and read back through
 * the free lookup functions, so a writer and its reader are judged together. The time-out test
 * needs no board: it passes its own lookup in place of the process environment.
 */
#include "core/verify/verify_board.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/util/redact.h"
#include "tests/support/verify_board_rig.h"

namespace kivo_core::scheduler {
namespace {

TEST(VerifyBoardTest, LookupsAnswerCopiesOfExactMatchesOrNone) {
    kivo_test::VerifyBoardRig rig;
    VerifyBoard& board = rig.board;
    // Written straight into the maps, so the lookups are tested apart from the record functions.
    board.pass_published.update([](auto& m) { m["ENG-1"] = false; });
    board.verdict_text.update([](auto& m) { m["ENG-1"] = "Детерминированная проверка пройдена"; });
    board.proof_cache_status.update([](auto& m) { m["ENG-2"] = "hit"; });

    EXPECT_EQ(pass_published(board, "ENG-1"), false);
    EXPECT_EQ(pass_published(board, "ENG-2"), std::nullopt);  // never verified: none, not false
    // Keys are compared byte for byte: neither another letter case here nor the trailing blank
    // below finds the entry.
    EXPECT_EQ(pass_published(board, "eng-1"), std::nullopt);
    EXPECT_EQ(verify_verdict_text(board, "ENG-1"), "Детерминированная проверка пройдена");
    EXPECT_EQ(verify_verdict_text(board, "ENG-1 "), std::nullopt);
    EXPECT_EQ(proof_cache_status(board, "ENG-2"), "hit");
    EXPECT_EQ(proof_cache_status(board, "ENG-1"), std::nullopt);
}

TEST(VerifyBoardTest, WritersReplaceTheIssuesValue) {
    kivo_test::VerifyBoardRig rig;
    VerifyBoard& board = rig.board;
    record_verify_rate_limited(board, "ENG-1", true);
    // The later write wins: the flag ends as false, which differs from the none of an issue never
    // recorded.
    record_verify_rate_limited(board, "ENG-1", false);
    record_proof_cache_status(board, "ENG-1", "miss:0123456789ab");
    record_proof_cache_status(board, "ENG-1", "hit:0123456789ab");
    record_verify_verdict_text(board, "ENG-1", "cargo test: exit 1");
    record_verify_verdict_text(board, "ENG-2", "red-on-revert: тесты [a] зелёные");

    EXPECT_EQ(pass_published(board, "ENG-1"), false);
    EXPECT_EQ(proof_cache_status(board, "ENG-1"), "hit:0123456789ab");
    EXPECT_EQ(verify_verdict_text(board, "ENG-1"), "cargo test: exit 1");
    EXPECT_EQ(verify_verdict_text(board, "ENG-2"), "red-on-revert: тесты [a] зелёные");
}

TEST(VerifyBoardTest, AVerdictTextThatMayQuoteACredentialIsStoredAsTheNotice) {
    kivo_test::VerifyBoardRig rig;
    // One text per form of marker: an upper-case header name, a token assignment, a password
    // assignment, and "bearer" followed by a line break instead of a blank. The whole text is
    // replaced, so the comparison is with the bare notice.
    for (std::string_view text : {"curl: 401\nAUTHORIZATION: Bearer abc", "env: GH_TOKEN=ghp_x",
                                  "db password=hunter2", "header bearer\nabc"}) {
        record_verify_verdict_text(rig.board, "ENG-1", text);
        EXPECT_EQ(verify_verdict_text(rig.board, "ENG-1"), util::kCheckDetailsHiddenNotice) << text;
    }
}

TEST(VerifyBoardTest, AWriterThatThrewSpoilsOnlyItsOwnMap) {
    kivo_test::VerifyBoardRig rig;
    VerifyBoard& board = rig.board;
    board.verdict_text.update([](auto& m) { m["ENG-1"] = "fail"; });
    board.proof_cache_status.update([](auto& m) { m["ENG-1"] = "miss"; });
    // The writer runs on another task, as the runner's do; its failure ends that task only.
    std::thread([&] {
        // Caught inside the thread, because an exception leaving a thread's function ends the
        // whole process through std::terminate.
        try {
            // The assignment lands before the throw, so the map does hold "half". update() marks
            // the map spoiled and rethrows, and from then on find() answers none.
            board.verdict_text.update([](auto& m) {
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
    // Only "0" lifts the limit. "-5" and the empty string are invalid and fall back to 900 s,
    // while " +45 " is trimmed, loses its plus and gives 45 s.
    const std::pair<std::optional<std::string>, std::optional<seconds>> cases[] = {
        {std::nullopt, seconds{900}}, {"0", std::nullopt},  {" +45 ", seconds{45}},
        {"abc", seconds{900}},        {"-5", seconds{900}}, {"", seconds{900}},
    };
    for (const auto& [value, want] : cases) {
        auto env = [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "KIVO_VERIFY_TIMEOUT_SEC") return value;
            return std::nullopt;
        };
        EXPECT_EQ(verify_timeout_from_env(env), want) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
