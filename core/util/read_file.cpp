/*
 * Reads a whole file into memory under a byte limit, either raw or as checked UTF-8 text. The text
 * reader builds on the raw one and turns its errno values into messages.
 */
#include "core/util/read_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "core/util/fd.h"
#include "core/util/text.h"

namespace kivo_core::util {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        long n = read_some(fd.get(), buf, sizeof buf);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return out;
        // The limit applies to the bytes read, not to a reported file size, and is checked before
        // appending. A file of exactly max_bytes passes; one more byte fails.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
    auto out = read_file_bytes(path, max_bytes);
    if (!out) {
        if (out.error() == EFBIG) {
            return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
        }
        return std::unexpected(errno_text(out.error()));
    }
    if (!is_valid_utf8(*out)) {
        // The length of the valid prefix is also the offset of the first bad byte.
        return std::unexpected(fmt::format("invalid UTF-8 at byte {}", valid_utf8_prefix(*out)));
    }
    return std::move(*out);
}

}  // namespace kivo_core::util
