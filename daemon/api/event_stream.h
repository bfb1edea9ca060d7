#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/run_store.h"
#include "daemon/control.h"
#include "daemon/http/message.h"

// The body of GET /events: one snapshot, the stored events after the client's cursor, then
// the live broadcast, with keep-alive comments in quiet spells.
namespace kivo_daemon::routes {

struct EventStreamOptions {
    // Quiet time after which a keep-alive comment is sent.
    std::chrono::milliseconds keep_alive{15000};
};

// Stored events read per replay page.
inline constexpr std::size_t kReplayPage = 5000;

// The cursor a `last-event-id` value names: printable ASCII of an optional sign and decimal
// digits within the signed 64-bit range; none for anything else.
std::optional<int64_t> parse_last_event_id(std::string_view value);

// Writes the stream to `out` until the client goes, the server stops, the subscriber lags
// behind the broadcast or the broadcast closes. `snapshot` is the first event, already
// rendered; with a `cursor`, the stored events after it are replayed page by page until the
// replay reaches the live events (or the store has no more), so that a client far behind
// misses nothing still stored. Live events that arrive meanwhile are held and sent after.
void run_event_stream(EventSubscription subscription, std::string snapshot,
                      std::optional<int64_t> cursor,
                      const std::optional<kivo_core::store::RunStore>& runs,
                      const EventStreamOptions& options, http::StreamWriter& out);

// A stored event row as a stream event.
dto::SseStreamDto stream_event_of(const kivo_core::store::StreamEventRow& row);

}  // namespace kivo_daemon::routes
