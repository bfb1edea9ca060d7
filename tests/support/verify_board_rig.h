#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/run_store.h"
#include "core/verify/verify_board.h"
#include "tests/support/fake_linear.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// A verify board as a goal launcher builds it, on a fresh run store in a temp directory and
// a loopback fake tracker.
class VerifyBoardRig {
  public:
    explicit VerifyBoardRig(std::string run_id = "goal-1");
    VerifyBoardRig(const VerifyBoardRig&) = delete;
    VerifyBoardRig& operator=(const VerifyBoardRig&) = delete;

    TempDir dir;
    FakeLinear linear;
    kivo_core::store::RunStore store;
    kivo_core::scheduler::VerifyBoard board;

    // The board run's journal rows as "decision|why", in id order.
    std::vector<std::string> journal() const;
    // The `why` of the board run's rows of decision `kind`, in id order.
    std::vector<std::string> rows_of(std::string_view kind) const;
};

}  // namespace kivo_test
