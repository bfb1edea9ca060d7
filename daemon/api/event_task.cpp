#include "daemon/api/event_task.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/util/select.h"
#include "daemon/dto/snapshot.h"
#include "daemon/store/attention.h"

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;

namespace {

// The work-item status a session state finishes with, or none.
std::optional<std::string_view> finished_status(orch::SessionState state) {
    if (state == orch::SessionState::done) return "done";
    if (state == orch::SessionState::failed) return "failed";
    return std::nullopt;
}

// What was last written per work item. Writing only what changed keeps a snapshot of many
// finished sessions from queueing one statement each on the shared connection, and keeping
// the generation means a finished session still shown after the operator started new work
// under its key (whose row is open again) is not written over that new work.
class WorkStatusMemory {
  public:
    void apply(const orch::OrchestratorSnapshot& snapshot, const WorkStatusWriter& write) {
        std::unordered_map<std::string, Written> kept;
        for (const auto& s : snapshot.sessions) {
            const auto old = written_.find(s.key);
            const bool known = old != written_.end();
            const auto status = finished_status(s.state);
            if (status && !(known && old->second.gen == s.gen && old->second.state == s.state)) {
                // A failed write is forgotten here, so the next snapshot tries again.
                if (write && write(s.key, *status)) {
                    kept.insert_or_assign(s.key, Written{.gen = s.gen, .state = s.state});
                    continue;
                }
            }
            if (known) kept.insert_or_assign(s.key, old->second);
        }
        // Keys gone from the snapshot are dropped: a key that comes back has a new generation.
        written_ = std::move(kept);
    }

  private:
    struct Written {
        uint64_t gen = 0;
        orch::SessionState state = orch::SessionState::queued;
    };
    std::unordered_map<std::string, Written> written_;
};

}  // namespace

std::optional<dto::SseEscalationDto> escalation_of(const kivo_core::store::ActionRow& row) {
    if (!is_attention_kind(row.decision)) return std::nullopt;
    return dto::SseEscalationDto{.escalation = row.decision,
                                 .issue = row.issue.empty() ? row.repo : row.issue,
                                 .message = row.why,
                                 .at = row.at};
}

void sync_daemon_work_status(EventTaskStart in, WorkStatusWriter set_work_status,
                             std::stop_token stop, std::chrono::milliseconds spacing) {
    using Clock = std::chrono::steady_clock;
    WorkStatusMemory memory;
    // Rendering is skipped while nobody listens: a send then reaches no one anyway, and a
    // subscriber that joins later starts from a snapshot of its own.
    auto publish = [&in](auto&& make_event) {
        if (in.events.subscribers() == 0) return;
        in.events.send(dto::sse_frame(make_event()));
    };
    // Takes what waits on `rx`, at most a pass's share; false once the channel has closed
    // (or the task is stopped).
    auto drain = [&stop](auto& rx, auto&& handle) {
        for (size_t taken = 0; taken < kEventPassItems; ++taken) {
            auto item = rx.recv(stop, util::no_wait);
            if (!item) return item.error() == util::WaitError::timed_out;
            handle(std::move(*item));
        }
        return true;
    };
    auto on_action = [&](kivo_core::store::ActionRow row) {
        if (auto escalation = escalation_of(row)) {
            publish([&] { return dto::SseEventDto(std::move(*escalation)); });
        }
    };
    // The orchestrator publishes a snapshot after every stored line; rendering each one would
    // send a client a few kilobytes per line. After a render the task does not look at the
    // snapshots for `spacing`: whatever was published meanwhile is taken at its end as
    // one snapshot, the latest, with its work-item status writes and its render. Not watching
    // them meanwhile also spares the task a wake-up per line, which would take a core from the
    // threads that carry the lines. Escalations go out as they come all the while.
    std::optional<Clock::time_point> render_due;
    for (;;) {
        const bool within_spacing = render_due && Clock::now() < *render_due;
        const auto ready = within_spacing
                               ? util::select(stop, render_due, in.actions)
                               : util::select(stop, std::nullopt, in.snapshots, in.actions);
        if (!ready && ready.error() != util::WaitError::timed_out) return;

        // One pass. The snapshot is taken first but rendered last, so that no escalation that
        // was already waiting sits behind a render. Every line a snapshot counts was put on the
        // stream by the thread that stored it before the snapshot was published, so the line's
        // own frame is always ahead of it. Only the latest snapshot counts; the pointer is all
        // that is copied under the watch's lock.
        orch::SnapshotPtr taken;
        if (!within_spacing) {
            auto snapshot = in.snapshots.changed(stop, util::no_wait);
            if (snapshot) {
                taken = std::move(*snapshot);
            } else if (snapshot.error() != util::WaitError::timed_out) {
                return;
            }
        }
        if (taken) memory.apply(*taken, set_work_status);
        // The actions get a bounded share, so a flood of them does not starve the snapshot.
        if (!drain(in.actions, on_action)) return;
        // Nothing rendered while nobody listens, and then nothing to space out.
        if (!taken || in.events.subscribers() == 0) continue;
        in.events.send(dto::sse_frame(dto::SseEventDto(dto::build_snapshot_dto(*taken))));
        render_due = Clock::now() + spacing;
    }
}

}  // namespace kivo_daemon
