/*
 * Publishes the run's progress on its status channel. A full publish combines the caller's
 * progress with the waits, stage and tracker trouble held in the context and remembers the result;
 * republish_goal_status later resends that copy with only the warning list replaced. Without a
 * channel all of them do nothing.
 */
#include "core/scheduler/status_publish.h"

#include <utility>

namespace kivo_core::scheduler {

void publish_goal_status(StatusContext& runner, const GoalProgress& progress,
                         std::vector<std::string> wave, std::optional<RunEnd> end) {
    if (!runner.status) return;
    GoalProgress snapshot = progress;
    snapshot.wave = std::move(wave);
    snapshot.slot_waits = runner.slot_waits;
    snapshot.stage = runner.stage;
    snapshot.tracker_trouble =
        runner.tracker_trouble ? runner.tracker_trouble->last() : std::nullopt;
    // An ended run waits for nothing.
    if (!end) snapshot.slot_waiting = runner.slot_waiting;
    snapshot.end = end;
    // Stored before the send, which moves the snapshot away.
    runner.last_published = snapshot;
    // With the goal task gone there is nobody to tell; the run goes on regardless.
    (void)runner.status->send_if_received(std::move(snapshot));
}

void publish_settled_after_stop(StatusContext& runner, const GoalProgress& progress) {
    if (!runner.status) return;
    // Compares with the channel's current value, so a stop that settled nothing new publishes
    // nothing.
    const GoalProgress seen = runner.status->subscribe().get();
    if (seen.outcomes == progress.outcomes && seen.escalations == progress.escalations &&
        seen.verify_history == progress.verify_history) {
        return;
    }
    publish_goal_status(runner, progress, {}, std::nullopt);
}

void republish_goal_status(StatusContext& runner) {
    if (!runner.status || !runner.last_published) return;
    GoalProgress snapshot = *runner.last_published;
    snapshot.slot_waiting = runner.slot_waiting;
    // The remembered copy is updated too, so it keeps matching what was sent.
    runner.last_published->slot_waiting = runner.slot_waiting;
    (void)runner.status->send_if_received(std::move(snapshot));
}

}  // namespace kivo_core::scheduler
