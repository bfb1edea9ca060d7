#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_env/transport_error.h"
#include "core/store/session_spec.h"

// The validators of agent options that the whole system shares, and the argument list that
// starts `claude` in stream-json mode from a session's launch record.
namespace kivo_core::transport {

// The wire id of a model alias ("opus", "sonnet", "haiku", "fable") or of a wire id itself,
// after trimming Unicode white space; case-sensitive. InvalidModel carries `name` untrimmed.
std::expected<std::string, TransportError> resolve_model_alias(std::string_view name);

// The canonical text of "default", "acceptEdits", "bypassPermissions" or "plan" after
// trimming white space; case-sensitive; nothing for anything else.
std::optional<std::string> parse_permission_mode(std::string_view text);

// The value passed to "--effort" for an effort level (trimmed, case-sensitive; "ultracode" is
// passed as "xhigh"). InvalidEffort carries the trimmed value.
std::expected<std::string, TransportError> map_effort(std::string_view effort);

// Why the agent cannot take `value` as its model, its effort or its permission mode, naming the
// values it can: "unknown model gpt-5 (allowed: opus|sonnet|haiku|fable or their wire-id)";
// none for a value it takes (as resolve_model_alias, map_effort and parse_permission_mode read
// it).
std::optional<std::string> model_refusal(std::string_view value);
std::optional<std::string> effort_refusal(std::string_view value);
std::optional<std::string> permission_mode_refusal(std::string_view value);

// ForbiddenArg when `arg` would switch off the subscription or the permission gate:
// "--bare" or "--dangerously-skip-permissions", alone or with "=value".
std::expected<void, TransportError> check_extra_arg(std::string_view arg);

// Whether `id` has the shape of the agent's own session ids (a UUID's alphabet: an ASCII
// letter or digit, then letters, digits and hyphens, at most 128 bytes), so that as the value
// of "--resume" it can never read as an option or a path.
bool is_agent_session_id(std::string_view id);
// The warning where such an id is dropped.
inline constexpr std::string_view kForeignSessionIdWarning =
    "session id агента не похож на свой — сессия начнётся заново";

// `spec` with a conversation named among its extra arguments ("--resume ID" or "--resume=ID",
// ID of the agent's own shape) taken out of them into its resume field, where the registry
// follows the conversation across respawns; one the field names already wins. Given twice,
// "--resume" would leave the agent's option parser to pick one of two conversations.
store::SessionSpec with_resume_in_its_field(store::SessionSpec spec);

// The agent's arguments (after the program name) for `spec`, or the first validation error.
// Extra arguments are checked first, so a refused one fails before anything else is looked at.
std::expected<std::vector<std::string>, TransportError> build_agent_args(
    const store::SessionSpec& spec);

}  // namespace kivo_core::transport
