#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_env/transport_error.h"
#include "core/util/subprocess.h"

// Finding the agent programs and building the environment every agent child receives: the
// daemon's own environment, with PATH and the proxy variables of the user's login shell merged
// in, minus the variables that carry provider credentials or mark another agent session.
namespace kivo_core::spawn {

// The environment of an agent child: ordered raw (name, value) pairs. Callers start the child
// with exactly these pairs (never the daemon's environment implicitly).
using AgentEnv = util::EnvList;

// Reads NAME=VALUE from one piece of `env -0` output; nullopt for a piece without "=", with an
// empty name, or with a name byte other than an ASCII letter, digit or "_".
std::optional<util::EnvPair> parse_env_pairs(std::string_view piece);

// Runs `shell -lc "/usr/bin/env -0"` once, with the daemon's environment, within `limit`;
// WARNs and yields nothing when the shell cannot start, fails, or overruns (then it is killed).
AgentEnv probe_login_shell(const std::string& shell,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The shell to probe: $SHELL, or /bin/zsh when it is unset.
std::string login_shell_path();

// The login shell's environment ($SHELL, else /bin/zsh), probed at most once per process;
// concurrent first callers wait for the one probe. Empty when the probe failed.
const AgentEnv& login_shell_env();

// `daemon_env` with PATH and the proxy variables of `login` merged in (see build_agent_env).
AgentEnv merge_agent_env(AgentEnv daemon_env, const AgentEnv& login);

// The daemon's current environment merged with login_shell_env(): PATH entries login-first
// without duplicates, the other proxy variables appended where the daemon lacks them.
AgentEnv build_agent_env();

// The value of the first PATH pair of build_agent_env().
std::optional<std::string> agent_path_var();

// `env` without provider credentials, cloud routing and other agent sessions' markers.
AgentEnv scrub_agent_env(AgentEnv env);

// True for a regular file (symbolic links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);

// The override when executable (as given), else the first executable `program` on `path_value`,
// else in the known directories (~/.local/bin, ~/.claude/local, /opt/homebrew/bin,
// /usr/local/bin). A non-executable override is reported with a WARN and skipped.
std::optional<std::string> find_agent_binary(std::string_view program, std::string_view override_name,
                                             const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& path_value,
                                             const std::optional<std::string>& home);

// `claude` per KIVO_CLAUDE_BIN, the agent PATH and HOME.
std::optional<std::string> resolve_claude_bin();
// `codex` per KIVO_CODEX_BIN, the agent PATH and HOME.
std::optional<std::string> resolve_codex_bin();
// resolve_claude_bin(), or the Unavailable transport error.
std::expected<std::string, transport::TransportError> claude_bin_at_start();

}  // namespace kivo_core::spawn
