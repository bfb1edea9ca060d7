/*
 * Gives the request records their text and value forms and maps autonomy levels to names and back.
 * The record methods hand over to the shared JSON helpers, which follow the field lists declared
 * with the records, so a new member needs no change here.
 */
#include "daemon/dto/goal_request.h"

namespace kivo_daemon::dto {

namespace json = kivo_core::util::json;

std::string ModelSlotDto::serialize() const { return json::to_compact(*this); }
nlohmann::json ModelSlotDto::to_value() const { return json::to_value(*this); }
std::expected<ModelSlotDto, JsonError> ModelSlotDto::deserialize(std::string_view text) {
    return json::from_text<ModelSlotDto>(text);
}
std::expected<ModelSlotDto, JsonError> ModelSlotDto::from_value(const nlohmann::json& value) {
    return json::from_value<ModelSlotDto>(value);
}

std::string GoalModelsDto::serialize() const { return json::to_compact(*this); }
nlohmann::json GoalModelsDto::to_value() const { return json::to_value(*this); }
std::expected<GoalModelsDto, JsonError> GoalModelsDto::from_str(std::string_view text) {
    return json::from_text<GoalModelsDto>(text);
}
std::expected<GoalModelsDto, JsonError> GoalModelsDto::from_value(const nlohmann::json& value) {
    return json::from_value<GoalModelsDto>(value);
}

// Searches the same name table as autonomy_named, which keeps the two mappings inverse to each
// other.
std::string_view autonomy_name(Autonomy a) {
    for (const auto& n : kivo_core::util::describe<Autonomy>().names) {
        if (n.value == a) return n.json;
    }
    // Reached when the value has no entry in the table; autonomy_named does not turn this "" back
    // into a level.
    return "";
}

std::optional<Autonomy> autonomy_named(std::string_view name) {
    // The comparison is exact, so "Off" or " safe" finds nothing.
    for (const auto& n : kivo_core::util::describe<Autonomy>().names) {
        if (n.json == name) return n.value;
    }
    return std::nullopt;
}

std::expected<GoalRequestDto, JsonError> GoalRequestDto::deserialize(std::string_view text) {
    return json::from_text<GoalRequestDto>(text);
}

std::expected<BatchRegisterDto, JsonError> BatchRegisterDto::deserialize(std::string_view text) {
    return json::from_text<BatchRegisterDto>(text);
}

}  // namespace kivo_daemon::dto
