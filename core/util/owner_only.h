#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// Directories and files that only their owner may read: the daemon's data (transcripts, prompts,
// the inputs of permission requests, tracker texts) must not be readable by the machine's other
// users, whatever umask the daemon was started with.
namespace kivo_core::util {

inline constexpr mode_t kOwnerOnlyDirMode = 0700;
inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// What create_owner_only_dir found or made.
struct OwnerOnlyDir {
    bool created = false;  // this call made it, with kOwnerOnlyDirMode
    mode_t mode = 0;       // its permission bits afterwards
};

// Creates the directory `path` for its owner alone: exactly 0700, whatever the umask; its missing
// ancestors are made as create_dir_all makes them (they hold nothing of it). A trailing "/" or
// "." names the same directory ("data/" is "data"). A directory already there, also one a racer
// made, is left as it is and its mode reported. The errno of the failure otherwise (EEXIST when
// something else holds the place).
std::expected<OwnerOnlyDir, int> create_owner_only_dir(const std::filesystem::path& path);

// Takes the group's and the others' permission bits off the regular file `path` (a link is not
// followed): the mode it had when this narrowed it; none when there was nothing to take or no
// such file; the errno when it could not be narrowed.
std::expected<std::optional<mode_t>, int> restrict_to_owner(const std::filesystem::path& path);

// Why the file at `path` is not one its process may take as its own to write to: "a symbolic
// link" (not followed: it may point anywhere), "not a regular file", or "owned by uid N" when
// it is another user's; the text of the error when it cannot be looked at; none when there is
// no such file or it is a regular file of the process's effective user.
std::optional<std::string> not_own_file(const std::filesystem::path& path);

// Permission bits as chmod takes them: "0755".
std::string mode_text(mode_t mode);

}  // namespace kivo_core::util
