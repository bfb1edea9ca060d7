#pragma once

// Operation records: the body of POST /ops (one of sixteen operations tagged by "type"), the
// operator's gate decision (tagged by "kind") and the stored launch settings of a spawned
// session. The readers examine nothing beyond JSON types: checking a permission mode or a
// model name is the endpoint's business.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json_record.h"
#include "daemon/dto/goal_request.h"

namespace kivo_daemon::dto {

// An image attached to an input: media type (image/png) and base64 data.
struct ImageDto {
    std::string media_type{};
    std::string data{};
    bool operator==(const ImageDto&) const = default;
};
KIVO_RECORD(ImageDto, media_type, data);
KIVO_OBJECT_ONLY(ImageDto);

namespace gate {
struct Allow {
    bool operator==(const Allow&) const = default;
};
struct AllowWith {
    nlohmann::json updated_input{};  // any value; null is a value
    bool operator==(const AllowWith&) const = default;
};
struct Deny {
    std::string message{};
    bool operator==(const Deny&) const = default;
};
KIVO_RECORD(Allow);
KIVO_RECORD(AllowWith, updated_input);
KIVO_RECORD(Deny, message);
KIVO_OBJECT_ONLY(Allow);
KIVO_OBJECT_ONLY(AllowWith);
KIVO_OBJECT_ONLY(Deny);
}  // namespace gate

// The operator's decision on a held permission request. "kind" is "allow", "allow_with" or
// "deny", or the index 0, 1 or 2.
struct GateDecisionDto : std::variant<gate::Allow, gate::AllowWith, gate::Deny> {
    using variant::variant;
    static constexpr std::array<std::string_view, 3> kinds = {"allow", "allow_with", "deny"};
};

namespace op {
struct SpawnSession {
    std::string key{};
    std::string repo{};
    std::string issue{};
    std::string dir{};
    std::string prompt{};
    std::optional<std::string> permission_mode{};
    std::optional<std::string> effort{};
    std::optional<std::string> model{};
    std::optional<std::string> fallback_model{};
    std::optional<std::string> resume_session_id{};
    std::vector<std::string> extra_args{};
    std::optional<std::string> permission_prompt_tool{};
    std::optional<std::string> mcp_config{};
    bool operator==(const SpawnSession&) const = default;
};
struct Input {
    std::string key{};
    std::string text{};
    std::vector<ImageDto> images{};
    bool operator==(const Input&) const = default;
};
struct DequeueInput {
    std::string key{};
    std::uint64_t id = 0;
    bool operator==(const DequeueInput&) const = default;
};
struct ResolveGate {
    std::string tool_use_id{};
    GateDecisionDto decision{};
    bool operator==(const ResolveGate&) const = default;
};
struct SetMode {
    std::string key{};
    Autonomy mode = Autonomy::off;
    bool operator==(const SetMode&) const = default;
};
// The variants that carry nothing but the session key.
struct SetPresence {
    std::string key{};
    bool operator==(const SetPresence&) const = default;
};
struct StopSession {
    std::string key{};
    bool operator==(const StopSession&) const = default;
};
struct Interrupt {
    std::string key{};
    bool operator==(const Interrupt&) const = default;
};
struct SetPermissionMode {
    std::string key{};
    std::string mode{};  // any text: the endpoint decides what it accepts
    bool operator==(const SetPermissionMode&) const = default;
};
struct SetEffort {
    std::string key{};
    std::string level{};
    bool operator==(const SetEffort&) const = default;
};
struct SetModel {
    std::string key{};
    std::string model{};
    bool operator==(const SetModel&) const = default;
};
struct KillSession {
    std::string key{};
    bool operator==(const KillSession&) const = default;
};
struct DeleteSession {
    std::string key{};
    bool operator==(const DeleteSession&) const = default;
};
struct KillBgShell {
    std::string key{};
    std::string tool_use_id{};
    bool operator==(const KillBgShell&) const = default;
};
struct HookSignal {
    std::string key{};
    // The session process the signal belongs to; a hook that does not know it leaves it out.
    std::optional<std::uint64_t> gen{};
    nlohmann::json env{};     // the hook payload, any value (null included)
    bool operator==(const HookSignal&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};

KIVO_RECORD_FIELDS(SpawnSession, KIVO_FIELD(key), KIVO_FIELD(repo), KIVO_FIELD(issue),
                   KIVO_FIELD(dir), KIVO_FIELD(prompt), KIVO_FIELD(permission_mode),
                   KIVO_FIELD(effort), KIVO_FIELD(model), KIVO_FIELD(fallback_model),
                   KIVO_FIELD(resume_session_id), KIVO_FIELD(extra_args).or_default(),
                   KIVO_FIELD(permission_prompt_tool), KIVO_FIELD(mcp_config));
KIVO_RECORD_FIELDS(Input, KIVO_FIELD(key), KIVO_FIELD(text), KIVO_FIELD(images).or_default());
KIVO_RECORD(DequeueInput, key, id);
KIVO_RECORD(ResolveGate, tool_use_id, decision);
KIVO_RECORD(SetMode, key, mode);
KIVO_RECORD(SetPresence, key);
KIVO_RECORD(StopSession, key);
KIVO_RECORD(Interrupt, key);
KIVO_RECORD(SetPermissionMode, key, mode);
KIVO_RECORD(SetEffort, key, level);
KIVO_RECORD(SetModel, key, model);
KIVO_RECORD(KillSession, key);
KIVO_RECORD(DeleteSession, key);
KIVO_RECORD(KillBgShell, key, tool_use_id);
KIVO_RECORD(HookSignal, key, gen, env);
KIVO_RECORD(Shutdown);
KIVO_OBJECT_ONLY(SpawnSession);
KIVO_OBJECT_ONLY(Input);
KIVO_OBJECT_ONLY(DequeueInput);
KIVO_OBJECT_ONLY(ResolveGate);
KIVO_OBJECT_ONLY(SetMode);
KIVO_OBJECT_ONLY(SetPresence);
KIVO_OBJECT_ONLY(StopSession);
KIVO_OBJECT_ONLY(Interrupt);
KIVO_OBJECT_ONLY(SetPermissionMode);
KIVO_OBJECT_ONLY(SetEffort);
KIVO_OBJECT_ONLY(SetModel);
KIVO_OBJECT_ONLY(KillSession);
KIVO_OBJECT_ONLY(DeleteSession);
KIVO_OBJECT_ONLY(KillBgShell);
KIVO_OBJECT_ONLY(HookSignal);
KIVO_OBJECT_ONLY(Shutdown);
}  // namespace op

// One operator operation; the alternative's index is its place in `names`.
struct OpDto
    : std::variant<op::SpawnSession, op::Input, op::DequeueInput, op::ResolveGate, op::SetMode,
                   op::SetPresence, op::StopSession, op::Interrupt, op::SetPermissionMode,
                   op::SetEffort, op::SetModel, op::KillSession, op::DeleteSession,
                   op::KillBgShell, op::HookSignal, op::Shutdown> {
    using variant::variant;

    // The "type" names, in declaration order; also the operation names that replies report.
    static constexpr std::array<std::string_view, 16> names = {
        "spawn_session", "input",       "dequeue_input",       "resolve_gate",
        "set_mode",      "set_presence", "stop_session",       "interrupt",
        "set_permission_mode", "set_effort", "set_model",      "kill_session",
        "delete_session", "kill_bg_shell", "hook_signal",      "shutdown"};

    // A whole request body → operation, or the reader's error.
    static std::expected<OpDto, JsonError> deserialize(std::string_view text);
    // The operation's "type" name.
    std::string_view name() const { return names[index()]; }
};

// The optional launch settings of a spawned session, stored in `daemon_work.spec_json` and
// read back to relaunch open work after a restart.
struct SpecAxes {
    std::optional<std::string> permission_mode{};
    std::optional<std::string> effort{};
    std::optional<std::string> model{};
    std::optional<std::string> fallback_model{};
    std::optional<std::string> resume_session_id{};
    std::vector<std::string> extra_args{};
    std::optional<std::string> permission_prompt_tool{};
    std::optional<std::string> mcp_config{};

    // The settings a spawn operation carries, unchanged (no trimming, no defaults).
    static SpecAxes of(const op::SpawnSession& spawn);
    // Compact text: unset settings and an empty `extra_args` left out; `{}` when nothing is set.
    std::string serialize() const;
    // The stored column (nullopt for SQL NULL) → settings. Never fails: a missing or unreadable
    // text (malformed, wrong type, key given twice, trailing characters) means nothing set.
    static SpecAxes from_column(std::optional<std::string_view> text);

    bool operator==(const SpecAxes&) const = default;
};
KIVO_RECORD_FIELDS(SpecAxes, KIVO_FIELD(permission_mode).omit_when_absent(),
                   KIVO_FIELD(effort).omit_when_absent(), KIVO_FIELD(model).omit_when_absent(),
                   KIVO_FIELD(fallback_model).omit_when_absent(),
                   KIVO_FIELD(resume_session_id).omit_when_absent(),
                   KIVO_FIELD(extra_args).or_default().omit_when_empty(),
                   KIVO_FIELD(permission_prompt_tool).omit_when_absent(),
                   KIVO_FIELD(mcp_config).omit_when_absent());
KIVO_OBJECT_ONLY(SpecAxes);

}  // namespace kivo_daemon::dto

template <>
struct kivo_core::util::json::Codec<kivo_daemon::dto::GateDecisionDto> {
    static bool read(Reader& r, kivo_daemon::dto::GateDecisionDto& out);
};

template <>
struct kivo_core::util::json::Codec<kivo_daemon::dto::OpDto> {
    static bool read(Reader& r, kivo_daemon::dto::OpDto& out);
};
