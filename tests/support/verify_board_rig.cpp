/*
 * Builds a verify board on its own store and fake tracker, and reads the journal back for
 * assertions. A failed read is recorded as a test failure and gives an empty list, so the test
 * goes on.
 */
#include "tests/support/verify_board_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/db_probe.h"

namespace kivo_test {

VerifyBoardRig::VerifyBoardRig(std::string run_id)
    : store(open_run_store(dir / "core.db")), board(std::move(run_id), store, linear.client) {}

std::vector<std::string> VerifyBoardRig::journal() const {
    std::vector<std::string> out;
    auto rows = store.load_actions(board.run_id);
    if (!rows) {
        ADD_FAILURE() << rows.error().text();
        return out;
    }
    for (const auto& row : *rows) out.push_back(row.decision + "|" + row.why);
    return out;
}

std::vector<std::string> VerifyBoardRig::rows_of(std::string_view kind) const {
    std::vector<std::string> out;
    auto rows = store.actions_by_decision({std::string(kind)});
    if (!rows) {
        ADD_FAILURE() << rows.error().text();
        return out;
    }
    for (const auto& row : *rows) {
        // The query selects by decision alone, so rows of other runs in the store are dropped
        // here.
        if (row.run_id == board.run_id) out.push_back(row.why);
    }
    return out;
}

}  // namespace kivo_test
