#pragma once

// The goal-run task: the pre-flight of a goal's target against the tracker, the check that
// every repository of the goal has a loadable verify manifest, then the goal runner.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/rate_budget.h"
#include "core/linear/resolve.h"
#include "core/scheduler/runner.h"
#include "core/scheduler/runner_context.h"
#include "core/verify/verify_board.h"
#include "daemon/goal/slot.h"

namespace kivo_daemon {

// Builds the sweep steps of one run (planning, waves, the per-issue pipeline) over the
// stages' tracker client and the checkout directories the run may touch.
using SweepStepsFactory = std::function<std::unique_ptr<kivo_core::scheduler::SweepSteps>(
    const kivo_core::linear::LinearClient& stage_tracker,
    std::vector<std::filesystem::path> checkout_paths)>;

// The daemon's sweep steps: planning, approval, waves and the per-issue pipeline over the
// checkout list `checkout_paths`.
std::unique_ptr<kivo_core::scheduler::SweepSteps> goal_sweep_steps(
    const kivo_core::linear::LinearClient& stage_tracker,
    std::vector<std::filesystem::path> checkout_paths);

// Everything the launcher built for one run.
struct GoalRun {
    // Target, settings, channels, store, reviewer and worktree provider; its stop token is
    // set to the task's own by run_goal.
    kivo_core::scheduler::RunnerContext context;
    kivo_core::linear::LinearClient tracker;        // pre-flight, rate window and runner
    kivo_core::linear::LinearClient stage_tracker;  // the sweep steps' own look-ups
    std::unique_ptr<kivo_core::scheduler::VerifyBoard> board;
    // The pre-flight's wait between rate-limited resolves.
    kivo_core::util::Sleeper preflight_sleep = kivo_core::util::sleep_unless_stopped;
    // None: a run that gets that far fails saying so (handler tests build runs without steps).
    SweepStepsFactory steps{};
};

// The text a run ends with when the daemon has no sweep steps to run it with.
inline constexpr std::string_view kNoSweepSteps = "goal runner: sweep steps are not available";

// The target resolved before the run starts: the resolution, or none when the tracker failed
// otherwise than with a rate limit (the runner then resolves and reports by itself). A rate
// limit waits min(retry-after, 60 s) through `sleep` (WARN with `secs`) and tries again, as
// often as it takes; a stop while waiting gives none.
std::optional<kivo_core::linear::ResolvedTarget> preflight_goal_target(
    const kivo_core::linear::LinearClient& tracker, std::string_view target,
    const kivo_core::util::Sleeper& sleep, std::stop_token stop);

// Refuses a goal whose repositories cannot be verified: for each fan-out group of `issues`,
// in order, the repository name must be one path component and its checkout must hold a
// loadable verify manifest. The first failure's "отказ запуска цели: {}" text.
std::expected<void, std::string> check_goal_repositories(
    const kivo_core::scheduler::CheckoutContext& checkouts,
    const std::vector<kivo_core::linear::LinearIssue>& issues);

// Refuses a goal whose repositories git cannot commit in: for each fan-out group of `issues`,
// in order, git in the repository's checkout must name a committer (`git var
// GIT_COMMITTER_IDENT`: user.name and user.email as git resolves them there, its environment
// included), which every rebase of a finished issue needs. The first failure's "отказ запуска
// цели: …" text names `git config user.name` and `user.email` and quotes git's last line.
std::expected<void, std::string> check_commit_identities(
    const kivo_core::scheduler::CheckoutContext& checkouts,
    const std::vector<kivo_core::linear::LinearIssue>& issues, std::stop_token stop);

// Refuses a goal whose tracker workflow lacks a state it moves issues to ("In Progress",
// "Ready to Release", exact names): each team of `issues` (an identifier's part before its last
// "-"), in the order the teams first appear, is asked once through its first issue; the first
// team that lacks one gives "отказ запуска цели: в команде {} нет состояни{я|й} …" naming them.
// A team whose states cannot be read is not refused here (WARN with `team` and `e`): a
// publication that fails later says why.
std::expected<void, std::string> check_team_states(
    const kivo_core::linear::LinearClient& tracker,
    const std::vector<kivo_core::linear::LinearIssue>& issues, std::stop_token stop);

// The goal-run task's body: pre-flight, repository check, first status, rate window and
// checkout paths, then the goal runner. Success, or the text the run ended with.
GoalRunResult run_goal(GoalRun run, std::stop_token stop);

}  // namespace kivo_daemon
