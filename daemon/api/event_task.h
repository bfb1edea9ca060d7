#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/orchestrator/snapshot.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "core/util/channel.h"
#include "daemon/control.h"
#include "daemon/dto/sse.h"

// The daemon event task: the writer of the event stream's snapshots and escalations (stored
// stream events go on it from the thread that stored them) and the keeper of the status of
// operator work items.
namespace kivo_daemon {

// The least time between two snapshot events: the snapshots published within it are taken at
// its end as one, the latest, which gives one event. Work-item status writes are not spaced.
inline constexpr std::chrono::milliseconds kSnapshotSpacing{20};

// The most actions the task takes off its queue before it looks at the snapshot again.
inline constexpr size_t kEventPassItems = 256;

// Writes the status of the work item `key` ("done", "failed" or "killed"); a key without a
// work item is no error.
using WorkStatusWriter = std::function<std::expected<void, kivo_core::store::Error>(
    std::string_view key, std::string_view status)>;

// Writes every work end the orchestrator hands over as it comes (through `set_work_status`;
// one that fails is tried again at the next snapshot), turns every action of an attention
// kind into an escalation event and the latest snapshot into a snapshot event, at most one
// per `spacing` (stored stream events reach the stream through stream_event_sink instead);
// each pass writes the ends and sends the actions that wait (at most kEventPassItems) before
// the snapshot it took. Returns when `stop` is requested, the snapshot sender is gone, or the
// action or work-end channel has no sender left and is drained; the ends handed by then are
// written first.
void sync_daemon_work_status(EventTaskStart inputs, WorkStatusWriter set_work_status,
                             std::stop_token stop,
                             std::chrono::milliseconds spacing = kSnapshotSpacing);

// The escalation event of a journal entry, or none when its decision is not one of the
// attention kinds (compared exactly, case included).
std::optional<dto::SseEscalationDto> escalation_of(const kivo_core::store::ActionRow& row);

}  // namespace kivo_daemon
