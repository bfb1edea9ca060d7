#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Keeping what this process holds from the processes it starts. They run as its user, so the
// file modes of /proc/<pid>/ alone would let any of them (an agent, a tool it runs, a
// repository's suite) read this process's environment and memory.
namespace kivo_core::platform {

// Closes this process to the other processes of its user: they can no longer attach to it or
// read its memory or environment through /proc/<pid>/ (its files there become root's), and no
// core file is written. Its own reads of /proc/self and of its children are not affected, and a
// child is open again once it runs a program of its own (execve resets the switch). Linux: not
// dumpable; elsewhere an error says it is not available. Call it before the first thread or
// child; the error text when the system refuses.
std::expected<void, std::string> close_to_inspection();

// Whether the processes of this user may inspect this one (on Linux: it is dumpable).
bool open_to_inspection();

// How take_environment_value leaves the variable in the environment.
enum class AfterTaking { remove, keep_for_children };

// Takes environment variable `name` out of what other processes can read of this one and
// returns its value (none when unset): every "name=" entry of the environment block the process
// started with (what /proc/<pid>/environ and `ps e` show; setenv and unsetenv do not change it)
// is overwritten with NUL bytes, and the variable is then removed from the environment, so that
// no child started from it inherits it, or kept there in a copy of its own for children.
// Not thread-safe: call it while the process has one thread. When the start block cannot be
// found its entries stay there, `wipe_error` says why, and the value is taken all the same.
std::optional<std::string> take_environment_value(const char* name, AfterTaking after,
                                                  std::string* wipe_error = nullptr);

}  // namespace kivo_core::platform
