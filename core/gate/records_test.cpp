/*
 * Pins the wording of escalation summaries and gate errors, and the text and number of the
 * autonomy modes. The checks compare exact results for fixed input, so a change of wording has to
 * be made here as well.
 */
#include "core/gate/records.h"

#include <gtest/gtest.h>

namespace kivo_core::gate {
namespace {

TEST(GateRecordsTest, EscalationSummaryShowsAPreviewOnlyWhenThereIsOne) {
    struct Case {
        std::optional<std::string> preview;
        std::string summary;
    };
    // An empty preview counts as none: both give the bare "destructive (Bash)", without a trailing
    // ": ".
    const Case cases[] = {
        {"rm -rf build", "destructive (Bash): rm -rf build"},
        {std::nullopt, "destructive (Bash)"},
        {"", "destructive (Bash)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            escalation_summary({.class_ = "destructive", .tool = "Bash", .preview = c.preview}),
            c.summary);
    }
}

TEST(GateRecordsTest, ErrorTexts) {
    store::Error sqlite;
    sqlite.kind = store::Error::Kind::sqlite;
    // The extended code reaches the text as "(code 5)", while the no_rows error below is printed
    // without a code.
    sqlite.extended_code = 5;
    sqlite.message = "database is locked";
    EXPECT_EQ(GateError::from_store(sqlite).text(), "gate store: database is locked (code 5)");
    EXPECT_EQ(GateError::from_store(store::Error::no_rows()).text(),
              "gate store: query returned no rows");
    EXPECT_EQ(GateError::bus_closed().text(), "gate: event bus closed");
    EXPECT_EQ(GateError::waiter_dropped().text(), "gate: waiter dropped before decision");
}

TEST(GateRecordsTest, AutonomyLabelsReadBackAndNothingElseParses) {
    struct Case {
        Autonomy mode;
        std::string_view text;
        int byte;
    };
    for (auto c : {Case{Autonomy::Off, "off", 0}, Case{Autonomy::Safe, "safe", 1},
                   Case{Autonomy::All, "all", 2}}) {
        EXPECT_EQ(label(c.mode), c.text);
        EXPECT_EQ(parse_autonomy(c.text), c.mode);
        EXPECT_EQ(static_cast<int>(c.mode), c.byte);
    }
    // Parsing is exact: another case ("Safe"), a trailing blank ("safe ") or empty text gives
    // nullopt, not a default mode.
    for (std::string_view bad : {"", "Safe", "ALL", "safe ", "none"}) {
        EXPECT_EQ(parse_autonomy(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace kivo_core::gate
