#include "daemon/api/event_stream.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <utility>

#include "core/platform/thread_slice.h"
#include "core/util/wait.h"

namespace kivo_daemon::routes {

namespace util = kivo_core::util;
using util::SubscriptionError;

std::optional<int64_t> parse_last_event_id(std::string_view value) {
    // Only a sign and digits are accepted, which also keeps out anything not printable ASCII.
    std::string_view digits = value;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
    }
    // With its minus sign, so that the most negative value fits.
    const std::string_view text = negative ? value : digits;
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

dto::SseStreamDto stream_event_of(const kivo_core::store::StreamEventRow& row) {
    return dto::SseStreamDto{.session_key = row.session_key,
                             .seq = row.seq,
                             .event = dto::stored_event_value(row.event)};
}

void run_event_stream(EventSubscription subscription, std::string snapshot,
                      std::optional<int64_t> cursor,
                      const std::optional<kivo_core::store::RunStore>& runs,
                      const EventStreamOptions& options, http::StreamWriter& out) {
    const std::stop_token stop = out.stop_token();
    // The connection's thread is the stream's own and ends with it.
    (void)kivo_core::platform::request_thread_slice(kivo_core::platform::kShortSlice);
    if (!out.write(snapshot)) return;

    // Live events taken off the subscription while the replay runs, sent once it is done.
    // Bounded like the subscription itself: a client this far behind lags.
    std::deque<std::shared_ptr<const dto::SseFrame>> held;
    std::optional<int64_t> first_live_seq;
    auto take_live = [&]() -> bool {
        for (;;) {
            auto item = subscription.recv(stop, util::no_wait);
            if (!item) return item.error().kind == SubscriptionError::timed_out;
            if (!first_live_seq && (*item)->stream_seq) first_live_seq = (*item)->stream_seq;
            held.push_back(std::move(*item));
            if (held.size() > kEventStreamCapacity) return false;
        }
    };

    if (cursor && runs) {
        int64_t after = *cursor;
        for (;;) {
            // The store's lock is held for this one read only; a failed read ends the replay.
            auto rows = runs->stream_events_after(after);
            if (!rows) break;
            for (const auto& row : *rows) {
                if (!out.write(dto::write_sse_event(stream_event_of(row)))) return;
            }
            if (rows->size() < kReplayPage) break;
            after = rows->back().seq;
            if (!take_live()) return;
            // Everything from the first live event on comes from the broadcast.
            if (first_live_seq && (after >= *first_live_seq || after + 1 == *first_live_seq)) {
                break;
            }
        }
    }
    for (const auto& frame : held) {
        if (!out.write(frame->text)) return;
    }
    held.clear();

    // A frame sent while this thread waits goes out from the sender's thread, without waking
    // this one: one hand-off less between an agent's line and the client. Such frames keep the
    // stream from being quiet as much as those this thread writes.
    std::atomic<bool> sent_meanwhile = false;
    subscription.take_while_waiting([&out, &sent_meanwhile](const dto::SseFrame& frame) {
        if (!out.write_now(frame.text)) return false;
        sent_meanwhile.store(true, std::memory_order_relaxed);
        return true;
    });
    for (;;) {
        auto item = subscription.recv(stop, util::deadline_in(options.keep_alive));
        if (item) {
            if (!out.write((*item)->text)) return;
            continue;
        }
        if (item.error().kind != SubscriptionError::timed_out) return;  // lagged, closed, stopped
        if (sent_meanwhile.exchange(false, std::memory_order_relaxed)) continue;
        if (!out.write(dto::kSseKeepAlive)) return;
    }
}

}  // namespace kivo_daemon::routes
