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
// 2 × `byte_count` random lower-case hex digits there through an exclusive temporary file (0600)
// and a hard link, which never replaces a file another process published meanwhile, and
// returns what the file then holds. The parent directory, when missing, is made first for the
// user alone (0700, whatever the umask); one already there that others may enter is left as it
// is, with a WARN naming it and its mode (once per directory). A link at `path`, or anything there but
// a regular file of the process's user, is never read: "proof file {path}: {why} — refused"
// (why: "a symbolic link", "not a regular file", "owned by uid N"). Other errors:
// "{parent}: {system text}", "{temp}: {system text}", the system text alone for a failed
// write, "{path}: {system text}".
std::expected<std::string, std::string> publish_file_atomic(const std::filesystem::path& path,
                                                            std::size_t byte_count);

}  // namespace kivo_core::verify
