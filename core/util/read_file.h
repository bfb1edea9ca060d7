#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kivo_core::util {

// The whole file at `path` as UTF-8 text, or why it cannot be had: the system's error text,
// "larger than {max_bytes} bytes", or "invalid UTF-8 at byte {offset}". A FIFO without a
// writer reads as empty instead of blocking the caller.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

}  // namespace kivo_core::util
