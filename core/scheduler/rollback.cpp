#include "core/scheduler/rollback.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/scheduler/submodules.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

// One git run in the directory being rolled back, under the rollback's stop and deadline.
using GitRun = std::function<std::expected<std::string, std::string>(const std::vector<std::string>&)>;

std::string short_hash(const std::string& hash) { return hash.substr(0, 12); }

// Whether `ancestor` is `descendant` or lies in its history.
std::expected<bool, std::string> is_ancestor(const GitRun& git, const std::string& ancestor,
                                             const std::string& descendant) {
    auto outside = git({"rev-list", "-n1", ancestor, "^" + descendant, "--"});
    if (!outside) return std::unexpected(std::move(outside.error()));
    return outside->empty();
}

// git prints these directories relative to `dir` or absolute, not always the same way for
// both (below the top of a main checkout one is absolute, the other relative).
std::filesystem::path resolved(std::string_view dir, const std::string& printed) {
    std::filesystem::path p(printed);
    if (p.is_relative()) p = std::filesystem::path(dir) / p;
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

// In the main checkout both names point at the same .git; a linked worktree has a git dir of
// its own under the common one. Only a proven worktree may be reset: when either name cannot
// be read, the git error is the answer, since a hard reset of a main checkout would wipe work
// nobody committed.
std::expected<bool, std::string> is_main_checkout(const GitRun& git, std::string_view dir) {
    auto git_dir = git({"rev-parse", "--git-dir"});
    if (!git_dir) return std::unexpected(std::move(git_dir.error()));
    auto common_dir = git({"rev-parse", "--git-common-dir"});
    if (!common_dir) return std::unexpected(std::move(common_dir.error()));
    return *git_dir == *common_dir || resolved(dir, *git_dir) == resolved(dir, *common_dir);
}

// A hard reset leaves the submodules where they were: they are put at the commits the tree
// records now, their uncommitted changes discarded as the tree's own are, from the main
// checkout's clones (its git directory is the common one) where those hold the commits.
std::expected<void, std::string> reset_submodules(const GitRun& git, std::string_view dir,
                                                  const std::stop_token& stop,
                                                  util::Deadline deadline) {
    if (!has_submodules(dir)) return {};
    auto common_dir = git({"rev-parse", "--git-common-dir"});
    if (!common_dir) return std::unexpected(std::move(common_dir.error()));
    const std::filesystem::path common = resolved(dir, *common_dir);
    auto checked = checkout_submodules(
        dir, {.source = common / "modules",
              .move = SubmoduleMove::force,
              // The main checkout's git directory is its ".git".
              .main_checkout = common.filename() == ".git"
                                   ? std::optional<std::filesystem::path>(common.parent_path())
                                   : std::nullopt,
              .stop = stop,
              .deadline = deadline});
    if (!checked) {
        return std::unexpected(fmt::format("сабмодуль {} не выгружен после rollback: {}",
                                           checked.error().path, checked.error().reason));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> rollback_to_last_green(
    std::string_view dir, std::string_view key, const std::optional<std::string>& start_commit,
    std::stop_token stop, util::Deadline deadline) {
    auto git = [&](const std::vector<std::string>& args) { return run_git(dir, args, stop, deadline); };
    auto main_checkout = is_main_checkout(git, dir);
    if (!main_checkout) return std::unexpected(std::move(main_checkout.error()));
    if (*main_checkout) {
        return "rollback пропущен — dir не изолированный worktree (главный чекаут)";
    }
    auto reset_to = [&](const std::string& commit,
                        std::string done) -> std::expected<std::string, std::string> {
        if (auto reset = git({"reset", "--hard", commit}); !reset) return std::unexpected(std::move(reset.error()));
        if (auto checked = reset_submodules(git, dir, stop, deadline); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return done;
    };
    auto last_green = git({"log", "-n1", "--format=%H", "--", fmt::format(".handoff/{}.md", key)});
    if (!last_green) return std::unexpected(std::move(last_green.error()));
    if (last_green->empty()) return reset_to("HEAD", "rollback: незакоммиченное отброшено (HEAD, хендоффа нет)");
    const std::string note = *last_green;
    if (start_commit) {
        // The note may belong to an earlier session of the item: everything committed since
        // then up to this session's start is finished work that must stay.
        auto note_after_start = is_ancestor(git, *start_commit, note);
        if (!note_after_start) return std::unexpected(std::move(note_after_start.error()));
        if (!*note_after_start) {
            auto start_kept = is_ancestor(git, *start_commit, "HEAD");
            if (!start_kept) return std::unexpected(std::move(start_kept.error()));
            if (!*start_kept) {
                return reset_to("HEAD", fmt::format("rollback: незакоммиченное отброшено (HEAD, начало сессии {} не в истории)",
                                                    short_hash(*start_commit)));
            }
            return reset_to(*start_commit, fmt::format("rollback: к началу сессии {} (хендофф {} старше)",
                                                       short_hash(*start_commit), short_hash(note)));
        }
    }
    return reset_to(note, fmt::format("rollback: к последнему зелёному хендоффу {}", short_hash(note)));
}

std::expected<std::string, std::string> HandoffRollback::rollback(
    const orchestrator::RollbackRequest& request, std::stop_token stop, util::Deadline deadline) {
    return rollback_to_last_green(request.dir, request.issue, request.start_commit, std::move(stop), deadline);
}

}  // namespace kivo_core::scheduler
