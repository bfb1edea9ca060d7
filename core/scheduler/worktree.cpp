#include "core/scheduler/worktree.h"

#include <fmt/format.h>

#include <algorithm>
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
// (issue, branch, why it was not taken over)
constexpr std::string_view kWorkLeftBehind =
    "{}: работа прерванного прогона осталась на ветке {} — {}; нужен человек";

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
    std::vector<std::string> runs = context.earlier_runs;
    if (context.resumed_from) runs.push_back(*context.resumed_from);
    const std::filesystem::path base = context.repo_base.value_or(repo_base());
    constexpr std::string_view kSuffix = ".worktrees";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().native();
        if (!name.ends_with(kSuffix) || !entry.is_directory(ec)) continue;
        const std::filesystem::path checkout = base / name.substr(0, name.size() - kSuffix.size());
        for (const std::string& run : runs) {
            if (stop.stop_requested() || !is_path_component(run)) return;
            std::error_code list_ec;
            const std::filesystem::path group = entry.path() / run;
            for (const auto& tree : std::filesystem::directory_iterator(group, list_ec)) {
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
            (void)delete_merged_branches(
                checkout, run + "/", [](std::string_view) { return false; }, stop);
        }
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

// Whether the earlier run's tree or branch of `from_key` holds work: uncommitted or untracked
// files in its tree, or commits that are not on the checked-out branch, on the tree's HEAD
// (wherever a session left it) or on its branch. A tree git cannot read counts as holding
// work, so that it is named rather than silently left.
bool holds_work(const std::filesystem::path& checkout, const std::string& from_key,
                const std::stop_token& stop) {
    const std::filesystem::path tree = worktree_path(checkout, from_key);
    std::error_code ec;
    if (std::filesystem::exists(tree / ".git", ec)) {
        auto status = run_git(tree.native(), {"status", "--porcelain"}, stop);
        if (!status || !status->empty()) return true;
        auto head = run_git(tree.native(), {"rev-parse", "HEAD"}, stop);
        if (!head || holds_unmerged_commits(checkout, *head, stop).value_or(true)) return true;
    }
    const std::string branch = worktree_branch(from_key);
    return !ref_surely_missing(checkout.native(), branch) &&
           holds_unmerged_commits(checkout, branch, stop).value_or(false);
}

// Before a run that goes on from earlier runs makes the worktree of `key`: takes over the
// newest earlier run's worktree (with its uncommitted files) or branch of the issue, so that
// its work goes on in this run. A tree or branch that holds work and is not taken is named in
// `left_behind`; one that holds nothing is not.
void take_over_earlier(const CheckoutContext& context, const std::filesystem::path& checkout,
                       std::string_view identifier, std::string_view key,
                       const std::stop_token& stop, std::vector<std::string>* left_behind) {
    std::error_code ec;
    if (std::filesystem::exists(worktree_path(checkout, key) / ".git", ec)) return;
    std::vector<std::string> runs;
    if (context.resumed_from) runs.push_back(*context.resumed_from);
    for (const std::string& run : context.earlier_runs) {
        if (std::ranges::find(runs, run) == runs.end()) runs.push_back(run);
    }
    const auto leave = [&](const std::string& branch, std::string_view why) {
        if (left_behind) {
            left_behind->push_back(fmt::format(kWorkLeftBehind, identifier, branch, why));
        }
    };
    bool taken = false;
    for (const std::string& run : runs) {
        CheckoutContext earlier = context;
        earlier.key_prefix = run;
        auto from_key = issue_worktree_key(earlier, identifier);
        // A run id that names no worktree had none.
        if (!from_key) continue;
        const std::string branch = worktree_branch(*from_key);
        const std::string from = worktree_path(checkout, *from_key).native();
        const std::string to = worktree_path(checkout, key).native();
        if (taken) {
            if (holds_work(checkout, *from_key, stop)) {
                leave(branch, "взята работа более нового прогона");
            }
            continue;
        }
        auto took = context.worktrees->take_over(checkout, *from_key, key, stop);
        if (!took) {
            log::warn(kTarget, "worktree прерванного прогона не перенят — делаю свежий",
                      {{"issue", identifier}, {"from", from}, {"to", to}, {"e", took.error()}});
            if (holds_work(checkout, *from_key, stop)) leave(branch, took.error());
        } else if (*took) {
            log::info(kTarget, "worktree прерванного прогона перенят",
                      {{"issue", identifier}, {"from", from}, {"to", to}});
            taken = true;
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
