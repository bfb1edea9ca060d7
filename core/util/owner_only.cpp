/*
 * Makes directories and narrows files so that group and others get no access, and tells whether a
 * file is the process's own. The directory function uses stat, so a link to a directory is
 * accepted, while the two file functions use lstat and judge the link itself.
 */
#include "core/util/owner_only.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/dirs.h"
#include "core/util/fd.h"

namespace kivo_core::util {

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kGroupAndOthers = 077;

// `path` without the empty or "." names at its end: "data/" and "data/." name the directory
// "data", and it is that one's parent that is made as mkdir -p makes it.
std::filesystem::path without_trailing_dots(std::filesystem::path path) {
    // "data/./" becomes "data/." and then "data". The root has no relative part and a lone "." has
    // no parent, so both stay as they are.
    while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".") &&
           !path.parent_path().empty()) {
        path = path.parent_path();
    }
    return path;
}

}  // namespace

std::expected<OwnerOnlyDir, int> create_owner_only_dir(const std::filesystem::path& given) {
    const std::filesystem::path path = without_trailing_dots(given);
    const std::filesystem::path parent = path.parent_path();
    // A bare name has an empty parent and the root is its own parent; neither has ancestors to
    // make.
    if (!parent.empty() && parent != path) {
        if (const int err = create_dir_all(parent); err != 0) return std::unexpected(err);
    }
    // The result of mkdir itself decides `created`, so when two processes race only the one that
    // made the directory changes its mode.
    bool created = ::mkdir(path.c_str(), kOwnerOnlyDirMode) == 0;
    if (!created && errno != EEXIST) return std::unexpected(errno);
    // The umask may have taken owner bits off what this call made.
    if (created && ::chmod(path.c_str(), kOwnerOnlyDirMode) != 0) return std::unexpected(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    // mkdir also reports EEXIST when a file holds the name, which only the type tells apart.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(EEXIST);
    return OwnerOnlyDir{.created = created, .mode = st.st_mode & kPermissionBits};
}

std::expected<std::optional<mode_t>, int> restrict_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno);
    }
    const mode_t mode = st.st_mode & kPermissionBits;
    if (!S_ISREG(st.st_mode) || (mode & kGroupAndOthers) == 0) return std::nullopt;
    // Only the low six bits go: 0755 becomes 0700, and the caller gets 0755 back.
    if (::chmod(path.c_str(), mode & ~kGroupAndOthers) != 0) return std::unexpected(errno);
    return mode;
}

std::optional<std::string> not_own_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return os_error_text(errno);
    }
    if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
    return std::nullopt;
}

std::string mode_text(mode_t mode) {
    // The mask drops the file type, so a whole st_mode can be passed.
    return fmt::format("{:04o}", mode & kPermissionBits);
}

}  // namespace kivo_core::util
