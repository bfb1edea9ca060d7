#include "core/store/session_spec.h"

#include <utility>

namespace kivo_core::store {

// TODO(json layer): replace with the shared record writer and strict reader once they land.
std::expected<std::string, std::string> write_session_spec(const SessionSpec&) {
    return std::unexpected(std::string("session spec JSON not available yet"));
}

std::expected<SessionSpec, std::string> read_session_spec(std::string_view) {
    return std::unexpected(std::string("session spec JSON not available yet"));
}

std::expected<HibernatedSession, Error> map_hibernated_session_row(const Statement& row) {
    HibernatedSession h;
    auto checkpoint = row.column_text(7);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    auto spec = read_session_spec(*checkpoint);
    if (!spec) return std::unexpected(Error::from_sql(7, "Text", spec.error()));
    h.spec = std::move(*spec);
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
