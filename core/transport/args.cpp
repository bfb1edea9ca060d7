/*
 * Checks agent options against fixed tables and turns a session's launch record into the agent's
 * argument list. The resolvers trim their input and look it up; the refusal functions call those
 * same resolvers, so a message appears exactly when a lookup fails. build_agent_args puts the
 * pieces together and stops at the first hard error, while an invalid permission mode, a redundant
 * fallback model or a malformed session id is only logged and left out. with_resume_in_its_field
 * is a separate step on the record, which build_agent_args doesn't call itself.
 */
#include "core/transport/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kArgsTarget = "kivo_core::transport::embedded::args";

using Kind = TransportError::Kind;

// Alias first, wire id second. Both columns are accepted as input, but only the aliases are listed
// in refusals, in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModels = {{
    {"opus", "claude-opus-4-8"},
    {"sonnet", "claude-sonnet-4-6"},
    {"haiku", "claude-haiku-4-5-20251001"},
    {"fable", "claude-fable-5"},
}};

// Accepted level first, passed value second. Only the first column is matched, so a new level
// needs a row of its own even when it passes an existing value, as "ultracode" does.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEfforts = {{
    {"low", "low"},
    {"medium", "medium"},
    {"high", "high"},
    {"xhigh", "xhigh"},
    {"max", "max"},
    {"ultracode", "xhigh"},
}};

constexpr std::array<std::string_view, 4> kModes = {"default", "acceptEdits",
                                                    "bypassPermissions", "plan"};

// Matched by check_extra_arg both as whole arguments and with "=value" attached.
constexpr std::array<std::string_view, 2> kForbidden = {"--bare",
                                                        "--dangerously-skip-permissions"};

}  // namespace

// A wire id resolves to itself, so resolving a value that is already resolved changes nothing.
std::expected<std::string, TransportError> resolve_model_alias(std::string_view name) {
    std::string_view trimmed = util::trim(name);
    for (const auto& [alias, wire] : kModels) {
        if (trimmed == alias || trimmed == wire) return std::string(wire);
    }
    return std::unexpected(TransportError{Kind::InvalidModel, std::string(name)});
}

// Gives no error to pass on: build_agent_args logs an unknown mode and carries on without it,
// whereas an unknown model or effort stops the build.
std::optional<std::string> parse_permission_mode(std::string_view text) {
    std::string_view trimmed = util::trim(text);
    for (std::string_view mode : kModes) {
        if (trimmed == mode) return std::string(mode);
    }
    return std::nullopt;
}

std::expected<std::string, TransportError> map_effort(std::string_view effort) {
    std::string_view trimmed = util::trim(effort);
    for (const auto& [level, passed] : kEfforts) {
        if (trimmed == level) return std::string(passed);
    }
    return std::unexpected(TransportError{Kind::InvalidEffort, std::string(trimmed)});
}

namespace {

// The names of a table's entries joined by "|".
template <class Table, class Name>
std::string allowed(const Table& table, Name name) {
    std::string out;
    for (const auto& entry : table) {
        if (!out.empty()) out += '|';
        out += name(entry);
    }
    return out;
}

}  // namespace

// The message quotes `value` as given, blanks included, though the lookup itself trims it.
std::optional<std::string> model_refusal(std::string_view value) {
    if (resolve_model_alias(value)) return std::nullopt;
    return fmt::format("unknown model {} (allowed: {} or their wire-id)", value,
                       allowed(kModels, [](const auto& e) { return e.first; }));
}

std::optional<std::string> effort_refusal(std::string_view value) {
    if (map_effort(value)) return std::nullopt;
    return fmt::format("unknown effort {} (allowed: {})", value,
                       allowed(kEfforts, [](const auto& e) { return e.first; }));
}

std::optional<std::string> permission_mode_refusal(std::string_view value) {
    if (parse_permission_mode(value)) return std::nullopt;
    return fmt::format("unknown permission mode {} (allowed: {})", value,
                       allowed(kModes, [](std::string_view e) { return e; }));
}

// "--barely" begins with "--bare" but goes on with "l" instead of "=", so it passes, while
// "--bare=" is refused even with nothing after the sign. The size is compared first so that the
// index stays inside `arg`.
std::expected<void, TransportError> check_extra_arg(std::string_view arg) {
    for (std::string_view flag : kForbidden) {
        // "--flag=value" is the same switch to the agent's option parser.
        if (arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() &&
                            arg[flag.size()] == '=')) {
            return std::unexpected(TransportError{Kind::ForbiddenArg, std::string(arg)});
        }
    }
    return {};
}

// The first character must be a letter or digit, which rules out a leading hyphen and so anything
// shaped like an option. Plain range comparisons don't depend on the locale and reject every byte
// outside ASCII.
bool is_agent_session_id(std::string_view id) {
    constexpr std::size_t kMaxBytes = 128;
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (id.empty() || id.size() > kMaxBytes || !alnum(id.front())) return false;
    return std::ranges::all_of(id, [&](char c) { return alnum(c) || c == '-'; });
}

store::SessionSpec with_resume_in_its_field(store::SessionSpec spec) {
    constexpr std::string_view kFlag = "--resume";
    std::vector<std::string>& extra = spec.extra_args;
    // The index moves only when an argument is kept; after an erase the next argument already
    // stands at `i`.
    for (std::size_t i = 0; i < extra.size();) {
        std::optional<std::string> id;
        // How many elements the option covers: two for "--resume ID", one for "--resume=ID". A
        // "--resume" in last place has no value to take and stays where it is.
        std::size_t taken = 1;
        if (extra[i] == kFlag && i + 1 < extra.size()) {
            id = extra[i + 1];
            taken = 2;
        } else if (extra[i].starts_with(kFlag) && extra[i].size() > kFlag.size() &&
                   extra[i][kFlag.size()] == '=') {
            id = extra[i].substr(kFlag.size() + 1);
        }
        // Ordinary arguments and a "--resume" whose value lacks the right shape stay in the list,
        // in their order.
        if (!id || !is_agent_session_id(*id)) {
            ++i;
            continue;
        }
        // The first id fills an empty field, and later ones are still erased. {"--resume", "a1",
        // "--resume=b2"} leaves a1 in the field and no extra arguments.
        if (!spec.resume_session_id) spec.resume_session_id = std::move(id);
        extra.erase(extra.begin() + static_cast<std::ptrdiff_t>(i),
                    extra.begin() + static_cast<std::ptrdiff_t>(i + taken));
    }
    return spec;
}

std::expected<std::vector<std::string>, TransportError> build_agent_args(
    const store::SessionSpec& spec) {
    // Extra arguments are appended unchanged at the end, so this loop is the one place here where
    // they are checked.
    for (const std::string& arg : spec.extra_args) {
        if (auto ok = check_extra_arg(arg); !ok) return std::unexpected(ok.error());
    }

    std::vector<std::string> args = {"-p",           spec.prompt,        "--output-format",
                                     "stream-json",  "--input-format",   "stream-json",
                                     "--verbose"};

    // An empty optional compares unequal to any text, so with no valid mode the test against
    // "bypassPermissions" below still lets the prompt tool through.
    std::optional<std::string> mode;
    if (spec.permission_mode) {
        mode = parse_permission_mode(*spec.permission_mode);
        if (!mode) {
            log::warn(kArgsTarget, "невалидный --permission-mode отброшен (TOVRA-1526)",
                      {{"raw", *spec.permission_mode}});
        }
    }
    // Under bypassPermissions the agent never asks, so a prompt tool would only be noise; an
    // absent or invalid mode leaves the agent asking, and the gate must answer.
    if (spec.permission_prompt_tool && mode != "bypassPermissions") {
        args.insert(args.end(), {"--permission-prompt-tool", *spec.permission_prompt_tool});
    }
    if (mode) args.insert(args.end(), {"--permission-mode", *mode});

    if (spec.effort) {
        auto effort = map_effort(*spec.effort);
        if (!effort) return std::unexpected(effort.error());
        args.insert(args.end(), {"--effort", *effort});
    }

    // Keeps the wire id for the comparison with the fallback, so "sonnet" and "claude-sonnet-4-6"
    // count as the same model.
    std::optional<std::string> model;
    if (spec.model) {
        auto wire = resolve_model_alias(*spec.model);
        if (!wire) return std::unexpected(wire.error());
        model = *wire;
        args.insert(args.end(), {"--model", *model});
    }
    if (spec.fallback_model) {
        auto fallback = resolve_model_alias(*spec.fallback_model);
        // An unknown fallback fails the whole build; only one equal to the model is dropped with a
        // warning.
        if (!fallback) return std::unexpected(fallback.error());
        if (model && *model == *fallback) {
            log::warn(kArgsTarget, "--fallback-model == model — пропущен (TOVRA-1555)",
                      {{"model", *spec.model}, {"fallback", *spec.fallback_model}});
        } else {
            args.insert(args.end(), {"--fallback-model", *fallback});
        }
    }

    // An id of the wrong shape doesn't fail the build: the agent starts without "--resume". The
    // warning gives the id's length instead of its text.
    if (spec.resume_session_id) {
        if (is_agent_session_id(*spec.resume_session_id)) {
            args.insert(args.end(), {"--resume", *spec.resume_session_id});
        } else {
            log::warn(kArgsTarget, kForeignSessionIdWarning,
                      {{"key", spec.key}, {"bytes", spec.resume_session_id->size()}});
        }
    }
    if (spec.mcp_config) args.insert(args.end(), {"--mcp-config", *spec.mcp_config});
    args.insert(args.end(), spec.extra_args.begin(), spec.extra_args.end());
    return args;
}

}  // namespace kivo_core::transport
