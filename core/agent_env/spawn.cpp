/*
 * Builds the environment list for agent children and locates their programs. The daemon's
 * environment is read afresh for each build, while the login shell runs once and its answer, kept
 * in a function-local static, is merged in by merge_agent_env. Program lookup reads PATH from such
 * a build, so it searches the merged directories, and the first lookup may wait for the shell.
 * Credential scrubbing is a separate step that build_agent_env does not perform.
 */
#include "core/agent_env/spawn.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::spawn {
namespace {

constexpr std::string_view kTarget = "kivo_core::spawn";

// Merged from the login shell, in this order.
constexpr std::array<std::string_view, 9> kMergedNames = {
    "PATH",       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy",  "no_proxy",
};

// The daemon's own tracker key is its alone: an agent that prints its environment would copy
// it into the session's events. LINEAR_API_KEY stays, for the user's own tools.
constexpr std::array<std::string_view, 8> kScrubbedNames = {
    "CLOUD_ML_REGION",         "CLAUDE_BG_RV_AUTH",      "KIVO_SKIP_KEYCHAIN",
    "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION", "KIVO_LINEAR_API_KEY",
};

// Copies the value, since a later setenv may invalidate getenv's pointer. A variable set to
// nothing yields an empty string, not nullopt.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Two PATH entries name the same directory when their components are equal: "/usr/bin/",
// "/usr//bin" and "/usr/./bin" are all "/usr/bin". A leading "." of a relative path stays.
std::string path_key(std::string_view entry) {
    std::string key = entry.starts_with('/') ? "/" : "";
    bool first = true;
    for (std::string_view part : split(entry, '/')) {
        // So "./bin" keeps its "." while "bin/." and "/./bin" lose theirs.
        if (part.empty() || (part == "." && !(first && !entry.starts_with('/')))) {
            first = false;
            continue;
        }
        first = false;
        key.append(part);
        // Marks the end of a component: without it "/a/bc" and "/ab/c" would share a key. A NUL
        // cannot occur in an environment value.
        key.push_back('\0');
    }
    return key;
}

// The first spelling of a directory wins: login "/usr/bin:/usr/local/bin/" and daemon
// "/usr//bin:/sbin" give "/usr/bin:/usr/local/bin/:/sbin". Empty entries, which stand for the
// current directory, are dropped.
std::string merge_paths(std::string_view login, std::string_view daemon) {
    std::vector<std::string> keys;
    std::string merged;
    for (std::string_view value : {login, daemon}) {
        for (std::string_view entry : split(value, ':')) {
            if (entry.empty()) continue;
            std::string key = path_key(entry);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            keys.push_back(std::move(key));
            if (!merged.empty()) merged.push_back(':');
            merged.append(entry);
        }
    }
    return merged;
}

// Returns the first match when a name occurs twice. The pointer may go stale once the list grows.
util::EnvPair* find_pair(AgentEnv& env, std::string_view name) {
    for (auto& pair : env) {
        if (pair.first == name) return &pair;
    }
    return nullptr;
}

const util::EnvPair* find_pair(const AgentEnv& env, std::string_view name) {
    for (const auto& pair : env) {
        if (pair.first == name) return &pair;
    }
    return nullptr;
}

bool is_scrubbed(std::string_view name) {
    // Only names that are text can be credentials of these tools.
    if (!util::is_valid_utf8(name)) return false;
    for (std::string_view prefix : {"ANTHROPIC_", "AWS_", "OPENAI_"}) {
        if (name.starts_with(prefix)) return true;
    }
    // Needs an underscore on both sides: GOOGLE_VERTEX_BASE_URL matches, VERTEX_REGION does not.
    if (name.find("_VERTEX_") != std::string_view::npos) return true;
    return std::find(kScrubbedNames.begin(), kScrubbedNames.end(), name) != kScrubbedNames.end();
}

// Path::join: `base` + "/" + `rest`, without doubling a trailing slash; an empty base is no base.
std::string join(std::string_view base, std::string_view rest) {
    if (base.empty()) return std::string(rest);
    std::string out(base);
    if (!out.ends_with('/')) out.push_back('/');
    out.append(rest);
    return out;
}

}  // namespace

std::optional<util::EnvPair> parse_env_pairs(std::string_view piece) {
    // The first "=" separates, so "Z=a=b" is Z with the value "a=b".
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view name = piece.substr(0, eq);
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return std::nullopt;
    }
    return util::EnvPair{std::string(name), std::string(piece.substr(eq + 1))};
}

AgentEnv probe_login_shell(const std::string& shell, std::chrono::milliseconds limit) {
    // The shell inherits the daemon's environment and directory; its own output is all we take.
    auto result = util::run({.program = shell,
                             .args = {"-lc", "/usr/bin/env -0"},
                             .env = util::process_environment(),
                             .out = util::Stdio::pipe},
                            {.deadline = std::chrono::steady_clock::now() + limit});
    // The status is checked before the output is read, so pairs printed by a shell that then
    // failed are thrown away whole.
    if (!result || result->end != util::RunOutput::End::exited || !result->status.success()) {
        log::warn(kTarget, "login-shell env probe не отработал — спавн только с process env",
                  {{"shell", shell}});
        return {};
    }
    AgentEnv env;
    // The NUL after the last pair leaves an empty piece, which parse_env_pairs refuses.
    for (std::string_view piece : split(result->out, '\0')) {
        if (auto pair = parse_env_pairs(piece)) env.push_back(std::move(*pair));
    }
    return env;
}

std::string login_shell_path() { return env_var("SHELL").value_or("/bin/zsh"); }

// An empty answer from a failed probe is kept too, so the shell is not tried again in this
// process.
const AgentEnv& login_shell_env() {
    // A function-local static: concurrent first callers block until the one probe is done.
    static const AgentEnv env = probe_login_shell(login_shell_path());
    return env;
}

AgentEnv merge_agent_env(AgentEnv env, const AgentEnv& login) {
    for (std::string_view name : kMergedNames) {
        const util::EnvPair* from_login = find_pair(login, name);
        // An empty login value counts as absent, whereas a daemon variable that is set but empty
        // counts as present and, PATH aside, blocks the login one.
        if (from_login == nullptr || from_login->second.empty()) continue;
        util::EnvPair* own = find_pair(env, name);
        if (name == "PATH" && own != nullptr) {
            own->second = merge_paths(from_login->second, own->second);
        } else if (own == nullptr) {
            env.emplace_back(std::string(name), from_login->second);
        }
    }
    return env;
}

AgentEnv build_agent_env() { return merge_agent_env(util::process_environment(), login_shell_env()); }

std::optional<std::string> agent_path_var() {
    AgentEnv env = build_agent_env();
    const util::EnvPair* path = find_pair(env, "PATH");
    if (path == nullptr) return std::nullopt;
    return path->second;
}

AgentEnv scrub_agent_env(AgentEnv env) {
    std::erase_if(env, [](const util::EnvPair& pair) { return is_scrubbed(pair.first); });
    return env;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // One execute bit of the three is enough: mode 0601 passes. The file type check keeps out
    // directories, which usually carry execute bits.
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> find_agent_binary(std::string_view program, std::string_view override_name,
                                             const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& path_value,
                                             const std::optional<std::string>& home) {
    // A set override does not end the search when it fails, so even an empty string leads on to
    // PATH.
    if (override_value) {
        if (is_executable_file(*override_value)) return override_value;
        log::warn(kTarget, fmt::format("{} не исполняемый — ищу дальше", override_name),
                  {{"bin", *override_value}});
    }
    if (path_value) {
        for (std::string_view dir : split(*path_value, ':')) {
            // For an empty PATH entry this is the bare program name, looked up in the current
            // directory.
            std::string candidate = join(dir, program);
            if (is_executable_file(candidate)) return candidate;
        }
    }
    std::vector<std::string> known;
    if (home) {
        // The two home directories precede the system ones, so a per-user install wins over a
        // shared one that PATH does not list.
        known.push_back(join(*home, ".local/bin"));
        known.push_back(join(*home, ".claude/local"));
    }
    known.emplace_back("/opt/homebrew/bin");
    known.emplace_back("/usr/local/bin");
    for (const std::string& dir : known) {
        std::string candidate = join(dir, program);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> resolve_claude_bin() {
    return find_agent_binary("claude", "KIVO_CLAUDE_BIN", env_var("KIVO_CLAUDE_BIN"), agent_path_var(),
                             env_var("HOME"));
}

std::optional<std::string> resolve_codex_bin() {
    return find_agent_binary("codex", "KIVO_CODEX_BIN", env_var("KIVO_CODEX_BIN"), agent_path_var(),
                             env_var("HOME"));
}

// A failed lookup is reported as the Unavailable kind, whose text tells the user to set
// KIVO_CLAUDE_BIN. The files are searched anew on each call, so a program installed later into a
// searched directory is found without a restart.
std::expected<std::string, transport::TransportError> claude_bin_at_start() {
    if (auto bin = resolve_claude_bin()) return *bin;
    return std::unexpected(transport::TransportError{transport::TransportError::Kind::Unavailable});
}

}  // namespace kivo_core::spawn
