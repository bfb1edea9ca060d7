#include "core/util/json_value.h"

#include <limits>

namespace kivo_core::util::json {

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* member = find_member(value, key);
    if (member == nullptr || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

std::optional<uint64_t> non_negative_integer(const nlohmann::json& value) {
    // The parser stores every non-negative integer literal as unsigned and anything beyond
    // 64 bits as a float, so only values built in code reach the signed branch.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<int64_t> signed_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

}  // namespace kivo_core::util::json
