/*
 * Turns nlohmann trees into text. The four replacing writers share one template, where indent -1
 * means a single line and 2 means pretty text. The strict writer calls the library directly and
 * turns its exception into an error value.
 */
#include "core/util/json_write.h"

namespace kivo_core::util::json {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

std::expected<std::string, JsonError> dump_compact_strict(const nlohmann::ordered_json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error& e) {
        // nlohmann prefixes its texts with "[json.exception.type_error.316] ".
        std::string_view what = e.what();
        // The 2 covers the bracket and the space, so the message starts at its first word; a text
        // without them is kept whole.
        if (auto at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
        return std::unexpected(JsonError{.message = std::string(what), .line = 0, .column = 0, .path = {}});
    }
}

}  // namespace kivo_core::util::json
