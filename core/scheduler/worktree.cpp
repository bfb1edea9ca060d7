#include "core/scheduler/worktree.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/scheduler/fanout.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/submodules.h"
#include "core/util/debug_text.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/verify/path_component.h"
#include "core/verify/run_git.h"
#include "core/verify/uncommitted.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::scheduler";
// (issue, run, branch, where the work is: its commit and its tree, why it was not taken over)
constexpr std::string_view kWorkLeftBehind =
    "{}: работа прогона {} осталась на ветке {} ({}) — {}; нужен человек";
// Why the work of a run waiting for its restart is not taken.
constexpr std::string_view kLeftToRestart = "прогон ждёт авто-перезапуска, работа оставлена ему";

std::string refused_key(std::string_view key) {
    return "worktree key не годится для пути: " + util::debug_quote(key);
}

// git gets the path as an argument and prints it back in its messages as text.
std::expected<std::string, std::string> utf8_path(const std::filesystem::path& path) {
    if (!util::is_valid_utf8(path.native())) {
        return std::unexpected("worktree path не utf8: " + util::debug_quote(path.native()));
    }
    return path.native();
}

}  // namespace

std::filesystem::path worktree_path(const std::filesystem::path& repo, std::string_view key) {
    // "site/" names the same checkout as "site".
    std::string checkout = repo.native();
    while (checkout.size() > 1 && checkout.ends_with('/')) checkout.pop_back();
    const std::filesystem::path path(checkout);
    const std::string last = path.filename().native();
    const bool usable = !last.empty() && last != "." && last != ".." && util::is_valid_utf8(last);
    const std::string name = usable ? last : "repo";
    return path.parent_path() / (name + ".worktrees") / key;
}

std::expected<void, std::string> check_worktree_key(std::string_view key) {
    const auto slash = key.find('/');
    const bool ok = slash == std::string_view::npos ? is_path_component(key)
                                                    : is_path_component(key.substr(0, slash)) &&
                                                          is_path_component(key.substr(slash + 1));
    if (!ok) return std::unexpected(refused_key(key));
    return {};
}

std::optional<std::string> branch_name_fault(std::string_view name) {
    if (name.empty()) return "пустое имя";
    if (name.starts_with('-')) return "начинается с \"-\"";
    if (name == "HEAD" || name == "@") return "зарезервированное имя";
    if (name.ends_with('.')) return "кончается на \".\"";
    if (name.find("..") != std::string_view::npos) return "содержит \"..\"";
    if (name.find("@{") != std::string_view::npos) return "содержит \"@{\"";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return "содержит управляющий символ";
        if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
            return fmt::format("содержит {}", util::debug_quote(std::string_view(&c, 1)));
        }
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty()) return "пустая часть между \"/\"";
        if (part.starts_with('.')) return "часть начинается с \".\"";
        if (part.ends_with(".lock")) return "часть кончается на \".lock\"";
        if (slash == std::string_view::npos) return std::nullopt;
        start = slash + 1;
    }
}

std::expected<std::string, std::string> issue_worktree_key(const CheckoutContext& context,
                                                           std::string_view identifier) {
    std::string key = worktree_key_for(context, identifier);
    // Checked apart: without a prefix a "/" in the identifier would pass for the prefix's. A
    // leading "-" would read as an option wherever the name reaches git.
    const auto component = [](std::string_view part) {
        return is_path_component(part) && !part.starts_with('-');
    };
    const bool ok =
        component(identifier) && (!context.key_prefix || component(*context.key_prefix));
    if (!ok) return std::unexpected(refused_key(key));
    const std::string branch = "kivo/" + key;
    if (auto fault = branch_name_fault(branch)) {
        return std::unexpected(
            fmt::format("ветка {} не годится для git: {}", util::debug_quote(branch), *fault));
    }
    return key;
}

std::expected<std::filesystem::path, std::string> ensure_worktree(const std::filesystem::path& repo,
                                                                  std::string_view key,
                                                                  std::stop_token stop) {
    // Before any look at the disk: a key like "../site" would name the checkout itself.
    if (auto checked = check_worktree_key(key); !checked) return std::unexpected(checked.error());
    std::filesystem::path path = worktree_path(repo, key);
    std::error_code ec;
    // A linked worktree has a ".git" file, a checkout a directory; either is reused as it is.
    if (std::filesystem::exists(path / ".git", ec)) return path;
    auto text = utf8_path(path);
    if (!text) return std::unexpected(text.error());
    const std::string branch = worktree_branch(key);
    auto created = run_git(repo.native(), {"worktree", "add", "-b", branch, *text, "HEAD"}, stop);
    if (created) return path;
    // A cancelled caller gets no second git started.
    if (stop.stop_requested()) return std::unexpected(created.error());
    // Usually the branch is left from an earlier run whose worktree is gone: take it up.
    if (auto added = run_git(repo.native(), {"worktree", "add", *text, branch}, stop); !added) {
        return std::unexpected(added.error());
    }
    return path;
}

std::expected<void, std::string> remove_worktree(const std::filesystem::path& repo,
                                                 std::string_view key, std::stop_token stop) {
    if (auto checked = check_worktree_key(key); !checked) return std::unexpected(checked.error());
    const std::filesystem::path path = worktree_path(repo, key);
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return {};
    }
    auto text = utf8_path(path);
    if (!text) return std::unexpected(text.error());
    // A removal that succeeds drops the worktree's entry from git's list itself; one that fails
    // may leave an entry whose directory is gone, which only a prune tidies.
    if (auto removed = run_git(repo.native(), {"worktree", "remove", "--force", *text}, stop);
        !removed) {
        (void)run_git(repo.native(), {"worktree", "prune"}, stop);
        return std::unexpected(removed.error());
    }
    if (auto deleted = delete_merged_branch(repo, key, stop); !deleted) {
        log::debug(kTarget, "ветка worktree оставлена (не влита)",
                   {{"key", key}, {"e", deleted.error()}});
    }
    return {};
}

namespace {

// The tree `branch` is checked out in, by the checkout's list of worktrees; none when no tree
// has it (or the list cannot be read).
std::optional<std::filesystem::path> tree_of_branch(const std::filesystem::path& repo,
                                                    std::string_view branch,
                                                    const std::stop_token& stop) {
    auto list = run_git(repo.native(), {"worktree", "list", "--porcelain"}, stop);
    if (!list) return std::nullopt;
    const std::string wanted = "branch refs/heads/" + std::string(branch);
    std::optional<std::filesystem::path> tree;
    const std::string_view text = *list;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with("worktree ")) {
            tree = std::filesystem::path(std::string(line.substr(9)));
        } else if (line == wanted) {
            return tree;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Moves the tree `from` on `from_branch`, with its uncommitted and untracked files, to `to` on
// `to_branch`. A tree left in the middle of a rebase (a merge fix cut off) is first brought back
// to its branch as it was; one whose HEAD a session moved off the branch (a commit on a detached
// HEAD or a side branch) has the branch take that HEAD where it fast-forwards to it.
std::expected<std::filesystem::path, std::string> move_tree(const std::filesystem::path& repo,
                                                            const std::string& from,
                                                            const std::string& to,
                                                            const std::string& from_branch,
                                                            const std::string& to_branch,
                                                            const std::stop_token& stop) {
    std::optional<std::string> on = head_branch(from, stop);
    if (!on && run_git(from, {"rebase", "--abort"}, stop)) {
        log::info(kTarget, "прерванный rebase в worktree отменён", {{"path", from}});
        on = head_branch(from, stop);
    }
    // What the session committed off the branch is its work as much as what it committed on
    // it: the proof would take it onto the branch the same way.
    if (!on || *on != from_branch) {
        const BranchCheck kept = keep_head_on_branch(from, from_branch, stop);
        if (kept.kind != BranchCheck::Kind::Taken && kept.kind != BranchCheck::Kind::OnBranch) {
            return std::unexpected(fmt::format("worktree не на ветке {}", from_branch));
        }
        if (kept.kind == BranchCheck::Kind::Taken) {
            log::info(kTarget, "коммит worktree взят на его ветку",
                      {{"path", from},
                       {"branch", from_branch},
                       {"commit", kept.commit},
                       {"from", kept.from}});
        }
    }
    // Uncommitted and untracked files move with the tree: they are the interrupted session's
    // work in progress, which the next session of the issue goes on with.
    // Renamed first: git moves the tree's HEAD along, and a refused rename leaves all as it was.
    if (auto renamed = run_git(repo.native(), {"branch", "-m", from_branch, to_branch}, stop);
        !renamed) {
        return std::unexpected(std::move(renamed.error()));
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
    auto aside = set_submodule_clones_aside(from);
    if (!aside) {
        (void)run_git(repo.native(), {"branch", "-m", to_branch, from_branch});
        return std::unexpected(std::move(aside.error()));
    }
    auto moved = run_git(repo.native(), {"worktree", "move", from, to}, stop);
    const std::string& now = moved ? to : from;
    if (*aside) {
        if (auto back = put_submodule_clones_back(**aside, from, now); !back) {
            // The tree is where it is; a submodule whose clone lost it shows as changed, which
            // its issue's proof refuses.
            log::warn(kTarget, "сабмодули worktree не связаны после переноса",
                      {{"path", now}, {"e", back.error()}});
        }
    }
    if (!moved) {
        (void)run_git(repo.native(), {"branch", "-m", to_branch, from_branch});
        return std::unexpected(std::move(moved.error()));
    }
    return std::filesystem::path(to);
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> take_over_worktree(
    const std::filesystem::path& repo, std::string_view from_key, std::string_view to_key,
    std::stop_token stop) {
    if (auto checked = check_worktree_key(from_key); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check_worktree_key(to_key); !checked) {
        return std::unexpected(checked.error());
    }
    std::filesystem::path to = worktree_path(repo, to_key);
    std::error_code ec;
    if (std::filesystem::exists(to / ".git", ec)) return std::nullopt;
    auto to_text = utf8_path(to);
    if (!to_text) return std::unexpected(to_text.error());
    const std::string from_branch = worktree_branch(from_key);
    const std::string to_branch = worktree_branch(to_key);

    const std::filesystem::path own = worktree_path(repo, from_key);
    const bool own_tree = std::filesystem::exists(own / ".git", ec);
    // Most earlier runs had no work of the issue: their refs say so without a git.
    if (!own_tree && ref_surely_missing(repo.native(), from_branch)) return std::nullopt;
    // The branch is in its own tree, or in the tree of a run whose take-over was cut between
    // the rename and the move; a tree cut off mid-rebase is on no branch and is found by path.
    std::optional<std::filesystem::path> from = tree_of_branch(repo, from_branch, stop);
    if (!from && own_tree) from = own;
    if (from && std::filesystem::exists(*from / ".git", ec)) {
        auto from_text = utf8_path(*from);
        if (!from_text) return std::unexpected(from_text.error());
        auto moved = move_tree(repo, *from_text, *to_text, from_branch, to_branch, stop);
        if (!moved) return std::unexpected(std::move(moved.error()));
        return std::move(*moved);
    }
    // A branch whose tree is gone: only its commits are worth taking; a merged one is left to
    // the sweep.
    if (from) (void)run_git(repo.native(), {"worktree", "prune"}, stop);
    if (!holds_unmerged_commits(repo, from_branch, stop).value_or(false)) return std::nullopt;
    if (auto renamed = run_git(repo.native(), {"branch", "-m", from_branch, to_branch}, stop);
        !renamed) {
        return std::unexpected(std::move(renamed.error()));
    }
    std::filesystem::create_directories(to.parent_path(), ec);
    if (auto added = run_git(repo.native(), {"worktree", "add", *to_text, to_branch}, stop);
        !added) {
        (void)run_git(repo.native(), {"branch", "-m", to_branch, from_branch});
        return std::unexpected(std::move(added.error()));
    }
    return to;
}

void BackgroundRemovals::start(std::function<void()> removal) {
    // Removals that have ended give their threads back first.
    std::erase_if(tasks_, [](util::Task<void>& task) {
        if (!task.finished()) return false;
        (void)task.join({});
        return true;
    });
    tasks_.push_back(util::spawn(kTarget, [removal = std::move(removal)](std::stop_token) { removal(); }));
}

void BackgroundRemovals::wait() {
    // The removals stop with the run's own stop token, not with this wait.
    for (util::Task<void>& task : tasks_) (void)task.join({});
    tasks_.clear();
}

std::string worktree_branch(std::string_view key) { return "kivo/" + std::string(key); }

std::expected<void, std::string> delete_merged_branch(const std::filesystem::path& repo,
                                                      std::string_view key, std::stop_token stop) {
    if (auto checked = check_worktree_key(key); !checked) return std::unexpected(checked.error());
    // "-d", never "-D": a branch whose work is not on the base yet is the only copy of it.
    auto deleted = run_git(repo.native(), {"branch", "-d", worktree_branch(key)}, stop);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

std::expected<bool, std::string> holds_unmerged_commits(const std::filesystem::path& repo,
                                                        std::string_view rev,
                                                        std::stop_token stop) {
    if (rev.empty() || rev.starts_with('-')) {
        return std::unexpected("ревизия не годится: " + util::debug_quote(rev));
    }
    auto ahead = run_git(repo.native(),
                         {"rev-list", "--max-count=1", std::string(rev), "--not", "HEAD", "--"},
                         std::move(stop));
    if (!ahead) return std::unexpected(std::move(ahead.error()));
    return !ahead->empty();
}

std::vector<std::string> delete_merged_branches(const std::filesystem::path& repo,
                                                std::string_view under,
                                                const std::function<bool(std::string_view)>& keep,
                                                std::stop_token stop, util::Deadline deadline) {
    constexpr std::string_view kPrefix = "kivo/";
    std::vector<std::string> deleted;
    auto merged = run_git(repo.native(),
                          {"for-each-ref", "--merged", "HEAD", "--format=%(refname:short)",
                           "refs/heads/kivo/" + std::string(under)},
                          stop, deadline);
    if (!merged) return deleted;
    std::string_view text = *merged;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view branch = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!branch.starts_with(kPrefix)) continue;
        const std::string_view key = branch.substr(kPrefix.size());
        if (keep(key) || !check_worktree_key(key)) continue;
        // "-d" again: the branch may have moved since the list was read.
        if (run_git(repo.native(), {"branch", "-d", std::string(branch)}, stop, deadline)) {
            deleted.emplace_back(branch);
        }
    }
    return deleted;
}

void remove_earlier_runs_leftovers(const CheckoutContext& context, std::stop_token stop) {
    if (!context.worktrees) return;
    std::set<std::string, std::less<>> runs(context.earlier_runs.begin(),
                                            context.earlier_runs.end());
    if (context.resumed_from) runs.insert(*context.resumed_from);
    if (runs.empty()) return;
    // Every other branch stays: a live run's, a queued run's, one of no run.
    const auto keep = [&](std::string_view key) {
        const std::size_t slash = key.find('/');
        return slash == std::string_view::npos || !runs.contains(key.substr(0, slash));
    };
    const std::filesystem::path base = context.repo_base.value_or(repo_base());
    constexpr std::string_view kSuffix = ".worktrees";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().native();
        if (!name.ends_with(kSuffix) || !entry.is_directory(ec)) continue;
        const std::filesystem::path checkout = base / name.substr(0, name.size() - kSuffix.size());
        // The runs' folders as the disk lists them: a daemon's whole history of runs costs no
        // look-up per run.
        std::error_code groups_ec;
        for (const auto& group : std::filesystem::directory_iterator(entry.path(), groups_ec)) {
            if (stop.stop_requested()) return;
            const std::string run = group.path().filename().native();
            if (!runs.contains(run)) continue;
            std::error_code list_ec;
            for (const auto& tree : std::filesystem::directory_iterator(group.path(), list_ec)) {
                const std::string key = run + "/" + tree.path().filename().native();
                if (!check_worktree_key(key) ||
                    !std::filesystem::exists(tree.path() / ".git", ec)) {
                    continue;
                }
                auto status = run_git(tree.path().native(), {"status", "--porcelain"}, stop);
                auto head = run_git(tree.path().native(), {"rev-parse", "HEAD"}, stop);
                if (!status || !status->empty() || !head ||
                    holds_unmerged_commits(checkout, *head, stop).value_or(true)) {
                    continue;
                }
                if (auto removed = context.worktrees->remove(checkout, key, stop); !removed) {
                    log::debug(kTarget, "worktree прошлого прогона не убран",
                               {{"key", key}, {"e", removed.error()}});
                }
            }
        }
        if (stop.stop_requested()) return;
        (void)delete_merged_branches(checkout, "", keep, stop);
    }
}

bool remove_empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::symlink_status(folder, ec).type() !=
        std::filesystem::file_type::directory) {
        return false;
    }
    // A directory is removed only empty: whatever was put in it meanwhile keeps it.
    return std::filesystem::remove(folder, ec) && !ec;
}

void remove_empty_run_folders(const CheckoutContext& context) {
    if (!context.worktrees || !context.key_prefix) return;
    std::vector<std::string> runs = context.earlier_runs;
    runs.push_back(*context.key_prefix);
    if (context.resumed_from) runs.push_back(*context.resumed_from);
    const std::filesystem::path base = context.repo_base.value_or(repo_base());
    constexpr std::string_view kSuffix = ".worktrees";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        if (!entry.path().filename().native().ends_with(kSuffix)) continue;
        for (const std::string& run : runs) {
            if (is_path_component(run)) (void)remove_empty_folder(entry.path() / run);
        }
    }
}

std::expected<std::filesystem::path, std::string> GitWorktrees::ensure(
    const std::filesystem::path& repo, std::string_view key, std::stop_token stop) {
    return ensure_worktree(repo, key, std::move(stop));
}

std::expected<void, std::string> GitWorktrees::remove(const std::filesystem::path& repo,
                                                      std::string_view key, std::stop_token stop) {
    return remove_worktree(repo, key, std::move(stop));
}

std::expected<std::optional<std::filesystem::path>, std::string> GitWorktrees::take_over(
    const std::filesystem::path& repo, std::string_view from_key, std::string_view to_key,
    std::stop_token stop) {
    return take_over_worktree(repo, from_key, to_key, std::move(stop));
}

namespace {

// Where an earlier run's work of an issue is: the commit that holds it (the tree's HEAD when
// the run has a tree of the issue, else its branch's), "" when git cannot read it, and the
// tree, when there is one.
struct WorkLeft {
    std::string commit;
    std::optional<std::filesystem::path> tree;
};

// The earlier run's work of `from_key`, when its tree or branch holds any: uncommitted or
// untracked files in its tree (its own, or the one a take-over cut between its rename and its
// move left its branch in), or commits that are not on the checked-out branch, on the tree's
// HEAD (wherever a session left it) or on its branch. A tree git cannot read counts as holding
// work, so that it is named rather than silently left. None when it holds nothing.
std::optional<WorkLeft> work_left(const std::filesystem::path& checkout,
                                  const std::string& from_key, const std::stop_token& stop) {
    const std::string branch = worktree_branch(from_key);
    std::optional<std::filesystem::path> tree = worktree_path(checkout, from_key);
    std::error_code ec;
    if (!std::filesystem::exists(*tree / ".git", ec)) {
        // Most earlier runs had no work of the issue: their refs say so without a git.
        if (ref_surely_missing(checkout.native(), branch)) return std::nullopt;
        tree = tree_of_branch(checkout, branch, stop);
        if (tree && !std::filesystem::exists(*tree / ".git", ec)) tree.reset();
    }
    if (tree) {
        auto status = run_git(tree->native(), {"status", "--porcelain"}, stop);
        auto head = run_git(tree->native(), {"rev-parse", "HEAD"}, stop);
        if (!status || !status->empty() || !head ||
            holds_unmerged_commits(checkout, *head, stop).value_or(true)) {
            return WorkLeft{.commit = head.value_or(""), .tree = std::move(tree)};
        }
    }
    if (ref_surely_missing(checkout.native(), branch) ||
        !holds_unmerged_commits(checkout, branch, stop).value_or(false)) {
        return std::nullopt;
    }
    auto commit = run_git(checkout.native(), {"rev-parse", "--verify", "-q", branch}, stop);
    return WorkLeft{.commit = commit.value_or(""), .tree = std::nullopt};
}

// "коммит <12 hex>" and the tree's path, for a person to find the work by.
std::string where(const WorkLeft& work) {
    std::string text = work.commit.empty() ? std::string("коммит не прочитан")
                                           : "коммит " + work.commit.substr(0, 12);
    if (work.tree) text += ", дерево " + work.tree->native();
    return text;
}

// Before a run that goes on from earlier runs makes the worktree of `key`: takes over the
// newest earlier run's work of the issue (a tree with its uncommitted files, or a branch with
// commits off the base), so that it goes on in this run; when no earlier run holds work, the
// tree of the run it resumes is taken as it is. A tree or branch that holds work and is not
// taken, an older run's or a queued run's, is named in `left_behind`; one that holds nothing is
// not.
void take_over_earlier(const CheckoutContext& context, const std::filesystem::path& checkout,
                       std::string_view identifier, std::string_view key,
                       const std::stop_token& stop, std::vector<std::string>* left_behind) {
    std::error_code ec;
    if (std::filesystem::exists(worktree_path(checkout, key) / ".git", ec)) return;
    struct Earlier {
        std::string run;
        std::string from_key;
    };
    // A run id that names no worktree had none.
    const auto keyed = [&](const std::vector<std::string>& ids) {
        std::vector<Earlier> out;
        for (const std::string& run : ids) {
            CheckoutContext earlier = context;
            earlier.key_prefix = run;
            if (auto from_key = issue_worktree_key(earlier, identifier)) {
                out.push_back({run, std::move(*from_key)});
            }
        }
        return out;
    };
    std::vector<std::string> ids;
    if (context.resumed_from) ids.push_back(*context.resumed_from);
    for (const std::string& run : context.earlier_runs) {
        if (std::ranges::find(ids, run) == ids.end()) ids.push_back(run);
    }
    const std::vector<Earlier> runs = keyed(ids);
    const auto leave = [&](const Earlier& run, const WorkLeft& work, std::string_view why) {
        if (left_behind) {
            left_behind->push_back(fmt::format(kWorkLeftBehind, identifier, run.run,
                                               worktree_branch(run.from_key), where(work), why));
        }
    };
    const std::string to = worktree_path(checkout, key).native();
    // The take-over of `run`: whether it took something.
    const auto take = [&](const Earlier& run, const std::optional<WorkLeft>& work) {
        const std::string from = worktree_path(checkout, run.from_key).native();
        auto took = context.worktrees->take_over(checkout, run.from_key, key, stop);
        if (!took) {
            log::warn(kTarget, "worktree прерванного прогона не перенят — делаю свежий",
                      {{"issue", identifier}, {"from", from}, {"to", to}, {"e", took.error()}});
            if (work) leave(run, *work, took.error());
            return false;
        }
        if (!*took) return false;
        log::info(kTarget, "worktree прерванного прогона перенят",
                  {{"issue", identifier}, {"from", from}, {"to", to}});
        return true;
    };

    // Newest first, runs that hold nothing of the issue passed over: a newer run cut off before
    // its session did anything must not stand in the way of an older one's commits. Each run is
    // looked at after the take-overs before it, which may have moved the tree it looks for.
    bool taken = false;
    bool any_work = false;
    for (const Earlier& run : runs) {
        const std::optional<WorkLeft> work = work_left(checkout, run.from_key, stop);
        if (!work) continue;
        any_work = true;
        if (taken) {
            leave(run, *work, "взята работа более нового прогона");
        } else {
            taken = take(run, work);
        }
    }
    // Nothing holds work: the tree of the run this one resumes is taken as it is, with what its
    // ignored files hold (the builds a suite reuses). Any other run's tree that holds nothing
    // may stand on a base long gone by: the issue is worked in a fresh one.
    if (!any_work && !taken && context.resumed_from && !runs.empty() &&
        runs.front().run == *context.resumed_from) {
        taken = take(runs.front(), std::nullopt);
    }
    // A run the boot still restarts gets its work back from its restart.
    for (const Earlier& run : keyed(context.queued_runs)) {
        if (std::ranges::find(ids, run.run) != ids.end()) continue;
        if (auto held = work_left(checkout, run.from_key, stop)) {
            leave(run, *held, kLeftToRestart);
        }
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_issue_worktree(
    const CheckoutContext& context, std::string_view repo, std::string_view identifier,
    std::stop_token stop, std::vector<std::string>* left_behind) {
    std::filesystem::path checkout = repo_checkout_path(context, repo);
    if (!context.worktrees) return checkout;
    std::expected<std::filesystem::path, std::string> made;
    if (auto key = issue_worktree_key(context, identifier)) {
        take_over_earlier(context, checkout, identifier, *key, stop, left_behind);
        made = context.worktrees->ensure(checkout, *key, std::move(stop));
    } else {
        made = std::unexpected(std::move(key.error()));
    }
    // Untracked files that a verification cut off by a kill left set aside belong to the tree:
    // the session about to work in it finds them where they were.
    if (made) (void)verify::give_back_left_aside(*made);
    // Never the shared checkout instead: the work item's commits would land on the base
    // branch unreviewed and unverified.
    if (!made) {
        log::warn(kTarget, "worktree ensure провалился — задача не пойдёт в общий чекаут",
                  {{"issue", identifier}, {"repo", repo}, {"e", made.error()}});
    }
    return made;
}

}  // namespace kivo_core::scheduler
