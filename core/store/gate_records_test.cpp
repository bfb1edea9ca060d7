/*
 * Pins the exact wording of the escalation summary and of each kind of gate error.
 */
#include "core/store/gate_records.h"

#include <gtest/gtest.h>

namespace kivo_core::gate {
namespace {

TEST(GateRecordsTest, EscalationSummaryShowsAPreviewOnlyWhenThereIsOne) {
    struct Case {
        std::optional<std::string> preview;
        std::string summary;
    };
    // The last two cases differ in input but not in output: an absent preview and an empty one
    // must both leave out the colon.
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
    // The store's own detail supplies the code suffix, so the expected text combines message and
    // extended_code behind the gate prefix.
    store::Error sqlite;
    sqlite.kind = store::Error::Kind::sqlite;
    sqlite.extended_code = 5;
    sqlite.message = "database is locked";
    EXPECT_EQ(GateError::from_store(sqlite).text(), "gate store: database is locked (code 5)");
    EXPECT_EQ(GateError::from_store(store::Error::no_rows()).text(),
              "gate store: query returned no rows");
    EXPECT_EQ(GateError::bus_closed().text(), "gate: event bus closed");
    EXPECT_EQ(GateError::waiter_dropped().text(), "gate: waiter dropped before decision");
}

}  // namespace
}  // namespace kivo_core::gate
