#include "daemon/api/event_task.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/util/select.h"
#include "daemon/store/attention.h"
#include "daemon/dto/snapshot.h"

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
                             std::stop_token stop) {
    WorkStatusMemory memory;
    // Rendering is skipped while nobody listens: a send then reaches no one anyway, and a
    // subscriber that joins later starts from a snapshot of its own.
    auto publish = [&in](auto&& make_event) {
        if (in.events.subscribers() == 0) return;
        in.events.send(dto::sse_frame(make_event()));
    };
    for (;;) {
        const auto ready =
            util::select(stop, std::nullopt, in.snapshots, in.actions, in.announcements);
        if (!ready) return;
        switch (*ready) {
            case 0: {
                // Only the latest snapshot counts; the pointer is all that is copied under the
                // watch's lock.
                auto snapshot = in.snapshots.changed(stop, util::no_wait);
                if (!snapshot) {
                    if (snapshot.error() == util::WaitError::timed_out) continue;
                    return;
                }
                const orch::SnapshotPtr current = std::move(*snapshot);
                if (!current) continue;
                memory.apply(*current, set_work_status);
                publish([&] { return dto::SseEventDto(dto::build_snapshot_dto(*current)); });
                break;
            }
            case 1: {
                auto row = in.actions.recv(stop, util::no_wait);
                if (!row) {
                    if (row.error() == util::WaitError::timed_out) continue;
                    return;
                }
                if (auto escalation = escalation_of(*row)) {
                    publish([&] { return dto::SseEventDto(std::move(*escalation)); });
                }
                break;
            }
            default: {
                auto announced = in.announcements.recv(stop, util::no_wait);
                if (!announced) {
                    if (announced.error() == util::WaitError::timed_out) continue;
                    return;
                }
                publish([&] {
                    return dto::SseEventDto(
                        dto::SseStreamDto{.session_key = std::move(announced->key),
                                          .seq = announced->seq,
                                          .event = dto::stored_event_value(announced->event)});
                });
                break;
            }
        }
    }
}

}  // namespace kivo_daemon
