#include "tests/support/verify_board_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/db_probe.h"

namespace kivo_test {

namespace {

kivo_core::store::RunStore fresh_store(const TempDir& dir) {
    auto store = kivo_core::store::RunStore::create(open_db(dir / "core.db"));
    if (!store) throw std::runtime_error(store.error().text());
    return std::move(*store);
}

}  // namespace

VerifyBoardRig::VerifyBoardRig(std::string run_id)
    : store(fresh_store(dir)), board(std::move(run_id), store, linear.client) {}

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
        if (row.run_id == board.run_id) out.push_back(row.why);
    }
    return out;
}

}  // namespace kivo_test
