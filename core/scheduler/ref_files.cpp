#include "core/scheduler/ref_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/read_file.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

namespace fs = std::filesystem;

enum class Presence { absent, present, unclear };

// What lstat says of `path`; `mode` is set when it is present.
Presence presence(const fs::path& path, mode_t* mode = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (mode != nullptr) *mode = st.st_mode;
        return Presence::present;
    }
    return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unclear;
}

// The whole file, none when it does not exist; unclear (nullopt in `ok`) when it cannot be read.
struct FileText {
    bool ok = false;
    std::optional<std::string> text;
};

// The file at `path`. With `regular_only`, anything other than a regular file (a symbolic link,
// a directory) is unclear: git reads such a ref its own way.
FileText read_text(const fs::path& path, bool regular_only = false) {
    mode_t mode = 0;
    switch (presence(path, &mode)) {
        case Presence::absent:
            return {.ok = true, .text = std::nullopt};
        case Presence::unclear:
            return {};
        case Presence::present:
            break;
    }
    if (regular_only && !S_ISREG(mode)) return {};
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

// Whether each path is the current user's, as git demands before it works in a repository at
// all (unless the configuration names it safe, which only git weighs). Run as root, git takes
// the user sudo ran it for instead: then only git can say.
bool owned_by_current_user(std::initializer_list<const fs::path*> paths) {
    const uid_t euid = ::geteuid();
    if (euid == 0 && std::getenv("SUDO_UID") != nullptr) return false;
    return std::ranges::all_of(paths, [&](const fs::path* path) {
        struct stat st {};
        return ::stat(path->c_str(), &st) == 0 && st.st_uid == euid;
    });
}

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
    if (!owned_by_current_user({&worktree, &dot_git, &dirs.git_dir, &dirs.common_dir})) {
        return std::nullopt;
    }
    return dirs;
}

// The repository's configuration, lower-cased, when the repository surely keeps its refs as
// loose files and packed-refs: it has objects and refs directories (without them git takes it
// for no repository and looks further up), no reftable, and its configuration names no ref
// storage of its own. Nullopt otherwise.
std::optional<std::string> files_backend_config(const fs::path& common_dir) {
    std::error_code ec;
    for (const char* dir : {"refs", "objects"}) {
        if (!fs::is_directory(fs::symlink_status(common_dir / dir, ec))) return std::nullopt;
    }
    if (presence(common_dir / "reftable") != Presence::absent) return std::nullopt;
    const FileText config = read_text(common_dir / "config");
    if (!config.text) return std::nullopt;
    std::string lowered = util::to_ascii_lower(*config.text);
    if (lowered.find("refstorage") != std::string::npos) return std::nullopt;
    return lowered;
}

// The ids this code reads: sha1's, as git writes them. The null id is git's to judge.
bool is_object_id(std::string_view text) {
    constexpr std::size_t kSha1HexDigits = 40;
    return text.size() == kSha1HexDigits && text.find_first_not_of('0') != std::string_view::npos &&
           std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The text of a file git writes as one line: without its newline; nullopt for anything more.
std::optional<std::string_view> one_line(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || text.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    return text;
}

// A branch name git surely takes as it is written: none of the characters, sequences or
// components git refuses or reads specially in a ref name.
bool plain_branch_name(std::string_view name) {
    if (name.empty() || name.starts_with('/') || name.ends_with('/') || name.ends_with('.') ||
        name.ends_with(".lock")) {
        return false;
    }
    for (const std::string_view bad : {"..", "//", "@{", "/.", ".lock/"}) {
        if (name.find(bad) != std::string_view::npos) return false;
    }
    if (name.starts_with('.') || name == "@") return false;
    return std::ranges::none_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || std::string_view("~^:?*[\\").find(c) != std::string_view::npos;
    });
}

struct PackedRef {
    std::string_view id;
    std::string_view name;
};

// The records of packed-refs as git writes them, in `text`; nullopt when a line is one git
// would refuse (not an id and a name, a peeled line without its record, no final newline).
std::optional<std::vector<PackedRef>> packed_records(std::string_view text) {
    if (!text.empty() && !text.ends_with('\n')) return std::nullopt;
    std::vector<PackedRef> records;
    bool after_record = false;
    std::size_t at = 0;
    for (bool first = true; at < text.size(); first = false) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (first && line.starts_with("# pack-refs with:")) continue;
        if (line.starts_with('^')) {
            // A peeled line belongs to the record before it.
            if (!after_record || !is_object_id(line.substr(1))) return std::nullopt;
            after_record = false;
            continue;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || !is_object_id(line.substr(0, space))) {
            return std::nullopt;
        }
        const std::string_view name = line.substr(space + 1);
        // A name with a blank or a control character in it is not one git wrote.
        if (name.empty() || std::ranges::any_of(name, [](char c) {
                return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
            })) {
            return std::nullopt;
        }
        records.push_back({.id = line.substr(0, space), .name = name});
        after_record = true;
    }
    return records;
}

// True when none of `refs` (full names such as "refs/tags/main") is a loose ref file in the
// worktree's git directory or the common one, or a line of packed-refs; false whenever the
// files leave any doubt.
bool none_present(const GitDirs& dirs, const std::vector<std::string>& refs) {
    for (const std::string& ref : refs) {
        // A worktree's own refs (bisect and the like) live in its git directory.
        for (const fs::path& dir : {dirs.git_dir, dirs.common_dir}) {
            if (presence(dir / ref) != Presence::absent) return false;
        }
    }
    const FileText packed = read_text(dirs.common_dir / "packed-refs");
    if (!packed.ok) return false;
    if (!packed.text) return true;
    const auto records = packed_records(*packed.text);
    if (!records) return false;
    return std::ranges::none_of(*records, [&](const PackedRef& record) {
        return std::ranges::find(refs, record.name) != refs.end();
    });
}

// The full names git tries for the short ref name `name`, in its order: `name` itself, then
// under "refs/", "refs/tags/", "refs/heads/", "refs/remotes/", and "refs/remotes/<name>/HEAD".
std::vector<std::string> names_git_tries(std::string_view name) {
    const std::string n(name);
    return {n, "refs/" + n, "refs/tags/" + n, "refs/heads/" + n, "refs/remotes/" + n,
            "refs/remotes/" + n + "/HEAD"};
}

// A repository that surely keeps its refs as loose files and packed-refs, with ids as this
// code reads them, and its lower-cased configuration.
struct FilesRepo {
    GitDirs dirs;
    std::string config;
};

std::optional<FilesRepo> files_repo(std::string_view worktree) {
    std::optional<GitDirs> dirs = git_dirs(fs::path(std::string(worktree)));
    if (!dirs) return std::nullopt;
    std::optional<std::string> config = files_backend_config(dirs->common_dir);
    // An extension of the repository's format may change how ids are written (another object
    // format) or make git refuse the repository (one it does not know).
    if (!config || config->find("extensions") != std::string::npos) return std::nullopt;
    return FilesRepo{.dirs = std::move(*dirs), .config = std::move(*config)};
}

// HEAD's one line, when it is a regular file git would read the same way.
std::optional<std::string> head_line(const fs::path& git_dir) {
    const FileText head_file = read_text(git_dir / "HEAD", true);
    if (!head_file.text) return std::nullopt;
    const std::optional<std::string_view> line = one_line(*head_file.text);
    if (!line) return std::nullopt;
    return std::string(*line);
}

// The id the branch `ref` ("refs/heads/<name>") holds: its loose file's, else its one line of
// packed-refs. Nullopt for an unborn branch, a symbolic one, a file it cannot read or git would
// refuse, a branch packed twice: git's to judge.
std::optional<std::string> branch_ref_id(const fs::path& common_dir, std::string_view ref) {
    const FileText loose = read_text(common_dir / std::string(ref), true);
    if (!loose.ok) return std::nullopt;
    if (loose.text) {
        const std::optional<std::string_view> id = one_line(*loose.text);
        if (!id || !is_object_id(*id)) return std::nullopt;
        return std::string(*id);
    }
    const FileText packed = read_text(common_dir / "packed-refs");
    if (!packed.text) return std::nullopt;
    const auto records = packed_records(*packed.text);
    if (!records) return std::nullopt;
    std::optional<std::string> found;
    for (const PackedRef& record : *records) {
        if (record.name != ref) continue;
        if (found) return std::nullopt;
        found = std::string(record.id);
    }
    return found;
}

// True when git reads the short name `name` from the common refs alone, so the names it tries
// for it are all there is to look at: not a name of another worktree's refs, nor one that
// climbs out of the refs.
bool read_from_common_refs(std::string_view name) {
    return !name.empty() && !name.starts_with("main-worktree/") &&
           !name.starts_with("worktrees/") && name.find("..") == std::string_view::npos &&
           !name.starts_with('/');
}

// HEAD as the files give it: its commit, and the branch it names ("" when detached).
struct Head {
    FilesRepo repo;
    std::string commit;
    std::string branch;
};

std::optional<Head> head_from_files(std::string_view worktree) {
    std::optional<FilesRepo> repo = files_repo(worktree);
    if (!repo) return std::nullopt;
    const std::optional<std::string> head = head_line(repo->dirs.git_dir);
    if (!head) return std::nullopt;
    if (is_object_id(*head)) {
        return Head{.repo = std::move(*repo), .commit = *head, .branch = {}};
    }

    // Only a branch: other refs HEAD may name (a worktree's own, bisect's) are read elsewhere.
    constexpr std::string_view kRef = "ref: ";
    constexpr std::string_view kBranch = "refs/heads/";
    if (!head->starts_with(kRef)) return std::nullopt;
    const std::string_view ref = std::string_view(*head).substr(kRef.size());
    if (!ref.starts_with(kBranch)) return std::nullopt;
    const std::string_view branch = ref.substr(kBranch.size());
    if (!plain_branch_name(branch)) return std::nullopt;
    std::optional<std::string> commit = branch_ref_id(repo->dirs.common_dir, ref);
    if (!commit) return std::nullopt;
    return Head{
        .repo = std::move(*repo), .commit = std::move(*commit), .branch = std::string(branch)};
}

// True when the configuration leaves git's weighing of ambiguous names as it is, and no ref
// git tries for the short name `name` but the branch `branch` ("refs/heads/<name>" unless
// given) is there: git then takes the name for that branch alone.
bool only_branch_by_name(const FilesRepo& repo, std::string_view name,
                         std::optional<std::string> branch = std::nullopt) {
    if (repo.config.find("warnambiguousrefs") != std::string::npos) return false;
    std::vector<std::string> others = names_git_tries(name);
    std::erase(others, branch.value_or("refs/heads/" + std::string(name)));
    return none_present(repo.dirs, others);
}

// True when the main worktree's HEAD, which git reads for "main-worktree/HEAD" from any
// worktree, surely names a commit: detached, or on a branch whose id the files give.
bool main_worktree_head_resolves(const FilesRepo& repo) {
    const std::optional<std::string> head = head_line(repo.dirs.common_dir);
    if (!head) return false;
    if (is_object_id(*head)) return true;
    constexpr std::string_view kRef = "ref: ";
    return head->starts_with(std::string(kRef) + "refs/heads/") &&
           branch_ref_id(repo.dirs.common_dir, std::string_view(*head).substr(kRef.size()));
}

// True when git reads `name` as something else before it looks for refs of that name: an
// option, or an object id written out in full (in either case).
bool read_before_refs(std::string_view name) {
    constexpr std::size_t kSha1HexDigits = 40;
    return name.starts_with('-') ||
           (name.size() == kSha1HexDigits && std::ranges::all_of(name, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            }));
}

}  // namespace

bool ref_surely_missing(std::string_view worktree, std::string_view name) {
    if (!read_from_common_refs(name)) return false;
    const std::optional<GitDirs> dirs = git_dirs(fs::path(std::string(worktree)));
    if (!dirs || !files_backend_config(dirs->common_dir)) return false;

    return none_present(*dirs, names_git_tries(name));
}

std::optional<std::string> head_commit_from_files(std::string_view worktree) {
    std::optional<Head> head = head_from_files(worktree);
    if (!head) return std::nullopt;
    return std::move(head->commit);
}

std::optional<std::string> head_branch_from_files(std::string_view worktree) {
    std::optional<Head> head = head_from_files(worktree);
    if (!head) return std::nullopt;
    if (head->branch.empty()) return "HEAD";
    // git shortens the branch's name only where no other ref could be taken for the short
    // one; where the configuration weighs ambiguity otherwise, only git can say.
    if (read_from_common_refs(head->branch)) {
        if (!only_branch_by_name(head->repo, head->branch)) return std::nullopt;
        return std::move(head->branch);
    }
    // git takes such a short name for another worktree's ref: where that ref is surely there,
    // it names the branch one step longer, "heads/<name>", when no ref is taken for that one.
    if (head->branch != "main-worktree/HEAD" || !main_worktree_head_resolves(head->repo) ||
        !only_branch_by_name(head->repo, "heads/" + head->branch, "refs/heads/" + head->branch)) {
        return std::nullopt;
    }
    return "heads/" + head->branch;
}

std::optional<std::string> branch_commit_from_files(std::string_view worktree,
                                                    std::string_view name) {
    if (!read_from_common_refs(name) || !plain_branch_name(name) || read_before_refs(name)) {
        return std::nullopt;
    }
    const std::optional<FilesRepo> repo = files_repo(worktree);
    if (!repo) return std::nullopt;
    // A directory whose HEAD git cannot read is no repository to it at all.
    const std::optional<std::string> head = head_line(repo->dirs.git_dir);
    if (!head || !(is_object_id(*head) || head->starts_with("ref: refs/"))) return std::nullopt;
    if (!only_branch_by_name(*repo, name)) return std::nullopt;
    return branch_ref_id(repo->dirs.common_dir, "refs/heads/" + std::string(name));
}

}  // namespace kivo_core::scheduler
