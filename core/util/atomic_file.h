#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::util {

// Replaces `path` with `contents` so that readers see the old file or the new one, never a
// part: writes `temp` (default ".<name>.tmp" beside `path`), flushes it to disk and renames
// it over `path`. On failure the temporary file is removed and `path` is left as it was; the
// error reads "{path}: {cause}".
std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path, std::string_view contents,
    const std::optional<std::filesystem::path>& temp = std::nullopt);

}  // namespace kivo_core::util
