/*
 * Each step runs only if the one before it succeeded, and a failure after the open also unlinks
 * the temporary. Nothing touches `path` until the final rename, which needs both names on one
 * filesystem.
 */
#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo_core::util {
namespace {

std::string cause(const std::filesystem::path& p, int err) {
    return fmt::format("{}: {}", p.native(), std::strerror(err));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path, std::string_view contents,
    const std::optional<std::filesystem::path>& temp) {
    std::filesystem::path tmp =
        temp ? *temp : path.parent_path() / ("." + path.filename().native() + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(cause(tmp, errno));

    // `err` arrives by value, so the close and unlink here cannot overwrite the errno being
    // reported.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(cause(tmp, err));
    };
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        // A write may be short: with 10 bytes and a return of 4, the next pass sends 6 from offset
        // 4.
        done += static_cast<std::size_t>(n);
    }
    // Without the flush a crash soon after the rename can leave an empty file at `path`.
    if (::fsync(fd) != 0) return abandon(errno);
    // `abandon` would close `fd` a second time, so this branch only unlinks.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(cause(tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(cause(path, err));
    }
    return {};
}

}  // namespace kivo_core::util
