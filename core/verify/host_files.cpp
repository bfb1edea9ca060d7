#include "core/verify/host_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/util/dirs.h"
#include "core/util/fd.h"
#include "core/util/read_file.h"
#include "core/util/text.h"
#include "core/util/uuid.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;

// The files hold a few dozen bytes. A link to /dev/zero planted in their place must not be
// read into the daemon whole; it then fails as any unreadable file does.
constexpr std::size_t kMaxHostFileBytes = 64 * 1024;

std::string shown(const fs::path& path) {
    return util::from_utf8_lossy(path.native());
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// `path` with its extension replaced by "tmp-<uuid>": evidence.key → evidence.tmp-…,
// proof-host-id → proof-host-id.tmp-…. A path without a file name stays as it is; creating
// it exclusively then fails and the caller reports that.
fs::path temp_path(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return path;
    fs::path temp = path;
    temp.replace_extension("tmp-" + util::uuid_v4_simple());
    return temp;
}

}  // namespace

std::expected<fs::path, std::string> verify_home_file(const char* var, std::string_view name) {
    if (const char* set = std::getenv(var)) return fs::path(set);
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".kivo" / name;
    return std::unexpected(std::string("HOME не задан"));
}

std::expected<std::string, std::string> publish_file_atomic(const fs::path& path,
                                                            std::size_t byte_count) {
    if (auto found = util::read_file_bytes(path, kMaxHostFileBytes); found && !found->empty()) {
        return std::move(*found);
    }
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        if (const int err = util::create_dir_all(parent); err != 0) {
            return std::unexpected(fmt::format("{}: {}", shown(parent), util::os_error_text(err)));
        }
    }
    std::string value;
    while (value.size() < 2 * byte_count) value += util::uuid_v4_simple();
    value.resize(2 * byte_count);

    const fs::path temp = temp_path(path);
    util::UniqueFd fd(
        ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        const int err = errno;
        if (!path_exists(path))
            return std::unexpected(fmt::format("{}: {}", shown(temp), util::os_error_text(err)));
    } else {
        int err = util::write_all(fd.get(), value);
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        fd.reset();
        if (err != 0) {
            ::unlink(temp.c_str());
            return std::unexpected(util::os_error_text(err));
        }
        // link(2), unlike rename(2), never replaces a file: of racing publishers exactly one
        // value becomes the file, and every racer reads that one back below.
        const int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        ::unlink(temp.c_str());
        if (linked != 0 && !path_exists(path)) {
            return std::unexpected(fmt::format("{}: {}", shown(path), util::os_error_text(linked)));
        }
    }
    auto back = util::read_file_bytes(path, kMaxHostFileBytes);
    if (!back)
        return std::unexpected(
            fmt::format("{}: {}", shown(path), util::os_error_text(back.error())));
    return std::move(*back);
}

}  // namespace kivo_core::verify
