#pragma once

// The records of the event stream and the feed: one server-sent event (`SseEventDto`) with
// its wire form, and one stored stream event as the feed lists it (`FeedEventDto`).

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/run_store.h"
#include "core/util/json_record.h"
#include "daemon/dto/snapshot.h"

namespace kivo_daemon::dto {

// A stored session event on the stream.
struct SseStreamDto {
    std::string session_key{};
    int64_t seq = 0;
    nlohmann::json event{};  // any value; null for stored text that is not JSON
};
KIVO_RECORD(SseStreamDto, session_key, seq, event);

// A journal entry that asks for the operator's attention.
struct SseEscalationDto {
    std::string escalation{};  // the entry's kind
    std::string issue{};
    std::string message{};
    std::string at{};  // decimal Unix seconds, as journalled
};
KIVO_RECORD(SseEscalationDto, escalation, issue, message, at);

// One event of the stream; its "kind" is "snapshot", "stream" or "escalation".
using SseEventDto = std::variant<SnapshotDto, SseStreamDto, SseEscalationDto>;

// The event's kind name.
std::string_view sse_kind(const SseEventDto& event);

// The wire form: "event: <kind>\n", "id: <seq>\n" for a stream event only, "data: <compact
// JSON, "kind" first>\n", then the empty line that ends the event.
std::string write_sse_event(const SseEventDto& event);

// One event rendered once and shared by every subscriber of the stream.
struct SseFrame {
    std::string text;                   // write_sse_event's bytes
    std::optional<int64_t> stream_seq;  // the seq of a stream event
};
SseFrame sse_frame(const SseEventDto& event);

// The comment the stream sends after a quiet spell, so idle connections stay open.
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// A stored event text as a JSON value: objects come out with sorted keys; text that is not
// one JSON value gives null.
nlohmann::json stored_event_value(std::string_view text);

// One stored stream event as the feed answers it.
struct FeedEventDto {
    int64_t seq = 0;
    std::string session_key{};
    nlohmann::json event{};  // any value, null included

    bool operator==(const FeedEventDto&) const = default;
};
KIVO_RECORD(FeedEventDto, seq, session_key, event);

// Stored stream events as the feed lists them, in the same order.
std::vector<FeedEventDto> feed_from_rows(const std::vector<kivo_core::store::StreamEventRow>& rows);

// A whole feed answer: a JSON array of these records. All three keys are required, a key
// given twice or a seq that is not a signed 64-bit integer fails; unknown keys are skipped.
std::expected<std::vector<FeedEventDto>, kivo_core::util::json::JsonError> read_feed(
    std::string_view text);

}  // namespace kivo_daemon::dto
