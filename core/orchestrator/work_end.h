#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/orchestrator/session_record.h"
#include "core/orchestrator/snapshot_build.h"
#include "core/util/channel.h"

// How an operator's work item ends with its session. The daemon keeps the items' status from
// these ends alone, so each is handed over as it happens: a published snapshot may be taken
// together with later ones, and a session that leaves the map shows in none of them.
namespace kivo_core::orchestrator {

// A session's work item has ended with `status`: "done", "failed" or "killed".
struct WorkEnd {
    std::string key;
    std::string status;

    bool operator==(const WorkEnd&) const = default;
};

// The end a session in `state` has reached while it stays in the map: "done" for Done,
// "failed" for Failed, none for any other state.
std::optional<std::string_view> finished_work_status(SessionState state);

// The end of the work item of a session that leaves the map as `r` is: Done and Failed as
// finished_work_status, "done" for one that rests between turns (Idle, no turn in flight),
// "killed" for one cut off in or before a turn.
std::string_view departed_work_status(const SessionRecord& r);

// Hands every session's work end to `sink` once: a session's Done or Failed once per
// generation when a change is published (not a failure that keeps its work open), and the end of a session that leaves the map unless
// that very end was handed already.
class WorkEnds {
  public:
    WorkEnds() = default;
    explicit WorkEnds(util::Sender<WorkEnd> sink) : sink_(std::move(sink)) {}

    // After a change, with the map as it is now.
    void published(const SessionMap& sessions);
    // `r` is about to leave the map.
    void departed(const SessionRecord& r);
    // The work item of `key`, which has no session in the map, ends with `status`.
    void ended_unserved(const std::string& key, std::string_view status);

  private:
    void hand(const SessionRecord& r, std::string_view status);

    struct Handed {
        uint64_t gen = 0;
        SessionState state = SessionState::queued;
    };
    util::Sender<WorkEnd> sink_;
    // The sessions whose present end was handed.
    std::map<std::string, Handed, std::less<>> handed_;
};

}  // namespace kivo_core::orchestrator
