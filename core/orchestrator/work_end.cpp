#include "core/orchestrator/work_end.h"

namespace kivo_core::orchestrator {

std::optional<std::string_view> finished_work_status(SessionState state) {
    if (state == SessionState::done) return "done";
    if (state == SessionState::failed) return "failed";
    return std::nullopt;
}

std::string_view departed_work_status(const SessionRecord& r) {
    if (auto finished = finished_work_status(r.state)) return *finished;
    if (r.state == SessionState::idle && !r.turn_in_flight) return "done";
    return "killed";
}

void WorkEnds::published(const SessionMap& sessions) {
    for (const auto& [key, r] : sessions) {
        // A failure the operator can mend keeps its work open for the next start to resume.
        if (r.keep_work_open) continue;
        const auto status = finished_work_status(r.state);
        const auto handed = handed_.find(key);
        if (!status) {
            // Working again (a new process, or new work under the key): its next end counts.
            if (handed != handed_.end()) handed_.erase(handed);
            continue;
        }
        if (handed != handed_.end() && handed->second.gen == r.gen &&
            handed->second.state == r.state) {
            continue;
        }
        hand(r, *status);
    }
}

void WorkEnds::departed(const SessionRecord& r) {
    const auto handed = handed_.find(r.key);
    const bool already =
        handed != handed_.end() && handed->second.gen == r.gen && handed->second.state == r.state;
    if (!already) hand(r, departed_work_status(r));
    if (auto it = handed_.find(r.key); it != handed_.end()) handed_.erase(it);
}

void WorkEnds::ended_unserved(const std::string& key, std::string_view status) {
    (void)sink_.offer(WorkEnd{.key = key, .status = std::string(status)});
}

void WorkEnds::hand(const SessionRecord& r, std::string_view status) {
    handed_.insert_or_assign(r.key, Handed{.gen = r.gen, .state = r.state});
    // The queue has no bound: an end is never dropped for want of room.
    (void)sink_.offer(WorkEnd{.key = r.key, .status = std::string(status)});
}

}  // namespace kivo_core::orchestrator
