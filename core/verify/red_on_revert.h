#pragma once

// The red-on-revert check: do the tests nominated for a branch really test its
// implementation? Every implementation file the branch changed goes back to the base (files
// it added are removed), each nominated test runs through the manifest's single-test
// command, and every one of them must fail. The worktree is reset to HEAD afterwards. The
// check comes in steps, so that the verification can run its own commands between them: the
// plan, the refusal of uncommitted work, then the revert and the tests.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/verify/manifest.h"

namespace kivo_core::verify {

struct RedOnRevertOutcome {
    // Every nominated test failed on the reverted tree.
    struct Red {
        bool operator==(const Red&) const = default;
    };
    // The tests that passed without the implementation, in the order they ran.
    struct Vacuous {
        std::vector<std::string> green;
        bool operator==(const Vacuous&) const = default;
    };
    // The check does not apply; why.
    struct Skipped {
        std::string reason;
        bool operator==(const Skipped&) const = default;
    };
    // The check reached no judgement; why.
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };

    std::variant<Red, Vacuous, Skipped, Error> value;
    bool operator==(const RedOnRevertOutcome&) const = default;
};

// 1 to 256 bytes of ASCII letters, digits, ".", ":" and "_", not starting with "." or ":":
// a name that can be neither an option nor a path when it fills the single-test command.
bool is_valid_test_name(std::string_view name);

// What the check reverts: the merge base of the branch with origin/main (else main), and the
// implementation files the branch changed, restored from the base where it has them and
// removed where it does not, each in diff order (a renamed file is its old and its new path).
struct RevertPlan {
    std::string base;
    std::vector<std::string> restore;
    std::vector<std::string> remove;
    bool operator==(const RevertPlan&) const = default;
};

// The check for the branch checked out at `run_dir` up to its revert, reading git only: the
// inputs judged, the base found, the branch's implementation files listed. The outcome when
// the check ends there (Skipped, or an Error with git's text); nothing in the worktree changes.
std::variant<RevertPlan, RedOnRevertOutcome> plan_red_on_revert(
    const std::filesystem::path& run_dir, const std::optional<Command>& single_test,
    const std::vector<std::string>& tests);

// The refusal of a worktree whose tracked files hold uncommitted changes (or whose state git
// cannot tell): the reset that ends the check would discard them. None for a worktree whose
// tracked files are as committed. Asked before anything runs in the worktree, so that what the
// verification's own commands change there is never taken for someone's work. `found_clean`:
// a status of `run_dir` that listed no change at all, untracked files included, with nothing
// run there since, has answered already, and no git runs.
std::optional<RedOnRevertOutcome> refuse_uncommitted_work(const std::filesystem::path& run_dir,
                                                          bool found_clean = false);

// Reverts what `plan` names at `run_dir` and runs each of `tests` in order through
// `single_test` with "{name}" filled in, all under one deadline `timeout` from the first test
// (none: no deadline); every one must fail. The worktree is reset to HEAD before this returns,
// whatever the outcome. None when `stop` was requested: the running test's process group is
// killed, the worktree reset, and nothing judged. Blocks the calling thread throughout.
std::optional<RedOnRevertOutcome> red_on_revert(const std::filesystem::path& run_dir,
                                                const RevertPlan& plan, const Command& single_test,
                                                const std::vector<std::string>& tests,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                std::stop_token stop = {});

}  // namespace kivo_core::verify
