#pragma once

// The red-on-revert check: do the tests nominated for a branch really test its
// implementation? Every implementation file the branch changed goes back to the base (files
// it added are removed), each nominated test runs through the manifest's single-test
// command, and every one of them must fail. The worktree is reset to HEAD afterwards.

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

// Runs the check for the branch checked out at `run_dir` against its merge base with
// origin/main (else main): each of `tests` in order, through `single_test` with "{name}"
// filled in, all under one deadline `timeout` from the first test (none: no deadline).
// A worktree with uncommitted changes to tracked files is refused and left as it is; once
// files were reverted, the worktree is reset to HEAD before this returns, whatever the
// outcome. None when `stop` was requested: the running test's process group is killed, the
// worktree reset, and nothing judged. Blocks the calling thread throughout.
std::optional<RedOnRevertOutcome> red_on_revert(const std::filesystem::path& run_dir,
                                                const std::optional<Command>& single_test,
                                                const std::vector<std::string>& tests,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                std::stop_token stop = {});

}  // namespace kivo_core::verify
