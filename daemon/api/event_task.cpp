#include "daemon/api/event_task.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/util/select.h"
#include "daemon/dto/snapshot.h"
#include "daemon/store/attention.h"

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;

namespace {

// Writes the work ends as they are handed over. A write that fails is kept, by key (a later
// end of the key replaces it), and tried again at the next snapshot.
class WorkEndWriter {
  public:
    explicit WorkEndWriter(WorkStatusWriter write) : write_(std::move(write)) {}

    void write(orch::WorkEnd end) {
        if (write_ && !write_(end.key, end.status)) {
            unwritten_.insert_or_assign(std::move(end.key), std::move(end.status));
            return;
        }
        if (auto it = unwritten_.find(end.key); it != unwritten_.end()) unwritten_.erase(it);
    }

    void retry() {
        for (auto& [key, status] : std::exchange(unwritten_, {})) {
            write({.key = key, .status = std::move(status)});
        }
    }

  private:
    WorkStatusWriter write_;
    std::map<std::string, std::string> unwritten_;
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
    WorkEndWriter ends(std::move(set_work_status));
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
    // Writes every work end handed so far; false once the orchestrator's side has closed (or
    // `until` is stopped).
    auto write_ends = [&](const std::stop_token& until) {
        for (;;) {
            auto end = in.work_ends.recv(until, util::no_wait);
            if (!end) return end.error() == util::WaitError::timed_out;
            ends.write(std::move(*end));
        }
    };
    // However the task ends, the ends handed before it are written: after the orchestrator
    // has gone they are all there is of its sessions' last states.
    auto finish = [&] { (void)write_ends(std::stop_token{}); };
    auto on_action = [&](kivo_core::store::ActionRow row) {
        if (auto escalation = escalation_of(row)) {
            publish([&] { return dto::SseEventDto(std::move(*escalation)); });
        }
    };
    // The orchestrator publishes a snapshot after every stored line; rendering each one would
    // send a client a few kilobytes per line. After a render the task does not look at the
    // snapshots for `spacing`: whatever was published meanwhile is taken at its end as one
    // snapshot, the latest, and rendered once. Not watching them meanwhile also spares the
    // task a wake-up per line, which would take a core from the threads that carry the lines.
    // Work ends and escalations go out as they come all the while: no status waits for, or
    // depends on, the snapshots the task happens to take.
    std::optional<Clock::time_point> render_due;
    for (;;) {
        const bool within_spacing = render_due && Clock::now() < *render_due;
        const auto ready =
            within_spacing
                ? util::select(stop, render_due, in.actions, in.work_ends)
                : util::select(stop, std::nullopt, in.snapshots, in.actions, in.work_ends);
        if (!ready && ready.error() != util::WaitError::timed_out) return finish();

        // One pass. The snapshot is taken first but rendered last, so that no escalation that
        // was already waiting sits behind a render. Every line a snapshot counts was put on the
        // stream by the thread that stored it before the snapshot was published, so the line's
        // own frame is always ahead of it; every work end a snapshot shows was handed before
        // it, so its status is written before the snapshot goes out. Only the latest snapshot
        // counts; the pointer is all that is copied under the watch's lock.
        orch::SnapshotPtr taken;
        if (!within_spacing) {
            auto snapshot = in.snapshots.changed(stop, util::no_wait);
            if (snapshot) {
                taken = std::move(*snapshot);
            } else if (snapshot.error() != util::WaitError::timed_out) {
                return finish();
            }
        }
        if (!write_ends(stop)) return finish();
        if (taken) ends.retry();
        // The actions get a bounded share, so a flood of them does not starve the snapshot.
        if (!drain(in.actions, on_action)) return finish();
        // Nothing rendered while nobody listens, and then nothing to space out.
        if (!taken || in.events.subscribers() == 0) continue;
        in.events.send(dto::sse_frame(dto::SseEventDto(dto::build_snapshot_dto(*taken))));
        render_due = Clock::now() + spacing;
    }
}

}  // namespace kivo_daemon
