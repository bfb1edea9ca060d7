#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>


// The daemon itself: start-up checks, the control API on a loopback listener, shutdown.
namespace kivo_daemon {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:7700";

struct ServeArgs {
    std::string addr;
    std::filesystem::path data_dir;
};

// What is wrong with the daemon's own arguments as words, before anything is read or started:
// a word that is no flag of the daemon ("unknown command hooks", "unknown flag --adr") or a
// flag without its value ("--addr needs a value"); none when each is "--addr" or "--data-dir"
// with its value.
std::optional<std::string> serve_usage_error(std::span<const std::string> args);

// The address and data directory from KIVO_DAEMON_ADDR / KIVO_DAEMON_DATA_DIR, then
// "--addr" / "--data-dir" (each takes the next argument; later wins), then $HOME; the address
// must pass the loopback text rule. Errors are the daemon's start-up texts.
std::expected<ServeArgs, std::string> parse_serve_args(std::span<const std::string> args);

// The loopback rule on the address text: "127." and at least 4 bytes, or "localhost:" and at
// least 10 bytes.
bool is_loopback_text(std::string_view addr);

// Runs the daemon until SIGINT, SIGTERM or a shutdown request; the error text of the first
// failing step otherwise. SIGINT and SIGTERM must be blocked in every thread before the call.
std::expected<void, std::string> serve_daemon(std::span<const std::string> args);

}  // namespace kivo_daemon
