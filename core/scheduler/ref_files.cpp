#include "core/scheduler/ref_files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "core/util/read_file.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

namespace fs = std::filesystem;

enum class Presence { absent, present, unclear };

Presence presence(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Presence::present;
    return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unclear;
}

// The whole file, none when it does not exist; unclear (nullopt in `ok`) when it cannot be read.
struct FileText {
    bool ok = false;
    std::optional<std::string> text;
};

FileText read_text(const fs::path& path) {
    switch (presence(path)) {
        case Presence::absent:
            return {.ok = true, .text = std::nullopt};
        case Presence::unclear:
            return {};
        case Presence::present:
            break;
    }
    // A file larger than this (packed-refs of a huge repository) is left to git.
    constexpr std::size_t kMaxBytes = 64 << 20;
    auto bytes = util::read_file_bytes(path, kMaxBytes);
    if (!bytes) return {};
    return {.ok = true, .text = std::move(*bytes)};
}

// A path a git file names: relative ones count from `from`.
fs::path named_path(std::string_view text, const fs::path& from) {
    const fs::path named{std::string(text)};
    return named.is_absolute() ? named : from / named;
}

struct GitDirs {
    fs::path git_dir;
    fs::path common_dir;
};

// The worktree's git directory and the repository's common one, as git finds them from the
// worktree's root: ".git" itself, or the "gitdir: " its file names, and that one's "commondir".
std::optional<GitDirs> git_dirs(const fs::path& worktree) {
    // With these set git looks elsewhere than the worktree's own ".git".
    for (const char* var : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"}) {
        if (std::getenv(var) != nullptr) return std::nullopt;
    }
    const fs::path dot_git = worktree / ".git";
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dot_git, ec);
    if (ec) return std::nullopt;
    GitDirs dirs;
    if (fs::is_directory(st)) {
        dirs.git_dir = dot_git;
    } else if (fs::is_regular_file(st)) {
        const FileText file = read_text(dot_git);
        if (!file.text) return std::nullopt;
        const std::string_view line = util::trim(*file.text);
        constexpr std::string_view kPrefix = "gitdir: ";
        if (!line.starts_with(kPrefix) || line.find('\n') != std::string_view::npos) {
            return std::nullopt;
        }
        dirs.git_dir = named_path(line.substr(kPrefix.size()), worktree);
    } else {
        return std::nullopt;
    }
    const FileText common = read_text(dirs.git_dir / "commondir");
    if (!common.ok) return std::nullopt;
    dirs.common_dir =
        common.text ? named_path(util::trim(*common.text), dirs.git_dir) : dirs.git_dir;
    return dirs;
}

// Whether the repository surely keeps its refs as loose files and packed-refs: it has a refs
// directory, no reftable, and its configuration names no ref storage of its own.
bool files_backend(const fs::path& common_dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(common_dir / "refs", ec))) return false;
    if (presence(common_dir / "reftable") != Presence::absent) return false;
    const FileText config = read_text(common_dir / "config");
    if (!config.text) return false;
    return util::to_ascii_lower(*config.text).find("refstorage") == std::string::npos;
}

}  // namespace

bool ref_surely_missing(std::string_view worktree, std::string_view name) {
    // Names git reads from somewhere other than the common refs.
    if (name.empty() || name.starts_with("main-worktree/") || name.starts_with("worktrees/") ||
        name.find("..") != std::string_view::npos || name.starts_with('/')) {
        return false;
    }
    const std::optional<GitDirs> dirs = git_dirs(fs::path(std::string(worktree)));
    if (!dirs || !files_backend(dirs->common_dir)) return false;

    const std::string n(name);
    const std::array<std::string, 5> refs = {"refs/" + n, "refs/tags/" + n, "refs/heads/" + n,
                                             "refs/remotes/" + n, "refs/remotes/" + n + "/HEAD"};
    for (const std::string& ref : refs) {
        // A worktree's own refs (bisect and the like) live in its git directory.
        for (const fs::path& dir : {dirs->git_dir, dirs->common_dir}) {
            if (presence(dir / ref) != Presence::absent) return false;
        }
    }
    const FileText packed = read_text(dirs->common_dir / "packed-refs");
    if (!packed.ok) return false;
    if (!packed.text) return true;
    std::istringstream lines(*packed.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with('#') || line.starts_with('^')) continue;
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        const std::string_view ref = util::trim(std::string_view(line).substr(space + 1));
        for (const std::string& wanted : refs) {
            if (ref == wanted) return false;
        }
    }
    return true;
}

}  // namespace kivo_core::scheduler
