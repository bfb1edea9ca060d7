/*
 * Reads tagged operations and gate decisions from JSON, and carries a spawn's launch settings to
 * and from their stored text. Both tagged readers first resolve the tag to an index, then read
 * that variant alternative, so name lists and alternatives must keep the same order.
 */
#include "daemon/dto/op.h"

namespace kivo_daemon::dto {

namespace json = kivo_core::util::json;

std::expected<OpDto, JsonError> OpDto::deserialize(std::string_view text) {
    return json::from_text<OpDto>(text);
}

SpecAxes SpecAxes::of(const op::SpawnSession& spawn) {
    return SpecAxes{.permission_mode = spawn.permission_mode,
                    .effort = spawn.effort,
                    .model = spawn.model,
                    .fallback_model = spawn.fallback_model,
                    .resume_session_id = spawn.resume_session_id,
                    .extra_args = spawn.extra_args,
                    .permission_prompt_tool = spawn.permission_prompt_tool,
                    .mcp_config = spawn.mcp_config};
}

std::string SpecAxes::serialize() const { return json::to_compact(*this); }

SpecAxes SpecAxes::from_column(std::optional<std::string_view> text) {
    if (!text) return {};
    auto axes = json::from_text<SpecAxes>(*text);
    // One bad member drops all settings, never leaving half of them.
    return axes ? std::move(*axes) : SpecAxes{};
}

}  // namespace kivo_daemon::dto

namespace kivo_core::util::json {

using kivo_daemon::dto::GateDecisionDto;
using kivo_daemon::dto::OpDto;

// `&&` stops at a failed tag, when `index` would still be 0 and select "allow".
bool Codec<GateDecisionDto>::read(Reader& r, GateDecisionDto& out) {
    std::size_t index = 0;
    return read_tag(r, "kind", "internally tagged enum GateDecisionDto", GateDecisionDto::kinds,
                    TagForm::name_or_index, index) &&
           read_alternative(r, out, index);
}

// Unlike the gate's tag, this one is matched by name only.
bool Codec<OpDto>::read(Reader& r, OpDto& out) {
    std::size_t index = 0;
    return read_tag(r, "type", "internally tagged enum OpDto", OpDto::names, TagForm::name,
                    index) &&
           read_alternative(r, out, index);
}

}  // namespace kivo_core::util::json
