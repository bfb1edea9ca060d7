/*
 * Writes events as server-sent event text and reads stored events back into feed records. sse_kind
 * picks the name that write_sse_event puts both on the event line and in the JSON, and sse_frame
 * adds the stream position to that text. On the reading side, feed_from_rows puts a null in place
 * of an unreadable event, while read_feed returns the error.
 */
#include "daemon/dto/sse.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace kivo_daemon::dto {

namespace json = kivo_core::util::json;

std::string_view sse_kind(const SseEventDto& event) {
    return std::visit(
        [](const auto& e) -> std::string_view {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SnapshotDto>) {
                return "snapshot";
            } else if constexpr (std::is_same_v<E, SseStreamDto>) {
                return "stream";
            } else {
                // Takes any alternative not named above, so a new event type needs its own branch.
                return "escalation";
            }
        },
        event);
}

std::string write_sse_event(const SseEventDto& event) {
    const std::string_view kind = sse_kind(event);
    const std::string data = std::visit(
        [kind](const auto& e) {
            return json::dump_compact(json::write_tagged<nlohmann::ordered_json>("kind", kind, e));
        },
        event);
    // The compact writer escapes every control character, so the data is always one line.
    if (const auto* stream = std::get_if<SseStreamDto>(&event)) {
        // Only stream events carry an id line; the blank line ends the event.
        return fmt::format("event: {}\nid: {}\ndata: {}\n\n", kind, stream->seq, data);
    }
    return fmt::format("event: {}\ndata: {}\n\n", kind, data);
}

SseFrame sse_frame(const SseEventDto& event) {
    SseFrame frame{.text = write_sse_event(event), .stream_seq = std::nullopt};
    if (const auto* stream = std::get_if<SseStreamDto>(&event)) frame.stream_seq = stream->seq;
    return frame;
}

nlohmann::json stored_event_value(std::string_view text) {
    auto value = json::from_text<nlohmann::json>(text);
    if (!value) return nullptr;
    return std::move(*value);
}

std::vector<FeedEventDto> feed_from_rows(
    const std::vector<kivo_core::store::StreamEventRow>& rows) {
    std::vector<FeedEventDto> feed;
    feed.reserve(rows.size());
    for (const auto& row : rows) {
        // An unreadable row still keeps its place and `seq` in the feed.
        feed.push_back(FeedEventDto{.seq = row.seq,
                                    .session_key = row.session_key,
                                    .event = stored_event_value(row.event)});
    }
    return feed;
}

std::expected<std::vector<FeedEventDto>, json::JsonError> read_feed(std::string_view text) {
    return json::from_text<std::vector<FeedEventDto>>(text);
}

}  // namespace kivo_daemon::dto
