#include "core/verify/uncommitted.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/fd.h"
#include "core/util/log.h"
#include "core/util/read_file.h"
#include "core/util/redact.h"
#include "core/util/text.h"
#include "core/verify/git.h"
#include "core/verify/run_git.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kivo_core::verify::uncommitted";
constexpr std::size_t kPathsShown = 20;
// A ".git" file holds one line; anything longer is no worktree's.
constexpr std::size_t kGitFileBytes = 4096;
constexpr std::string_view kGitDirPrefix = "gitdir:";

const std::vector<std::string>& status_args() {
    static const std::vector<std::string> args{"--porcelain=v2", "-z", "--untracked-files=normal"};
    return args;
}

// The part of `entry` after its `fields` first space-separated fields: a path may hold spaces,
// and it comes last.
std::string_view after_fields(std::string_view entry, std::size_t fields) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields; ++i) {
        at = entry.find(' ', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    return entry.substr(at);
}

// A path as git lists it: relative to the root, "/" between its parts, a directory git lists
// whole with a trailing "/".
fs::path relative(std::string_view listed) {
    while (listed.ends_with('/')) listed.remove_suffix(1);
    return fs::path(std::string(listed));
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Moves `from` to `to`, making `to`'s parent first: 0, or the errno of the failure.
int move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return ec.value();
    fs::rename(from, to, ec);
    if (ec != std::errc::cross_device_link) return ec ? ec.value() : 0;
    // The git directory lies on another file system than the checkout (a clone made with
    // --separate-git-dir, and its linked worktrees): the entry is copied whole, links as links,
    // and then removed. A copy cut short is removed and nothing moved; a source that cannot be
    // removed whole keeps what is left of it, and the held copy replaces that on the way back.
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return ec.value();
    }
    fs::remove_all(from, ec);
    return 0;
}

// Gives back what the holding tree `from` keeps to the checkout tree `to`, a path at a time: a
// free path takes it whole, a directory on both sides is given back entry by entry, and what
// else is at a path is replaced by the held copy, as at the end of a run that was not cut off:
// until the held files are back, the one that wrote there is the run the kill cut off (its
// suite's defaults, reports and snapshots), which judged the commit without them. Whether
// anything came back; `dropped` counts what could not be.
bool merge_back(const fs::path& from, const fs::path& to, std::size_t& dropped) {
    bool any = false;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        const fs::path target = to / entry.path().filename();
        if (present(target) && real_directory(entry.path()) && real_directory(target)) {
            any = merge_back(entry.path(), target, dropped) || any;
            continue;
        }
        std::error_code removed;
        if (present(target)) fs::remove_all(target, removed);
        if (!removed && move(entry.path(), target) == 0) {
            any = true;
        } else {
            ++dropped;
        }
    }
    return any;
}

// Gives back what a set-aside cut off by a kill left in `holding` to the checkout `dir`, and
// removes the holding place. Whether anything came back.
bool give_back_leftovers(const fs::path& dir, const fs::path& holding) {
    const fs::path files = holding / "files";
    if (!present(holding)) return false;
    std::size_t dropped = 0;
    const bool any = real_directory(files) && merge_back(files, dir, dropped);
    std::error_code ec;
    fs::remove_all(holding, ec);
    log::warn(kTarget, "неотслеживаемые файлы прерванной проверки возвращены в worktree",
              {{"dir", dir.string()}, {"returned", any}, {"dropped", dropped}});
    return any;
}

// The submodules a `git status --porcelain=v2 -z` lists as changed for untracked files in them
// alone ("1 .M S..U ..."): no commit moved, no tracked file changed.
std::vector<std::string> submodules_with_untracked_only(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string_view entry = text.substr(at, end - at);
        at = end + 1;
        if (entry.starts_with("1 .M S..U ")) out.emplace_back(after_fields(entry, 8));
        // A rename's second field is the path it came from, not an entry.
        if (entry.starts_with("2 ")) at = std::min(text.find('\0', at), text.size()) + 1;
    }
    return out;
}

}  // namespace

namespace {

// Whether a changed entry of the status (its first field "1", "2" or "u") is a submodule: its
// third field, the submodule state, is "S<c><m><u>" for one and "N..." for anything else.
bool is_submodule_entry(std::string_view entry) {
    return after_fields(entry, 2).starts_with('S');
}

}  // namespace

TreeStatus parse_tree_status(std::string_view text) {
    TreeStatus status;
    std::size_t at = 0;
    auto next_field = [&]() -> std::string_view {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        const std::string_view field = text.substr(at, end - at);
        at = end + 1;
        return field;
    };
    while (at < text.size()) {
        const std::string_view entry = next_field();
        // Blanks alone name no path.
        if (util::trim(entry).empty()) continue;
        switch (entry.front()) {
            case '#':
            case '!':
                break;
            case '?':
                status.untracked.emplace_back(after_fields(entry, 1));
                break;
            case '1':
                status.changed.emplace_back(after_fields(entry, 8));
                if (is_submodule_entry(entry)) status.submodules.push_back(status.changed.back());
                break;
            case '2':
                status.changed.emplace_back(after_fields(entry, 9));
                if (is_submodule_entry(entry)) status.submodules.push_back(status.changed.back());
                (void)next_field();  // the path it was renamed or copied from
                break;
            case 'u':
                status.changed.emplace_back(after_fields(entry, 10));
                if (is_submodule_entry(entry)) status.submodules.push_back(status.changed.back());
                break;
            default:
                // A form this reader does not know: a change it cannot place is still one.
                status.changed.emplace_back(entry);
                break;
        }
    }
    return status;
}

std::expected<TreeStatus, std::string> read_tree_status(const fs::path& dir,
                                                        std::stop_token stop) {
    std::optional<std::string> out = lockless_status(dir, status_args(), stop);
    if (!out) {
        // git failed: its own words come from the runner, which tells them.
        std::vector<std::string> args{"--no-optional-locks", "status"};
        args.insert(args.end(), status_args().begin(), status_args().end());
        auto again = scheduler::run_git(dir.native(), args, stop);
        if (!again) return std::unexpected(std::move(again.error()));
        out = std::move(*again);
    }
    TreeStatus status = parse_tree_status(*out);
    // git lists a submodule with untracked files in it as a change of the submodule, which no
    // guard of tracked files finds: the files are beside the commit as the checkout's own
    // untracked ones are, and are listed as those, by their paths from the checkout's root. A
    // submodule whose own status cannot be read stays a change.
    for (const std::string& path : submodules_with_untracked_only(*out)) {
        auto inner = read_tree_status(dir / path, stop);
        if (!inner || !inner->changed.empty()) continue;
        std::erase(status.changed, path);
        std::erase(status.submodules, path);
        for (const std::string& file : inner->untracked) status.untracked.push_back(path + "/" + file);
    }
    return status;
}

std::string path_list(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < kPathsShown; ++i) {
        if (i > 0) out += ", ";
        out += util::from_utf8_lossy(paths[i]);
    }
    if (paths.size() > kPathsShown) out += fmt::format(" и ещё {}", paths.size() - kPathsShown);
    return util::text_or_notice(out, util::kCheckDetailsHiddenNotice);
}

std::string not_committed_line(const std::vector<std::string>& paths) {
    return "not committed: " + path_list(paths);
}

std::optional<fs::path> aside_dir(const fs::path& dir) {
    constexpr std::string_view kAside = "kivo-untracked-aside";
    const fs::path dot_git = dir / ".git";
    if (real_directory(dot_git)) return dot_git / kAside;
    auto text = util::read_file_bytes(dot_git, kGitFileBytes);
    if (!text) return std::nullopt;
    std::string_view line = util::trim(*text);
    if (!line.starts_with(kGitDirPrefix)) return std::nullopt;
    line = util::trim(line.substr(kGitDirPrefix.size()));
    if (line.empty()) return std::nullopt;
    const fs::path git_dir(std::string{line});
    return (git_dir.is_absolute() ? git_dir : dir / git_dir) / kAside;
}

bool give_back_left_aside(const fs::path& dir) {
    const std::optional<fs::path> holding = aside_dir(dir);
    return holding && give_back_leftovers(dir, *holding);
}

UntrackedAside::UntrackedAside(UntrackedAside&& other) noexcept
    : dir_(std::move(other.dir_)),
      holding_(std::move(other.holding_)),
      paths_(std::move(other.paths_)),
      owner_(std::exchange(other.owner_, false)) {}

std::expected<UntrackedAside, std::string> UntrackedAside::set_aside(
    const fs::path& dir, std::vector<std::string> untracked,
    const std::function<std::expected<std::vector<std::string>, std::string>()>& reread) {
    const std::optional<fs::path> holding = aside_dir(dir);
    if (!holding) {
        if (untracked.empty()) return UntrackedAside(dir, {}, {});
        return std::unexpected(fmt::format("{}: нет каталога git для отложенных файлов",
                                           (dir / ".git").string()));
    }
    if (give_back_leftovers(dir, *holding)) {
        auto again = reread();
        if (!again) return std::unexpected(std::move(again.error()));
        untracked = std::move(*again);
    }
    if (untracked.empty()) return UntrackedAside(dir, *holding, {});

    const fs::path files = *holding / "files";
    std::vector<std::string> moved;
    for (std::string& path : untracked) {
        const fs::path rel = relative(path);
        if (const int err = move(dir / rel, files / rel); err != 0) {
            const std::string text =
                fmt::format("{}: {}", util::from_utf8_lossy(path), util::os_error_text(err));
            // What was moved goes back before the run is refused: it holds nothing then.
            (void)UntrackedAside(dir, *holding, std::move(moved));
            return std::unexpected(text);
        }
        moved.push_back(std::move(path));
    }
    return UntrackedAside(dir, *holding, std::move(moved));
}

UntrackedAside::~UntrackedAside() {
    if (!owner_ || paths_.empty()) return;
    const fs::path files = holding_ / "files";
    bool whole = true;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
        const fs::path rel = relative(*it);
        const fs::path held = files / rel;
        const fs::path target = dir_ / rel;
        if (!present(held)) continue;
        // The path is the file's: what the run wrote there meanwhile is the run's own output.
        std::error_code ec;
        if (present(target)) fs::remove_all(target, ec);
        if (move(held, target) != 0) whole = false;
    }
    std::error_code ec;
    if (whole) {
        fs::remove_all(holding_, ec);
    } else {
        // Kept where it is: the next verification of the checkout gives it back.
        log::warn(kTarget, "неотслеживаемые файлы не возвращены в worktree после проверки",
                  {{"dir", dir_.string()}, {"holding", holding_.string()}});
    }
}

}  // namespace kivo_core::verify
