#include "daemon/boot/worktree_gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/linear/issue.h"
#include "core/linear/state.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/worktree.h"
#include "core/util/blocking_pool.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/verify/run_git.h"

namespace kivo_daemon {

namespace fs = std::filesystem;
namespace linear = kivo_core::linear;
namespace log = kivo_core::log;
namespace util = kivo_core::util;
using kivo_core::scheduler::run_git;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";
constexpr std::string_view kSchedulerTarget = "kivo_core::orchestrator::scheduler";
constexpr std::string_view kSuffix = ".worktrees";

// The entries of `dir` with their own type (links not followed) and UTF-8 names, in listing
// order; nothing when it cannot be listed.
std::vector<std::pair<std::string, fs::file_type>> list_dir(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::file_type>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (!util::is_valid_utf8(name)) continue;
        std::error_code type_ec;
        const fs::file_type type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        out.emplace_back(std::move(name), type);
    }
    return out;
}

// ".git" as a file or directory; a link counts when its target exists.
bool holds_git(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / ".git", ec);
}

// The runs the slot knows, split into those whose worktrees must stay (live, about to be
// continued, or stored as still running) and those that ended.
struct RunIds {
    std::set<std::string> open;
    std::set<std::string> closed;
};

RunIds run_ids(GoalSlot& slot) {
    return slot.with_lock([](GoalSlotState& s) {
        RunIds ids;
        for (const auto& [run_id, _] : s.handles) ids.open.insert(run_id);
        for (const auto& target : s.resume_queue) {
            if (target.run_id) ids.open.insert(*target.run_id);
            // Closed already, yet its clean worktrees are what its resumed run takes over.
            if (target.resumed_from) ids.open.insert(*target.resumed_from);
        }
        for (const auto& [run_id, status] : s.runs) {
            if (status.phase == "running") ids.open.insert(run_id);
        }
        for (const auto& [run_id, _] : s.runs) {
            if (!ids.open.contains(run_id)) ids.closed.insert(run_id);
        }
        return ids;
    });
}

// Whether the tracker says the issue is finished; a failed, unknown or unanswered fetch is
// not finished.
bool issue_finished(const linear::LinearClient& client, const std::string& key,
                    const std::stop_token& stop) {
    auto fetched = util::shared_blocking_pool().run(
        [client, key](std::stop_token call_stop) {
            return linear::fetch_issue(client, key, /*background=*/true, std::move(call_stop));
        },
        stop, util::deadline_in(kSweepCallLimit));
    if (!fetched || !*fetched) return false;
    const linear::LinearIssue& issue = **fetched;
    return linear::ready_to_release_state(issue.state_name) ||
           linear::is_closed_state_type(issue.state_type);
}

// Whether the tree holds no uncommitted or untracked change; none when git cannot tell.
std::optional<bool> is_clean(const fs::path& worktree, const std::stop_token& stop) {
    auto status = run_git(worktree.native(), {"status", "--porcelain"}, stop,
                          util::deadline_in(kSweepCallLimit));
    if (!status) return std::nullopt;
    return status->empty();
}

// The commit the tree's HEAD is on; "" when git cannot tell.
std::string head_of(const fs::path& worktree, const std::stop_token& stop) {
    auto head =
        run_git(worktree.native(), {"rev-parse", "HEAD"}, stop, util::deadline_in(kSweepCallLimit));
    return head ? *head : std::string();
}

// Whether `rev` holds commits that are not on the candidate's checkout's branch; true when git
// cannot tell (an empty `rev` included).
bool holds_unmerged(const WorktreeCandidate& c, const std::string& rev,
                    const std::stop_token& stop) {
    return kivo_core::scheduler::holds_unmerged_commits(c.repo, rev, stop).value_or(true);
}

// `force`: the tree's uncommitted and untracked files go with it.
std::expected<void, std::string> remove(const WorktreeCandidate& c, bool force,
                                        const std::stop_token& stop) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(c.path, ec))) return {};
    if (!util::is_valid_utf8(c.path.native())) {
        return std::unexpected(
            fmt::format("worktree path не utf8: {}", util::from_utf8_lossy(c.path.native())));
    }
    std::vector<std::string> args = {"worktree", "remove"};
    // git removes a tree with checked-out submodules only forced; the caller found it clean
    // (the status counts its submodules' changes too) unless `force`.
    if (force || kivo_core::scheduler::has_submodules(c.path)) args.emplace_back("--force");
    args.push_back(c.path.native());
    auto removed = run_git(c.repo.native(), args, stop, util::deadline_in(kSweepCallLimit));
    if (!removed) return std::unexpected(std::move(removed.error()));
    // A stale entry left in the checkout's list is harmless; the removal itself succeeded.
    (void)run_git(c.repo.native(), {"worktree", "prune"}, stop, util::deadline_in(kSweepCallLimit));
    // A branch whose work is not on the base stays: it may be all that is left of that work.
    if (auto deleted = kivo_core::scheduler::delete_merged_branch(c.repo, c.id, stop); !deleted) {
        log::debug(kSchedulerTarget, "worktree-GC: ветка оставлена (не влита)",
                   {{"wt_id", c.id}, {"e", deleted.error()}});
    }
    return {};
}

// Deletes the work-item branches whose commits are all on their checkout's branch and whose
// tree is gone (git refuses to delete a checked-out one), but none of a run still open.
void delete_merged_branches(const RunIds& runs, const fs::path& base, const std::stop_token& stop) {
    const auto open = [&](std::string_view key) {
        const size_t slash = key.find('/');
        return slash != std::string_view::npos &&
               runs.open.contains(std::string(key.substr(0, slash)));
    };
    for (const auto& [name, type] : list_dir(base)) {
        if (stop.stop_requested()) return;
        if (!name.ends_with(kSuffix) || type != fs::file_type::directory) continue;
        const fs::path repo = base / name.substr(0, name.size() - kSuffix.size());
        for (const std::string& branch : kivo_core::scheduler::delete_merged_branches(
                 repo, "", open, stop, util::deadline_in(kSweepCallLimit))) {
            log::info(kSchedulerTarget, "worktree-GC: влитая ветка без дерева удалена",
                      {{"branch", branch}});
        }
    }
}

// Removes the run folders under each "<repo>.worktrees" that nothing is left in (their trees
// removed, or never made), except those of runs still open, whose trees may be on their way.
void remove_emptied_run_folders(GoalSlot& slot, const fs::path& base, const std::stop_token& stop) {
    for (const auto& [name, type] : list_dir(base)) {
        if (!name.ends_with(kSuffix) || type != fs::file_type::directory) continue;
        for (const auto& [child, child_type] : list_dir(base / name)) {
            if (stop.stop_requested()) return;
            if (child_type != fs::file_type::directory) continue;
            // Read again here: a run started since the sweep began makes its folder first.
            if (run_ids(slot).open.contains(child)) continue;
            (void)kivo_core::scheduler::remove_empty_folder(base / name / child);
        }
    }
}

}  // namespace

std::vector<WorktreeCandidate> collect_worktree_candidates(const fs::path& base) {
    std::vector<WorktreeCandidate> out;
    for (const auto& [name, type] : list_dir(base)) {
        if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
        if (type != fs::file_type::directory) continue;
        const fs::path repo = base / name.substr(0, name.size() - kSuffix.size());
        const fs::path group_dir = base / name;
        for (const auto& [child, child_type] : list_dir(group_dir)) {
            if (child_type != fs::file_type::directory) continue;
            const fs::path child_dir = group_dir / child;
            if (holds_git(child_dir)) {
                out.push_back({repo, child, child_dir});
                continue;
            }
            for (const auto& [grandchild, grand_type] : list_dir(child_dir)) {
                if (grand_type != fs::file_type::directory) continue;
                out.push_back({repo, child + "/" + grandchild, child_dir / grandchild});
            }
        }
    }
    return out;
}

void gc_terminal_worktrees(
    GoalSlot& slot, const std::expected<linear::LinearClient, linear::LinearError>& client,
    const fs::path& base, std::stop_token stop) {
    if (!client) {
        log::warn(kTarget, "worktree-GC: linear недоступен — свип пропущен (деревья сохранены)",
                  {{"e", client.error().to_string()}});
    }
    const RunIds runs = run_ids(slot);
    size_t pruned = 0;
    for (const WorktreeCandidate& c : collect_worktree_candidates(base)) {
        if (stop.stop_requested()) break;
        std::string key = c.id;
        bool run_ended = false;
        if (const size_t slash = c.id.find('/'); slash != std::string::npos) {
            const std::string run_id = c.id.substr(0, slash);
            if (runs.open.contains(run_id)) continue;
            // Nothing will work in a worktree of an ended run again, whatever its issue's state
            // (a crash can cut a run off before its clean-up).
            run_ended = runs.closed.contains(run_id);
            key = c.id.substr(slash + 1);
        }
        // The tree's status is read once, and only when it decides something.
        std::optional<std::optional<bool>> status_read;
        const auto clean = [&] {
            if (!status_read) status_read = is_clean(c.path, stop);
            return *status_read;
        };
        // An ended run's tree goes without asking only when it holds nothing: no uncommitted
        // file, and no commit that is not on the base (all that may be left of that work), on
        // its branch or where a session left its HEAD.
        const bool holds_nothing =
            run_ended && clean().value_or(false) &&
            !holds_unmerged(c, kivo_core::scheduler::worktree_branch(c.id), stop) &&
            !holds_unmerged(c, head_of(c.path, stop), stop);
        if (!holds_nothing) {
            if (!client || !issue_finished(*client, key, stop)) continue;
            // Once its issue is finished, an ended run's tree goes with its uncommitted files:
            // no later run takes it over, so it would stay for good. Any other dirty tree
            // stays, and so does one git cannot read.
            if (!clean() || (!*clean() && !run_ended)) continue;
        }
        const bool dirty = !clean().value_or(true);
        if (auto removed = remove(c, dirty, stop); !removed) {
            log::debug(kSchedulerTarget, "worktree-GC: снос пропущен",
                       {{"wt_id", c.id}, {"e", removed.error()}});
            continue;
        }
        ++pruned;
        if (!dirty) {
            log::warn(kSchedulerTarget, "worktree-GC: снесено терминальное чистое дерево",
                      {{"wt_id", c.id}});
        } else {
            log::warn(kSchedulerTarget,
                      "worktree-GC: снесено дерево завершённой задачи вместе с незакоммиченными "
                      "файлами",
                      {{"wt_id", c.id}, {"path", c.path.native()}});
        }
    }
    if (pruned > 0) {
        log::warn(kTarget, "worktree-GC: убраны терминальные чистые per-issue деревья на старте",
                  {{"pruned", pruned}});
    }
    remove_emptied_run_folders(slot, base, stop);
    delete_merged_branches(runs, base, stop);
}

}  // namespace kivo_daemon
