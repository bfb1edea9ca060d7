#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/model_goals/goal_model.h"

// Runs a goal sequence against the real daemon: its repositories and submodules in a temporary
// directory, a loopback tracker behind a proxy that deals out the sequence's faults, the
// scripted fake agent in every role, and the daemon on an ephemeral port with a temporary data
// directory. After the sequence's operations every fault is lifted, every run left waiting for
// approval is approved, and a last run of the whole project takes up what is left; then the
// invariants are checked on what the daemon, git and the tracker hold.
namespace kivo_model {

struct Outcome {
    std::vector<Violation> violations;
    // What each operation was answered, and what the checks read, for a person to follow.
    std::vector<std::string> trace;
    // The end of the last daemon's log.
    std::string log_tail;
    // GET /goals at the end: every run's last status.
    std::string runs;
    // What the runs journalled of the issues they left to other runs, one line each.
    std::string left_issues;

    // Whether an invariant of that name was broken.
    bool broke(const std::string& invariant) const;
};

// What a hand-written case adds to a world: where its repositories are, and hooks.
struct WorldView {
    std::vector<std::string> checkouts;  // the repositories' main checkouts, in order
    std::string home;                    // the daemon's home
    std::string base;                    // the directory holding the checkouts
};
struct Extras {
    // Shell text an issue's executor runs instead of its work (by issue index), in its worktree.
    std::map<std::size_t, std::string> executor_work{};
    // Sections of the agents' roles played before the world's own (the first that matches a
    // prompt is played).
    std::string roles{};
    // Run once the world is set up, before the daemon starts.
    std::function<void(const WorldView&)> after_setup{};
    // Run after the invariants, with the daemon stopped: further checks add violations.
    std::function<void(const WorldView&, Outcome&)> check{};
};

Outcome run_sequence(const Sequence& sequence, const Extras& extras = {});

// The invariants' names, as Violation::invariant gives them.
inline constexpr std::string_view kOnMainOnce = "work-on-main-once";
inline constexpr std::string_view kOneRunAtATime = "one-run-at-a-time";
inline constexpr std::string_view kSubmoduleCommitsHeld = "submodule-commits-held";
inline constexpr std::string_view kVerifiedWorkKept = "verified-work-kept";
inline constexpr std::string_view kOneMovePerDelivery = "one-move-per-delivery";
inline constexpr std::string_view kReportMatches = "report-matches-main-and-tracker";
inline constexpr std::string_view kRunsEnd = "runs-end";

}  // namespace kivo_model
