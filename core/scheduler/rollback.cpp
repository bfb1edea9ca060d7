#include "core/scheduler/rollback.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/scheduler/git.h"

namespace kivo_core::scheduler {

namespace {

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
std::expected<bool, std::string> is_main_checkout(std::string_view dir) {
    auto git_dir = run_git(dir, {"rev-parse", "--git-dir"});
    if (!git_dir) return std::unexpected(std::move(git_dir.error()));
    auto common_dir = run_git(dir, {"rev-parse", "--git-common-dir"});
    if (!common_dir) return std::unexpected(std::move(common_dir.error()));
    return *git_dir == *common_dir || resolved(dir, *git_dir) == resolved(dir, *common_dir);
}

}  // namespace

std::expected<std::string, std::string> rollback_to_last_green(std::string_view dir,
                                                               std::string_view key) {
    auto main_checkout = is_main_checkout(dir);
    if (!main_checkout) return std::unexpected(std::move(main_checkout.error()));
    if (*main_checkout) {
        return "rollback пропущен — dir не изолированный worktree (главный чекаут)";
    }
    auto last_green = run_git(dir, {"log", "-n1", "--format=%H", "--", fmt::format(".handoff/{}.md", key)});
    if (!last_green) return std::unexpected(std::move(last_green.error()));
    if (last_green->empty()) {
        if (auto reset = run_git(dir, {"reset", "--hard", "HEAD"}); !reset) {
            return std::unexpected(std::move(reset.error()));
        }
        return "rollback: незакоммиченное отброшено (HEAD, хендоффа нет)";
    }
    if (auto reset = run_git(dir, {"reset", "--hard", *last_green}); !reset) {
        return std::unexpected(std::move(reset.error()));
    }
    return fmt::format("rollback: к последнему зелёному хендоффу {}", last_green->substr(0, 12));
}

std::expected<std::string, std::string> HandoffRollback::rollback(std::string_view dir,
                                                                  std::string_view issue) {
    return rollback_to_last_green(dir, issue);
}

}  // namespace kivo_core::scheduler
