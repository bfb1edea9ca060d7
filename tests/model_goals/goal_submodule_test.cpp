// Goals whose executor commits inside a submodule, through the real daemon and real git: what
// main records for a submodule must be held by the main checkout's own clones once the issue's
// worktree is gone, whatever the main checkout had checked out, and the daemon's git in a
// submodule works in that submodule's tree, not where a clone's configuration points.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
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

namespace {

// The user moves the submodule's pointer on main (a commit of their own inside the main
// checkout's submodule, and the pointer committed) while ENG-1's executor commits inside the
// same submodule in its worktree: the proof's rebase meets a pointer conflict.
std::string user_moves_while_the_executor_commits_inside() {
    return fmt::format(
        "base=$(cd ../../.. && pwd) && ( cd \"$base/repo/sub\" && echo user > user.txt && git add "
        "user.txt && {0} -m 'user: sub' ) && ( cd \"$base/repo\" && git add sub && {0} -m 'user: "
        "pointer' ) && ( cd sub && echo eng-1 > eng-1.txt && git add eng-1.txt && {0} -m 'ENG-1: "
        "sub' ) && echo eng-1 > eng-1.txt && git add -A . && {0} -m 'ENG-1: work'",
        kCommit);
}

// The subjects of the commits reachable from `commit` in the git directory `git_dir`.
std::string subjects(const std::string& git_dir, const std::string& commit) {
    return git(git_dir, {"--git-dir", git_dir, "log", "--format=%s", commit}).value_or("(none)");
}

}  // namespace

// The merge-fix session does what the conflict's text tells it: it merges main's commit into the
// issue's inside the submodule and records the merge. Both commits are on main, held by the
// main checkout's clone, and the main checkout's submodule stands at the merge.
TEST(GoalSubmoduleMovedByTheUser, APointerConflictMergedInsideTheSubmoduleKeepsBothCommits) {
    Extras extras;
    extras.executor_work[0] = user_moves_while_the_executor_commits_inside();
    // The commit main records is stage 2 of the conflicted pointer; what the session ran is
    // kept beside the checkouts for the trace.
    extras.roles = fmt::format(
        "[when конфликтами по задаче ENG-1]\ninit merge-fix\n"
        "shell-wait log=../../../merge-fix.log; u=$(git ls-files -u -- sub | awk '$3 == 2 "
        "{{print $2}}'); echo \"main records $u\" >> $log; git -C sub {0} merge -q --no-edit "
        "\"$u\" >> $log 2>&1 && git add sub && GIT_EDITOR=true git {0} rebase --continue >> $log "
        "2>&1; echo \"exit $?\" >> $log\n"
        "result готово\nexit 0\n",
        "-c user.name=fix -c user.email=fix@kivo.invalid");
    extras.check = [](const WorldView& world, Outcome& outcome) {
        const std::string& repo = world.checkouts.front();
        {
            std::ifstream in(world.base + "/merge-fix.log");
            outcome.trace.push_back("merge-fix: " +
                                    std::string(std::istreambuf_iterator<char>(in), {}));
        }
        const std::string main_log = git(repo, {"log", "--format=%s", "main"}).value_or("");
        outcome.trace.push_back("main: " + main_log);
        if (main_log.find("user: pointer") == std::string::npos) {
            outcome.violations.push_back(
                {"user-commit", "the user's pointer commit is not on main"});
        }
        if (main_log.find("ENG-1: work") == std::string::npos) {
            outcome.violations.push_back({"delivered", "ENG-1 is not on main"});
        }
        const std::string pointer = git(repo, {"rev-parse", "main:sub"}).value_or("");
        const std::string in_sub = subjects(repo + "/.git/modules/sub", pointer);
        outcome.trace.push_back("main's sub: " + in_sub);
        for (const char* subject : {"user: sub", "ENG-1: sub"}) {
            if (in_sub.find(subject) == std::string::npos) {
                outcome.violations.push_back(
                    {"both-sub-commits",
                     fmt::format("main's sub pointer does not reach '{}'", subject)});
            }
        }
        const std::string status = git(repo, {"status", "--porcelain"}).value_or("(failed)");
        if (!status.empty()) outcome.violations.push_back({"main-checkout-clean", status});
    };
    const Outcome outcome =
        run("repos=1 issues=sub@0 chain=0 submodule=top initialised=1 |", extras);
    EXPECT_TRUE(outcome.violations.empty()) << described(outcome);
}

// A merge-fix session that resolves nothing: the issue is escalated naming the conflict and not
// delivered; main keeps the user's commit, and the branch keeps the executor's, whose
// submodule commit a git directory that outlives the run still holds.
TEST(GoalSubmoduleMovedByTheUser, AnUnresolvedPointerConflictIsEscalatedAndLosesNoCommit) {
    Extras extras;
    extras.executor_work[0] = user_moves_while_the_executor_commits_inside();
    extras.roles = "[when конфликтами по задаче ENG-1]\ninit merge-fix\nresult не вышло\nexit 0\n";
    extras.check = [](const WorldView& world, Outcome& outcome) {
        const std::string& repo = world.checkouts.front();
        const std::string main_log = git(repo, {"log", "--format=%s", "main"}).value_or("");
        outcome.trace.push_back("main: " + main_log);
        if (main_log.find("user: pointer") == std::string::npos) {
            outcome.violations.push_back(
                {"user-commit", "the user's pointer commit is not on main"});
        }
        if (main_log.find("ENG-1: work") != std::string::npos) {
            outcome.violations.push_back({"not-delivered", "ENG-1 is on main"});
        }
        const std::string branches =
            git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/kivo/"})
                .value_or("");
        outcome.trace.push_back("branches: " + branches);
        outcome.trace.push_back("worktrees: " + git(repo, {"worktree", "list"}).value_or(""));
        bool kept = false;
        std::istringstream listed(branches);
        for (std::string branch; std::getline(listed, branch);) {
            const std::string log = git(repo, {"log", "--format=%s", branch}).value_or("");
            if (log.find("ENG-1: work") == std::string::npos) continue;
            const std::string pointer = git(repo, {"rev-parse", branch + ":sub"}).value_or("");
            // The main checkout's clone, or the clone of a worktree git still lists.
            std::vector<std::string> dirs{repo + "/.git/modules/sub"};
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(repo + "/.git/worktrees", ec)) {
                dirs.push_back((entry.path() / "modules/sub").native());
            }
            for (const std::string& dir : dirs) {
                if (fs::exists(dir) &&
                    git(dir, {"--git-dir", dir, "cat-file", "-e", pointer + "^{commit}"})) {
                    kept = true;
                }
            }
        }
        if (!kept) {
            outcome.violations.push_back(
                {"agent-commit", "no branch holds ENG-1's work with its submodule commit held"});
        }
    };
    const Outcome outcome =
        run("repos=1 issues=sub@0 chain=0 submodule=top initialised=1 |", extras);
    EXPECT_TRUE(outcome.violations.empty()) << described(outcome);
    EXPECT_THAT(outcome.runs, testing::HasSubstr("rebase-конфликт")) << outcome.runs;
}
