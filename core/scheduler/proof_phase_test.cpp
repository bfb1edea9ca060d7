/*
 * Checks the timing rows by running opens and closes with fixed times and comparing the whole
 * list, so a change to an unrelated row fails as well.
 */
#include "core/scheduler/proof_phase.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo_core::scheduler {
namespace {

using Rows = std::vector<ProofPhaseTiming>;

TEST(ProofPhase, AttemptsCountPerIssueAndPhaseAndClosingTakesTheNewestOpenRow) {
    Rows phases;
    open_proof_phase(phases, "A-1", "verify", 1'000);
    open_proof_phase(phases, "A-1", "review", 1'100);
    open_proof_phase(phases, "B-2", "verify", 1'200);
    open_proof_phase(phases, "A-1", "verify", 1'500);

    // The first close takes attempt 2 (1800 - 1500 = 300); the second finds that one finished and
    // goes back to attempt 1 (2000 - 1000 = 1000).
    finish_proof_phase(phases, "A-1", "verify", 1'800);
    finish_proof_phase(phases, "A-1", "verify", 2'000);

    const Rows expected = {
        {"A-1", "verify", 1, 1'000, 1'000},
        {"A-1", "review", 1, 1'100, std::nullopt},
        {"B-2", "verify", 1, 1'200, std::nullopt},
        {"A-1", "verify", 2, 1'500, 300},
    };
    EXPECT_EQ(phases, expected);
}

TEST(ProofPhase, ClosingWithoutAnOpenRowChangesNothingAndABackwardClockGivesZero) {
    Rows phases;
    open_proof_phase(phases, "A-1", "executor", 5'000);
    finish_proof_phase(phases, "A-1", "executor", 4'000);  // the clock went back
    // Copied after the valid close. The calls that follow each miss for another reason: the row is
    // finished, the issue differs, the phase differs.
    const Rows closed = phases;
    finish_proof_phase(phases, "A-1", "executor", 9'000);  // nothing open any more
    finish_proof_phase(phases, "A-2", "executor", 9'000);
    finish_proof_phase(phases, "A-1", "merge", 9'000);

    EXPECT_EQ(phases, closed);
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(phases[0].duration_ms, 0u);
}

}  // namespace
}  // namespace kivo_core::scheduler
