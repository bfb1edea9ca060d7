#pragma once

// How the goal run verifies a work item: the run's time-out around one verification, the
// verify history line a verdict becomes, and the plain verification of an item that does not
// go through the merge proof (its permit, its phase timings and its single retry).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/util/semaphore.h"
#include "core/verify/goal_progress.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

// What one verification of a work item is called with.
struct VerifyArgs {
    VerifyBoard& board;
    std::string repo{};
    std::optional<std::filesystem::path> worktree{};
    std::vector<std::string> tests{};  // nominated single tests
};

// Runs `verification` with a stop token that follows `run_stop` and also fires once `timeout`
// has passed (real time; none, or one too large for the steady clock, means no time-out). None
// when the time-out cut a verification short that had no judgement yet (Error) while the run
// itself was not stopped; a verdict that arrives as the time-out passes is kept. The
// verification is waited for until it has unwound either way.
std::optional<Verdict> within_verify_timeout(
    std::optional<std::chrono::seconds> timeout, std::stop_token run_stop,
    const std::function<Verdict(std::stop_token)>& verification);

// Runs the verification of `issue` (published) under the run's verify time-out: without one,
// to its end. When the time-out passes first, the verification is stopped and has unwound
// (its children killed and reaped, its proof lock released) before "verify-timeout" is
// journalled; the verdict is then Error. The time-out is counted on the machine's steady
// clock; one too large for it means none.
Verdict verify_with_timeout(RunnerContext& context, std::string_view issue, const VerifyArgs& args);

// Appends a verify history line of `verdict` of `issue` with `reason`, its source and repair
// issue from the run's links, the sweep under way and `wave`.
void verify_attempt_line(GoalProgress& progress, std::string_view issue, std::uint32_t wave,
                         Verdict verdict, std::string_view reason,
                         const std::map<std::string, std::string>& source_of,
                         const std::map<std::string, std::string>& repair_of);
// Appends the history line of a proof of `issue` refused with `reason` before any
// verification ran: a line of its own ("refused"), cleaned as every line's reason is.
void refusal_attempt_line(GoalProgress& progress, std::string_view issue, std::uint32_t wave,
                          std::string_view reason,
                          const std::map<std::string, std::string>& source_of,
                          const std::map<std::string, std::string>& repair_of);
// Appends the verify history line of `verdict` of `issue`: its reason from the board, its
// source and repair issue from the run's links, the sweep under way and `wave`.
void verify_status_line(GoalProgress& progress, const VerifyBoard& board, std::string_view issue,
                        std::uint32_t wave, Verdict verdict,
                        const std::map<std::string, std::string>& source_of,
                        const std::map<std::string, std::string>& repair_of);

// A permit of the verify semaphore for a plain verification: taken only while no merge proof
// waits for one and one is free, looked for again every 25 ms, so waiting merge proofs always
// go first. Stopped when the run is stopped first.
std::expected<util::Semaphore::Permit, SchedulerError> take_plain_verify_permit(
    RunnerContext& context);

// The plain verification of `issue` in wave `wave`: the "verify" phase, a permit, the
// verification under the run's time-out and its history line; an Error is verified once more
// with the same permit, and that verdict is final. Stopped when the run is stopped (the open
// phase is left open, no history line is written for the stopped verification).
std::expected<Verdict, SchedulerError> verify_plain(
    RunnerContext& context, GoalProgress& progress, std::string_view issue, std::uint32_t wave,
    const VerifyArgs& args, const std::map<std::string, std::string>& source_of,
    const std::map<std::string, std::string>& repair_of);

}  // namespace kivo_core::scheduler
