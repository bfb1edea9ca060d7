/*
 * Converts session specs to and from compact JSON and rebuilds hibernated sessions from database
 * rows. A checkpoint is the spec's own JSON object with an optional extra "task" key, so one
 * stored text serves both the spec reader and the task reader. The row mapper runs both over the
 * same column, and the first failure ends the mapping with an error.
 */
#include "core/store/session_spec.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/util/json_record.h"
#include "core/util/text.h"

namespace kivo_core::store {

std::expected<std::string, util::json::JsonError> write_session_spec(const SessionSpec& spec) {
    // The directory is the one field that can hold arbitrary bytes; replacing them would store
    // a path that no longer names the session's directory.
    if (!util::is_valid_utf8(spec.dir.native())) {
        return std::unexpected(
            util::json::JsonError{.message = "path contains invalid UTF-8 characters"});
    }
    return util::json::to_compact(spec);
}

std::expected<SessionSpec, util::json::JsonError> read_session_spec(std::string_view text) {
    return util::json::from_text<SessionSpec>(text);
}

std::expected<std::string, util::json::JsonError> write_checkpoint(const SessionSpec& spec,
                                                                   std::string_view task) {
    // An empty task adds no key, which the task reader later turns back into an empty string.
    auto text = write_session_spec(spec);
    if (!text || task.empty()) return text;
    // The spec's object ends in its closing brace: the task goes in as its last key.
    text->pop_back();
    *text += ",\"task\":";
    *text += nlohmann::json(task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    *text += '}';
    return text;
}

std::string read_checkpoint_task(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which fails the object check.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return {};
    const auto task = j.find("task");
    return task != j.end() && task->is_string() ? task->get<std::string>() : std::string();
}

std::expected<HibernatedSession, Error> map_hibernated_session_row(const Statement& row) {
    HibernatedSession h;
    auto checkpoint = row.column_text(7);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    auto spec = read_session_spec(*checkpoint);
    if (!spec) return std::unexpected(Error::from_sql(7, "Text", spec.error().text()));
    h.spec = std::move(*spec);
    h.task = read_checkpoint_task(*checkpoint);
    // Order must match columns 0 to 5 of the query.
    std::string* texts[] = {&h.run_id, &h.key, &h.repo, &h.issue, &h.action, &h.verification};
    for (int i = 0; i < 6; ++i) {
        auto v = row.column_text(i);
        if (!v) return std::unexpected(std::move(v.error()));
        *texts[i] = std::move(*v);
    }
    auto blocked_at = row.column_int64(6);
    if (!blocked_at) return std::unexpected(std::move(blocked_at.error()));
    h.blocked_at = *blocked_at;
    auto state = row.column_text(8);
    if (!state) return std::unexpected(std::move(state.error()));
    h.state = std::move(*state);
    return h;
}

}  // namespace kivo_core::store
