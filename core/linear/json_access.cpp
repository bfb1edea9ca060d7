/*
 * Walks a parsed document along a JSON pointer, one reference token per step, and gives up with
 * null at the first step that cannot be taken. The typed readers run the same walk and turn both a
 * null and a value of another type into an empty text or false.
 */
#include "core/linear/json_access.h"

#include "core/util/env.h"

namespace kivo_core::linear {
namespace {

// One reference token with "~1" and "~0" undone, as the pointer syntax asks.
std::string unescape(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (size_t i = 0; i < token.size(); ++i) {
        // Both escapes are undone in one pass from the left, so "~01" becomes "~1" and not "/".
        if (token[i] == '~' && i + 1 < token.size() &&
            (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

}  // namespace

const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer) {
    const nlohmann::json* at = &root;
    while (!pointer.empty()) {
        if (pointer.front() != '/') return nullptr;
        pointer.remove_prefix(1);
        const size_t end = pointer.find('/');
        const std::string token = unescape(pointer.substr(0, end));
        // The rest keeps its leading "/", which the next round checks for; after the last token it
        // is empty and ends the walk.
        pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
        if (at->is_object()) {
            const auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            if (token.size() > 1 && token.front() == '0') return nullptr;
            // The parser accepts a leading "+", which an array index may not have.
            if (token.starts_with('+')) return nullptr;
            const auto index = util::parse_plus_decimal<size_t>(token);
            if (!index || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
    }
    return at;
}

std::string text_at(const nlohmann::json& root, std::string_view pointer) {
    const auto* v = json_at(root, pointer);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_true_at(const nlohmann::json& root, std::string_view pointer) {
    const auto* v = json_at(root, pointer);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace kivo_core::linear
