/*
 * Creates a directory with its missing ancestors by trying the full path first, climbing to the
 * parent only on ENOENT, and retrying each level on the way back.
 */
#include "core/util/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace kivo_core::util {

namespace {

bool is_dir(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One mkdir(2); a directory already there, however it came, counts as made.
int make_one(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    // Saved before is_dir runs, as its stat may overwrite errno.
    const int err = errno;
    return err == EEXIST && is_dir(path) ? 0 : err;
}

}  // namespace

int create_dir_all(const std::filesystem::path& path) {
    if (path.empty()) return 0;
    const int err = make_one(path);
    if (err != ENOENT) return err;
    const std::filesystem::path parent = path.parent_path();
    // Stops the climb at a bare relative name or at the root.
    if (parent.empty() || parent == path) return err;
    if (const int up = create_dir_all(parent); up != 0) return up;
    return make_one(path);
}

}  // namespace kivo_core::util
