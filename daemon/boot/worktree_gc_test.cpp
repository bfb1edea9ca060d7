#include "daemon/boot/worktree_gc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_linear.h"
#include "tests/support/git_repos.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

void mkdirs(const fs::path& p) { fs::create_directories(p); }

TEST(WorktreeCandidates, FindsWorktreesAndGroupsWithoutFollowingLinks) {
    kivo_test::TempDir dir;
    const fs::path base = dir.path();
    const fs::path wt = base / "app.worktrees";
    mkdirs(wt / "ABC-1");
    kivo_test::write_file(wt / "ABC-1/.git", "gitdir: elsewhere\n");
    mkdirs(wt / "ABC-2/.git");
    // A link named .git counts only when its target exists.
    mkdirs(wt / "ABC-3");
    fs::create_symlink(wt / "ABC-2/.git", wt / "ABC-3/.git");
    mkdirs(wt / "ABC-4");
    fs::create_symlink(wt / "missing", wt / "ABC-4/.git");
    mkdirs(wt / "ABC-4/inner");  // ABC-4 is taken for a group
    mkdirs(wt / "run-1/ABC-5");
    kivo_test::write_file(wt / "run-1/stray-file", "");
    mkdirs(wt / std::string("run-1/bad\xff"));
    kivo_test::write_file(wt / "loose-file", "");
    fs::create_symlink(wt / "run-1", wt / "linked-group");
    fs::create_symlink(wt / "run-1/ABC-5", wt / "run-2-link");
    mkdirs(base / "app");
    mkdirs(base / ".worktrees/X-1/.git");            // the bare suffix counts
    mkdirs(base / "tool.worktree/X-2/.git");         // not the suffix
    fs::create_symlink(wt, base / "mirror.worktrees");  // a linked group directory
    mkdirs(base / std::string("b\xfe.worktrees/X-3/.git"));
    kivo_test::write_file(base / "file.worktrees", "");

    EXPECT_THAT(collect_worktree_candidates(base),
                UnorderedElementsAre(
                    WorktreeCandidate{base / "app", "ABC-1", wt / "ABC-1"},
                    WorktreeCandidate{base / "app", "ABC-2", wt / "ABC-2"},
                    WorktreeCandidate{base / "app", "ABC-3", wt / "ABC-3"},
                    WorktreeCandidate{base / "app", "ABC-4/inner", wt / "ABC-4/inner"},
                    WorktreeCandidate{base / "app", "run-1/ABC-5", wt / "run-1/ABC-5"},
                    WorktreeCandidate{base / "", "X-1", base / ".worktrees/X-1"}));
    EXPECT_THAT(collect_worktree_candidates(base / "missing"), IsEmpty());
}

// The issue's state name and type by key; unknown keys are unknown to the tracker.
struct Tracker {
    kivo_test::FakeLinear linear;
    std::map<std::string, std::pair<std::string, std::string>> states;

    Tracker() {
        linear.fake.set_handler([this](const kivo_test::RecordedRequest& r) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            const std::string id = body["variables"].value("id", "");
            auto it = states.find(id);
            nlohmann::json issue = nullptr;
            if (it != states.end()) {
                issue = {{"identifier", id},
                         {"state", {{"name", it->second.first}, {"type", it->second.second}}}};
            }
            return kivo_test::FakeReply::json(
                nlohmann::json{{"data", {{"issue", issue}}}}.dump());
        });
    }
    std::vector<std::string> asked() const {
        std::vector<std::string> ids;
        for (const auto& b : linear.bodies()) ids.push_back(b["variables"].value("id", ""));
        return ids;
    }
};

class WorktreeGc : public testing::Test {
protected:
    std::string add(const std::string& id) { return repos_.add_worktree(id, "kivo/" + id); }
    bool exists(const std::string& id) const {
        return fs::exists(fs::path(repos_.repo() + ".worktrees") / id);
    }
    std::string listed() { return repos_.git(repos_.repo(), {"worktree", "list", "--porcelain"}); }

    kivo_test::GitRepos repos_;
    Tracker tracker_;
    GoalSlot slot_;
};

TEST_F(WorktreeGc, RemovesOnlyFinishedCleanTreesOutsideLiveRuns) {
    add("ABC-1");                                  // completed, clean: removed
    const std::string dirty = add("ABC-2");        // completed, untracked file: kept
    repos_.write(dirty, "notes.txt", "draft");
    add("ABC-3");                                  // "Ready to Release", another type: removed
    add("ABC-4");                                  // started: kept
    add("run-live/ABC-5");                         // live run: kept, never asked
    add("run-old/ABC-6");                          // another run id: the issue decides
    add("ABC-7");                                  // unknown to the tracker: kept
    const std::string locked = add("ABC-8");       // git refuses: kept, the rest goes on
    repos_.git(repos_.repo(), {"worktree", "lock", locked});
    tracker_.states = {{"ABC-1", {"Done", "completed"}},     {"ABC-2", {"Done", "completed"}},
                       {"ABC-3", {"Ready to Release", "started"}},
                       {"ABC-4", {"In Progress", "started"}}, {"ABC-5", {"Done", "completed"}},
                       {"ABC-6", {"Canceled", "canceled"}},  {"ABC-8", {"Done", "completed"}}};
    slot_.with_lock([](GoalSlotState& s) { s.handles["run-live"].run_id = "run-live"; });

    kivo_test::LogCapture log;
    gc_terminal_worktrees(slot_, tracker_.linear.client, repos_.dir().path());

    EXPECT_THAT(tracker_.asked(), UnorderedElementsAreArray(std::vector<std::string>{
                                      "ABC-1", "ABC-2", "ABC-3", "ABC-4", "ABC-6", "ABC-7",
                                      "ABC-8"}));
    for (const char* gone : {"ABC-1", "ABC-3", "run-old/ABC-6"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(exists(gone));
        EXPECT_THAT(listed(), ::testing::Not(HasSubstr(gone)));
    }
    for (const char* kept : {"ABC-2", "ABC-4", "run-live/ABC-5", "ABC-7", "ABC-8"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(exists(kept));
    }
    EXPECT_THAT(log.lines_with("worktree-GC"),
                UnorderedElementsAre(
                    HasSubstr("WARN kivo_core::orchestrator::scheduler: worktree-GC: снесено "
                              "терминальное чистое дерево wt_id=ABC-1"),
                    HasSubstr("WARN kivo_core::orchestrator::scheduler: worktree-GC: снесено "
                              "терминальное чистое дерево wt_id=ABC-3"),
                    HasSubstr("WARN kivo_core::orchestrator::scheduler: worktree-GC: снесено "
                              "терминальное чистое дерево wt_id=run-old/ABC-6"),
                    HasSubstr("DEBUG kivo_core::orchestrator::scheduler: worktree-GC: снос "
                              "пропущен wt_id=ABC-8 e=\"git [\\\"worktree\\\", \\\"remove\\\""),
                    HasSubstr("WARN kivo_daemon: worktree-GC: убраны терминальные чистые "
                              "per-issue деревья на старте pruned=3")));
}

TEST_F(WorktreeGc, WithoutATrackerEveryTreeStays) {
    add("ABC-1");
    tracker_.states = {{"ABC-1", {"Done", "completed"}}};
    kivo_test::LogCapture log;
    gc_terminal_worktrees(slot_,
                          std::unexpected(kivo_core::linear::LinearError{
                              kivo_core::linear::LinearError::NoApiKey{}}),
                          repos_.dir().path());
    EXPECT_TRUE(exists("ABC-1"));
    EXPECT_THAT(tracker_.asked(), IsEmpty());
    EXPECT_THAT(log.lines_with("worktree-GC"),
                ElementsAre(HasSubstr("WARN kivo_daemon: worktree-GC: linear недоступен — свип "
                                      "пропущен (деревья сохранены) e=")));
}

// Worktrees of runs that ended (a crash cut them off before their clean-up) go when clean and
// merged, tracker or not; one holding commits not on the base stays while its issue is not
// known finished; those of runs that go on stay. A removed tree's merged branch goes with it.
TEST_F(WorktreeGc, CleanTreesOfEndedRunsGoWithoutTheTrackerAndTheirMergedBranches) {
    add("run-done/ABC-1");                           // ended, clean, merged: tree and branch go
    const std::string work = add("run-done/ABC-2");  // ended, clean, unmerged: all stays
    repos_.write(work, "w.txt", "work");
    repos_.commit(work, "ABC-2: work");
    const std::string dirty = add("run-done/ABC-3");  // ended but dirty: stays
    repos_.write(dirty, "notes.txt", "draft");
    const std::string off = add("run-done/ABC-8");  // ended, its commit off the branch: stays
    repos_.git(off, {"checkout", "-q", "--detach"});
    repos_.write(off, "w.txt", "work");
    repos_.commit(off, "ABC-8: work");
    add("run-open/ABC-4");                           // stored as running: stays
    add("run-queued/ABC-5");                         // about to be continued: stays
    add("run-resumed/ABC-7");  // closed, but its resume under a new id takes it over: stays
    add("run-unknown/ABC-6");                        // not this daemon's run: the tracker decides
    slot_.with_lock([](GoalSlotState& s) {
        s.runs["run-done"].phase = "failed";
        s.runs["run-open"].phase = "running";
        s.runs["run-queued"].phase = "failed";
        s.resume_queue.push_back({.run_id = "run-queued", .target = "ABC-5"});
        s.runs["run-resumed"].phase = "failed";
        s.resume_queue.push_back({.target = "ABC-7", .resumed_from = "run-resumed"});
    });

    gc_terminal_worktrees(slot_,
                          std::unexpected(kivo_core::linear::LinearError{
                              kivo_core::linear::LinearError::NoApiKey{}}),
                          repos_.dir().path());

    EXPECT_FALSE(exists("run-done/ABC-1"));
    for (const char* kept :
         {"run-done/ABC-2", "run-done/ABC-3", "run-open/ABC-4", "run-queued/ABC-5",
          "run-unknown/ABC-6", "run-resumed/ABC-7", "run-done/ABC-8"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(exists(kept));
    }
    const std::string branches = repos_.git(repos_.repo(), {"branch", "--list", "kivo/*"});
    EXPECT_THAT(branches, ::testing::Not(HasSubstr("kivo/run-done/ABC-1")));
    EXPECT_THAT(branches, HasSubstr("kivo/run-done/ABC-2"));
    EXPECT_THAT(tracker_.asked(), IsEmpty());
}

// An ended run's tree that holds unmerged work goes only once the tracker says its issue is
// finished (its branch kept); branches without a tree go once merged, except an open run's.
TEST_F(WorktreeGc, UnmergedWorkOfEndedRunsStaysUntilItsIssueIsFinishedAndMergedBranchesGo) {
    for (const char* id : {"run-done/ABC-1", "run-done/ABC-2"}) {
        const std::string work = add(id);
        repos_.write(work, "w.txt", id);
        repos_.commit(work, id);
    }
    const std::string unmerged = add("run-done/ABC-3");  // its tree is gone, its commit not
    repos_.write(unmerged, "w.txt", "ABC-3");
    repos_.commit(unmerged, "ABC-3");
    for (const char* id : {"run-done/ABC-3", "run-done/ABC-4", "run-open/ABC-5"}) {
        if (!exists(id)) add(id);
        repos_.git(repos_.repo(), {"worktree", "remove", repos_.repo() + ".worktrees/" + id});
    }
    tracker_.states = {{"ABC-1", {"Done", "completed"}}, {"ABC-2", {"In Progress", "started"}}};
    slot_.with_lock([](GoalSlotState& s) {
        s.runs["run-done"].phase = "stopped";
        s.runs["run-open"].phase = "running";
    });

    kivo_test::LogCapture log;
    gc_terminal_worktrees(slot_, tracker_.linear.client, repos_.dir().path());

    EXPECT_FALSE(exists("run-done/ABC-1"));
    EXPECT_TRUE(exists("run-done/ABC-2"));
    EXPECT_THAT(tracker_.asked(), UnorderedElementsAre("ABC-1", "ABC-2"));
    EXPECT_EQ(repos_.git(repos_.repo(),
                         {"for-each-ref", "--format=%(refname:short)", "refs/heads/kivo/"}),
              "kivo/run-done/ABC-1\nkivo/run-done/ABC-2\nkivo/run-done/ABC-3\nkivo/run-open/ABC-5");
    EXPECT_THAT(log.lines_with("влитая ветка без дерева удалена"),
                ElementsAre(HasSubstr("branch=kivo/run-done/ABC-4")));
}

// An ended run's tree that holds uncommitted files is swept once its issue is finished, files
// and all, and named in the log; its branch goes only when merged. Dirty trees of no ended run,
// or of an unfinished issue, stay, and so does a forgotten run's: its work is a later run's to
// take over or name.
TEST_F(WorktreeGc, AnEndedRunsDirtyTreeGoesOnceItsIssueIsFinished) {
    const auto dirty = [&](const std::string& id, bool committed) {
        const std::string tree = add(id);
        if (committed) {
            repos_.write(tree, "w.txt", id);
            repos_.commit(tree, id);
        }
        repos_.write(tree, "draft.txt", "unsaved");
    };
    dirty("run-done/ABC-1", false);     // finished: goes, its merged branch too
    dirty("run-done/ABC-2", true);      // finished: goes, its unmerged branch stays
    dirty("run-done/ABC-3", false);     // not finished: stays
    dirty("ABC-4", false);              // no run's: stays
    dirty("run-unknown/ABC-5", false);  // not a run this daemon knows: stays
    dirty("run-forgot/ABC-6", false);   // forgotten: stays
    tracker_.states = {
        {"ABC-1", {"Done", "completed"}},      {"ABC-2", {"Ready to Release", "started"}},
        {"ABC-3", {"In Progress", "started"}}, {"ABC-4", {"Done", "completed"}},
        {"ABC-5", {"Done", "completed"}},      {"ABC-6", {"Done", "completed"}}};
    slot_.with_lock([](GoalSlotState& s) {
        s.runs["run-done"].phase = "failed";
        s.forgotten["run-forgot"] = 100;
    });

    kivo_test::LogCapture log;
    gc_terminal_worktrees(slot_, tracker_.linear.client, repos_.dir().path());

    for (const char* gone : {"run-done/ABC-1", "run-done/ABC-2"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(exists(gone));
        EXPECT_THAT(listed(), ::testing::Not(HasSubstr(gone)));
    }
    for (const char* kept : {"run-done/ABC-3", "ABC-4", "run-unknown/ABC-5", "run-forgot/ABC-6"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(fs::path(repos_.repo() + ".worktrees") / kept / "draft.txt"));
    }
    EXPECT_EQ(repos_.git(repos_.repo(),
                         {"for-each-ref", "--format=%(refname:short)", "refs/heads/kivo/"}),
              "kivo/ABC-4\nkivo/run-done/ABC-2\nkivo/run-done/ABC-3\nkivo/run-forgot/ABC-6\n"
              "kivo/run-unknown/ABC-5");
    const std::string trees = repos_.repo() + ".worktrees/";
    EXPECT_THAT(log.lines_with("worktree-GC: снесено"),
                UnorderedElementsAre(
                    HasSubstr("WARN kivo_core::orchestrator::scheduler: worktree-GC: снесено "
                              "дерево завершённой задачи вместе с незакоммиченными файлами "
                              "wt_id=run-done/ABC-1 path=" +
                              trees + "run-done/ABC-1"),
                    HasSubstr("WARN kivo_core::orchestrator::scheduler: worktree-GC: снесено "
                              "дерево завершённой задачи вместе с незакоммиченными файлами "
                              "wt_id=run-done/ABC-2 path=" +
                              trees + "run-done/ABC-2")));
}

// A run's folder that nothing is left in goes, whether the sweep removed its last tree or an
// earlier end did; an open run's stays, its trees may be on their way.
TEST_F(WorktreeGc, RunFoldersThatNothingIsLeftInGoExceptOpenRuns) {
    add("run-done/ABC-1");  // ended, clean, merged: the tree goes, then its folder
    fs::create_directories(repos_.repo() + ".worktrees/run-old");
    fs::create_directories(repos_.repo() + ".worktrees/run-open");
    add("run-kept/ABC-2");  // not known to be finished: stays with its folder
    slot_.with_lock([](GoalSlotState& s) {
        s.runs["run-done"].phase = "failed";
        s.runs["run-open"].phase = "running";
    });

    gc_terminal_worktrees(slot_, tracker_.linear.client, repos_.dir().path());

    EXPECT_FALSE(exists("run-done"));
    EXPECT_FALSE(exists("run-old"));
    EXPECT_TRUE(exists("run-open"));
    EXPECT_TRUE(exists("run-kept/ABC-2"));
}

// An ended run's clean tree with its submodules checked out goes as any other: git removes
// such a tree only forced.
TEST_F(WorktreeGc, AnEndedRunsCleanTreeWithSubmodulesGoes) {
    const std::string lib = repos_.add_plain_repo("lib", "data.txt", "data\n");
    repos_.add_submodule(repos_.repo(), lib, "sub");
    repos_.commit(repos_.repo(), "sub");
    const std::string tree = add("run-done/ABC-1");
    repos_.git(tree, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
    ASSERT_TRUE(fs::exists(tree + "/sub/data.txt"));
    slot_.with_lock([](GoalSlotState& s) { s.runs["run-done"].phase = "failed"; });

    gc_terminal_worktrees(slot_, tracker_.linear.client, repos_.dir().path());

    EXPECT_FALSE(exists("run-done/ABC-1"));
    EXPECT_THAT(listed(), ::testing::Not(HasSubstr("run-done/ABC-1")));
}

TEST_F(WorktreeGc, ABaseWithoutWorktreesLogsNothing) {
    kivo_test::TempDir empty;
    kivo_test::LogCapture log;
    gc_terminal_worktrees(slot_, tracker_.linear.client, empty.path());
    gc_terminal_worktrees(slot_, tracker_.linear.client, empty / "missing");
    EXPECT_THAT(log.text(), IsEmpty());
    EXPECT_THAT(tracker_.asked(), IsEmpty());
}

}  // namespace
}  // namespace kivo_daemon
