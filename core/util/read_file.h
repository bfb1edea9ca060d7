#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kivo_core::util {

// The whole file at `path` as raw bytes, or the errno of the failure (EFBIG once it holds
// more than `max_bytes`). Opened non-blocking and without becoming a controlling terminal,
// so that a FIFO without a writer reads as empty instead of blocking the caller.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// The whole file at `path` as UTF-8 text, or why it cannot be had: the system's error text,
// "larger than {max_bytes} bytes", or "invalid UTF-8 at byte {offset}". A FIFO without a
// writer reads as empty instead of blocking the caller.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

}  // namespace kivo_core::util
