#pragma once

// Publishing a goal run's progress on its status watch: the goal task that reads the watch
// stores only the latest value, so publishing replaces, never queues, and never waits.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/linear/client.h"
#include "core/util/watch.h"
#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// What the runner publishes through besides its progress record.
struct StatusContext {
    std::optional<util::WatchSender<GoalProgress>> status{};  // none: a run started without one
    Stage stage = Stage::Planning;
    std::map<std::string, std::uint64_t> slot_waits{};  // milliseconds
    // Told the failures of the run's tracker requests while they are retried; none: a run
    // whose clients tell nobody.
    std::shared_ptr<const linear::TrackerTrouble> tracker_trouble{};
    // The sessions waiting for a start slot too long, as the slot watch last found them.
    std::vector<std::string> slot_waiting{};
    // What was published last, so that a change of the slot waits alone can be shown while the
    // runner waits for its sessions.
    std::optional<GoalProgress> last_published{};
};

// Publishes a complete copy of `progress` with the wave in flight, the context's stage, slot
// waits (those ended and those going on) and tracker trouble, and `end` (none while the run goes on). Without a watch, or with no
// reader left, nothing changes.
void publish_goal_status(StatusContext& runner, const GoalProgress& progress,
                         std::vector<std::string> wave, std::optional<RunEnd> end);

// The last word of a run that a stop ended: publishes `progress` as publish_goal_status does
// (no wave, no end) when what the run settled (outcomes, escalations, the verify history)
// differs from what the watch holds, as when a step finished its work (a merge, a state change
// on its way) after the stop came. Otherwise nothing: a stop writes nothing new.
void publish_settled_after_stop(StatusContext& runner, const GoalProgress& progress);

// Publishes what was published last again with the context's slot waits of now; nothing before
// the first publication.
void republish_goal_status(StatusContext& runner);

}  // namespace kivo_core::scheduler
