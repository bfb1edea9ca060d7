#pragma once

// The two small per-host files of the proof cache, shared by every repository and every
// process of the host: the host identity and the evidence key that signs proofs. Each is
// created once, atomically, and never rewritten.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo_core::verify {

// The path of a per-host file: the variable `var` when it is set (used unchanged, even when
// empty), else `.kivo/<name>` in `HOME`; else the error "HOME не задан".
std::expected<std::filesystem::path, std::string> verify_home_file(const char* var,
                                                                   std::string_view name);

// The bytes of the file at `path`, as found when it has any. Otherwise first publishes
// 2 × `byte_count` random lower-case hex digits there through an exclusive temporary file and
// a hard link, which never replaces a file another process published meanwhile, and returns
// what the file then holds. Errors: "{parent}: {system text}", "{temp}: {system text}",
// the system text alone for a failed write, "{path}: {system text}".
std::expected<std::string, std::string> publish_file_atomic(const std::filesystem::path& path,
                                                            std::size_t byte_count);

}  // namespace kivo_core::verify
