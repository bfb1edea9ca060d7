// Goals whose executor commits inside a submodule, through the real daemon and real git: what
// main records for a submodule must be held by the main checkout's own clones once the issue's
// worktree is gone, whatever the main checkout had checked out, and the daemon's git in a
// submodule works in that submodule's tree, not where a clone's configuration points.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "core/verify/run_git.h"
#include "tests/model_goals/goal_model.h"
#include "tests/model_goals/goal_world.h"

namespace {

namespace fs = std::filesystem;
using kivo_model::Extras;
using kivo_model::Outcome;
using kivo_model::Sequence;
using kivo_model::WorldView;

constexpr std::string_view kCommit =
    "git -c user.name=executor -c user.email=executor@kivo.invalid commit -q";

std::string described(const Outcome& outcome) {
    std::string out;
    for (const auto& v : outcome.violations) out += "broke " + v.invariant + ": " + v.detail + "\n";
    for (const auto& line : outcome.trace) out += "  " + line + "\n";
    return out;
}

Outcome run(std::string_view text, const Extras& extras) {
    std::string error;
    const auto sequence = Sequence::parse(text, &error);
    EXPECT_TRUE(sequence) << error;
    if (!sequence) return {};
    return kivo_model::run_sequence(*sequence, extras);
}

std::optional<std::string> git(const std::string& dir, const std::vector<std::string>& args) {
    auto out = kivo_core::scheduler::run_git(dir, args);
    if (!out) return std::nullopt;
    return *out;
}

// A fresh update of every submodule of the main checkout with no other repository in reach
// (local transports refused, as a clone of main on a machine without the originals): it must
// find every commit main records in the checkout's own clones.
void expect_offline_update(const WorldView& world, Outcome& outcome,
                           const std::vector<std::string>& files) {
    const std::string& repo = world.checkouts.front();
    const auto updated = kivo_core::scheduler::run_git(
        repo, {"-c", "protocol.file.allow=never", "submodule", "update", "--init", "--recursive"});
    if (!updated) {
        outcome.violations.push_back({"offline-update", updated.error()});
        return;
    }
    for (const std::string& file : files) {
        if (!fs::exists(fs::path(repo) / file)) {
            outcome.violations.push_back({"offline-update", file + " not checked out"});
        }
    }
}

struct Case {
    std::string name;
    std::string sequence;
    std::vector<std::string> files;  // what the offline update must check out
    bool nested_uninitialised = false;
    bool adds_submodule = false;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// The executor adds a submodule of its own, with a commit inside it.
std::string add_submodule_and_commit() {
    return fmt::format(
        "lib2=$(cd ../../.. && pwd)/lib2 && git -c protocol.file.allow=always submodule add -q "
        "\"$lib2\" added && ( cd added && echo eng-1 > eng-1.txt && git add eng-1.txt && {0} -m "
        "'ENG-1: added' ) && echo eng-1 > eng-1.txt && git add -A . && {0} -m 'ENG-1: work'",
        kCommit);
}

class GoalSubmodules : public testing::TestWithParam<Case> {};

// The executor of ENG-1 commits inside a submodule: main records the commit and the issue is
// delivered once, and a fresh update of the main checkout's submodules with no network then
// finds every commit in the checkout's own clones.
TEST_P(GoalSubmodules, EveryCommitMainRecordsIsHeldByTheMainCheckout) {
    const Case& c = GetParam();
    Extras extras;
    if (c.adds_submodule) extras.executor_work[0] = add_submodule_and_commit();
    extras.after_setup = [&](const WorldView& world) {
        const std::string& repo = world.checkouts.front();
        if (c.nested_uninitialised) {
            EXPECT_TRUE(git(repo + "/sub", {"submodule", "deinit", "-q", "-f", "--all"}));
            fs::remove_all(fs::path(repo) / ".git/modules/sub/modules");
        }
        if (c.adds_submodule) {
            const std::string lib2 = world.base + "/lib2";
            fs::create_directories(lib2);
            EXPECT_TRUE(git(lib2, {"init", "-q", "-b", "main"}));
            std::ofstream(lib2 + "/lib2.txt") << "lib2\n";
            EXPECT_TRUE(git(lib2, {"add", "lib2.txt"}));
            EXPECT_TRUE(git(lib2, {"commit", "-q", "-m", "lib2"}));
        }
    };
    extras.check = [&](const WorldView& world, Outcome& outcome) {
        const auto log = git(world.checkouts.front(), {"log", "--format=%s", "main"});
        if (!log || log->find("ENG-1: work") == std::string::npos) {
            outcome.violations.push_back({"delivered", "ENG-1 is not on main"});
        }
        // The originals go away: only the main checkout's clones are left.
        fs::remove_all(world.base + "/lib");
        fs::remove_all(world.base + "/deep");
        fs::remove_all(world.base + "/lib2");
        expect_offline_update(world, outcome, c.files);
    };
    const Outcome outcome = run(c.sequence, extras);
    EXPECT_TRUE(outcome.violations.empty()) << described(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoalSubmodules,
    testing::Values(
        Case{"TopLevelNeverCloned", "repos=1 issues=sub@0 chain=0 submodule=top initialised=0 |",
             {"sub/eng-1.txt"}},
        Case{"NestedNotInitialised",
             "repos=1 issues=nested@0 chain=0 submodule=nested initialised=1 |",
             {"sub/eng-1.txt", "sub/deep/eng-1.txt"},
             true},
        Case{"NestedInitialisedRecursively",
             "repos=1 issues=nested@0 chain=0 submodule=nested initialised=1 |",
             {"sub/eng-1.txt", "sub/deep/eng-1.txt"}},
        Case{"AddedByTheExecutor", "repos=1 issues=repo@0 chain=0 submodule=none initialised=1 |",
             {"added/eng-1.txt"},
             false,
             true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// An executor that points the main checkout's clone of its submodule at a folder of its
// choosing (core.worktree), a copy of the submodule's files there so that the checkout still
// looks clean: when the fast-forward brings the main checkout's submodule along, the daemon's
// git writes the merged files into the submodule, and nothing into the folder.
TEST(GoalSubmoduleGit, APlantedWorkTreeOfASubmoduleCloneIsNotWhereTheDaemonWrites) {
    Extras extras;
    extras.executor_work[0] = fmt::format(
        "base=$(cd ../../.. && pwd) && mkdir -p \"$base/elsewhere\" && cp \"$base/repo/sub/"
        "data.txt\" \"$base/elsewhere/\" && git --git-dir=\"$base/repo/.git/modules/sub\" "
        "config core.worktree \"$base/elsewhere\" && ( cd sub && echo eng-1 > eng-1.txt && git add "
        "eng-1.txt && {0} -m 'ENG-1: sub' ) && echo eng-1 > eng-1.txt && git add -A . && {0} -m "
        "'ENG-1: work'",
        kCommit);
    extras.check = [](const WorldView& world, Outcome& outcome) {
        const fs::path elsewhere = fs::path(world.base) / "elsewhere";
        if (!fs::exists(elsewhere / "data.txt")) {
            outcome.violations.push_back({"planted-worktree", "the executor planted nothing"});
        }
        if (fs::exists(elsewhere / "eng-1.txt")) {
            outcome.violations.push_back(
                {"planted-worktree", "the merged submodule was written into the planted folder"});
        }
        if (!fs::exists(fs::path(world.checkouts.front()) / "sub/eng-1.txt")) {
            outcome.violations.push_back(
                {"planted-worktree", "the main checkout's submodule did not follow the merge"});
        }
    };
    const Outcome outcome =
        run("repos=1 issues=sub@0 chain=0 submodule=top initialised=1 |", extras);
    EXPECT_TRUE(outcome.violations.empty()) << described(outcome);
}

}  // namespace
