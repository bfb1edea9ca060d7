/*
 * Checks the entries that redact_secret_lines appends, first the reason's text and then the
 * numbering and the other fields, and the printed names of the verdicts. The history is a plain
 * vector owned by the test, so no board or repository is needed.
 */
#include "core/verify/verify_history.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/clock.h"

namespace kivo_core::verify {
namespace {

// Spelled out instead of taken from the redaction header, so a change of the stored wording fails
// here.
constexpr const char* kNotice = "Подробности проверки скрыты: строка может содержать секрет";

// Each letter takes two bytes in UTF-8, so a limit counted in bytes would cut at 120 letters and
// not at 240.
std::string cyrillic(std::size_t letters) {
    std::string out;
    for (std::size_t i = 0; i < letters; ++i) out += "ж";
    return out;
}

TEST(RedactSecretLines, TheReasonIsOneSafeShortLine) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // The markers are found in any letter case. The two long texts fix the edge of the limit: 300
    // letters are cut to 240 and gain the ellipsis, while exactly 240 stay whole without one.
    const Case cases[] = {
        {"curl: 401\nAuthorization: Basic x", kNotice},
        {"AUTHORIZATION:x", kNotice},
        {"export TOKEN=abc", kNotice},
        {"header bearer\nabc", kNotice},  // the line break becomes the marker's blank
        {"db Password=1", kNotice},
        {"aws secret=1", kNotice},
        {cyrillic(300), cyrillic(240) + "…"},
        {cyrillic(240), cyrillic(240)},
        {"  a\t\tb\n\nc  ", "a b c"},
        {"bell \x07 kept", "bell \x07 kept"},  // not white space: stays as it is
        {" \n\t ", "Причина не указана"},
        {"", "Причина не указана"},
    };
    for (const auto& c : cases) {
        std::vector<scheduler::VerifyAttempt> history;
        redact_secret_lines(history, "ENG-1", 1, 1, VerifyVerdict::Fail, c.text, std::nullopt,
                            std::nullopt);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].reason, c.reason) << c.text;
    }
}

TEST(RedactSecretLines, AppendsTheNextAttemptOfExactlyThatIssue) {
    std::vector<scheduler::VerifyAttempt> history;
    // Taken before the first append and matched by a second reading after the last, to bound a
    // time stamp that cannot be known in advance.
    const std::int64_t before = util::now_epoch_ms();
    redact_secret_lines(history, "ENG-1", 1, 1, VerifyVerdict::Error, "x", std::nullopt,
                        std::nullopt);
    // "ENG-10" begins with "ENG-1", and "eng-1" below differs only in case. Both must start at
    // attempt 1 and leave the count of "ENG-1" alone.
    redact_secret_lines(history, "ENG-10", 1, 1, VerifyVerdict::Pass, "y", std::nullopt,
                        std::nullopt);
    redact_secret_lines(history, "eng-1", 1, 1, VerifyVerdict::Pass, "y", std::nullopt,
                        std::nullopt);
    // A new sweep does not restart the numbering: this is attempt 2 of "ENG-1", and the next call
    // makes attempt 3.
    redact_secret_lines(history, "ENG-1", 2, 1, VerifyVerdict::Fail, "z", std::nullopt,
                        std::nullopt);
    redact_secret_lines(history, "ENG-1", 3, 4, VerifyVerdict::Pass,
                        "Детерминированная проверка пройдена", "ENG-0", "ENG-7");
    const std::int64_t after = util::now_epoch_ms();

    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[1].attempt, 1u);
    EXPECT_EQ(history[2].attempt, 1u);
    EXPECT_EQ(history[3].attempt, 2u);
    const auto& third = history[4];
    // Compares the whole entry at once. Its own time stamp is copied into the expected value, so
    // that field is judged only by the two bounds below.
    EXPECT_EQ(third, (scheduler::VerifyAttempt{
                         .issue = "ENG-1",
                         .sweep = 3,
                         .wave = 4,
                         .attempt = 3,
                         .verdict = VerifyVerdict::Pass,
                         .reason = "Детерминированная проверка пройдена",
                         .at = third.at,
                         .source_issue = "ENG-0",
                         .repair_issue = "ENG-7",
                     }));
    EXPECT_GE(third.at, before);
    EXPECT_LE(third.at, after);
}

// Pins the exact spelling, capital letter included.
TEST(VerifyVerdictName, NamesEachVerdict) {
    EXPECT_EQ(verify_verdict_name(VerifyVerdict::Pass), "Pass");
    EXPECT_EQ(verify_verdict_name(VerifyVerdict::Fail), "Fail");
    EXPECT_EQ(verify_verdict_name(VerifyVerdict::Error), "Error");
}

}  // namespace
}  // namespace kivo_core::verify
