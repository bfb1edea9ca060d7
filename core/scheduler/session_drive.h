#pragma once

// Driving one self-contained agent session through the orchestrator: set it up, spawn it,
// wait on the snapshots until it ends or a deadline passes, then release or kill it. The
// stages that need one answer from an agent (fix sessions, judges, the repair creator) run
// their sessions this way; the executor sessions of a wave are watched in bulk elsewhere.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/op.h"
#include "core/orchestrator/snapshot.h"
#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/store/run_store.h"
#include "core/store/session_spec.h"

namespace kivo_core::scheduler {

// The line every driven session's prompt ends with, after a blank line.
inline constexpr std::string_view kShipControlMarker = "KIVO_LOOP_SHIP_CONTROL=1";

// How long a driven session may take when the run sets no gate wait.
inline constexpr std::chrono::seconds kSessionLimitWithoutGateWait{1800};

// What the wait saw of the session.
struct SessionEnd {
    bool seen = false;  // a generation newer than the baseline showed up
    // Done, Failed, or Idle with a stored result event; none when the deadline came first.
    std::optional<orchestrator::SessionState> state{};
    std::optional<std::uint64_t> gen{};  // the generation seen; none when never seen
    bool operator==(const SessionEnd&) const = default;
};

// How a driven session ended, and the stored-event mark taken before its spawn: only events
// of the key with a greater seq belong to this spawn (its result among them).
struct DrivenSession {
    std::optional<orchestrator::SessionState> state{};  // Done, Failed, Idle, or none
    std::int64_t after_seq = 0;
    bool operator==(const DrivenSession&) const = default;
};

// Whether a driven session finished its turn: it ended Done, or sat Idle with its answer
// stored (the only Idle the wait ends on). The driver releases such a session and the stages
// count it as played out; a failure or the deadline is neither.
bool finished_turn(std::optional<orchestrator::SessionState> state);

// The time a driven session may take: the run's gate wait, or 1800 s when it is off.
std::chrono::seconds session_time_limit(const RunnerContext& context);

// The highest seq stored for session `key` of the run; 0 when nothing is stored, the run has
// no store, or the store cannot be read (WARN).
std::int64_t stored_seq_mark(const RunnerContext& context, std::string_view key);

// The newest stored "result" event of a session: its "raw"."result" text when that is a string
// (an error result has none).
struct StoredResult {
    std::optional<std::string> text{};
};

// The newest stored "result" event of session `key` newer than `after_seq`, whatever its text;
// none when there is no such event or the store cannot be read (WARN). Reads backwards page by
// page, skipping unreadable rows.
std::optional<StoredResult> newest_result(const store::RunStore& store, std::string_view run_id,
                                          std::string_view key, std::int64_t after_seq);

// The text of the newest stored "result" event of session `key` newer than `after_seq`: its
// "raw"."result" string. None when there is no such event, when that event's result is not a
// string, or when the store cannot be read (WARN). Reads backwards page by page.
std::optional<std::string> last_result_text(const store::RunStore& store, std::string_view run_id,
                                            std::string_view key, std::int64_t after_seq);

// Waits until the session `key` of a generation above `baseline_gen` ends Done or Failed, or
// sits Idle with a stored result event newer than `after_seq`, with or without a text (needs the
// run's store), or until
// `timeout` has passed on the context's clock (state none). Wakes on every snapshot change and
// at least every 2 s; runs the slot-starvation watch every round. SnapshotChannelClosed when
// the orchestrator is gone; Stopped when the run is stopped.
std::expected<SessionEnd, SchedulerError> wait_session_end(std::chrono::nanoseconds timeout,
                                                           RunnerContext& context,
                                                           std::string_view key,
                                                           std::uint64_t baseline_gen,
                                                           std::int64_t after_seq);

// The Spawn of a session of the work item `issue` in `spec.dir`, with the worktree's HEAD as
// the session's start commit, read from the ref files or else by git (none, with a WARN, when
// git cannot tell within its probe limit):
// a watchdog rollback of the session never goes below the work of the sessions before it.
// `head`, when given, is that HEAD as the caller has just read it, with no session in the
// worktree since.
orchestrator::SpawnOp work_item_spawn(const RunnerContext& context, store::SessionSpec spec,
                                      std::string repo, std::string issue,
                                      std::optional<std::string> head = std::nullopt);

// Sends SetMode (the run's autonomy), MarkAuto and Spawn of `spec` with `repo` and `issue`,
// waits for the session's end within session_time_limit, and then releases it (Done, Idle) or
// kills it (Failed, deadline) under the generation the wait saw. OpsChannelClosed at the first
// send that fails (nothing is sent after it); an error of the wait is returned as it is, with
// nothing sent after it.
std::expected<DrivenSession, SchedulerError> drive_session(RunnerContext& context,
                                                           store::SessionSpec spec,
                                                           std::string_view issue,
                                                           std::string_view repo);

// drive_session of session `key` in `dir` with `prompt` followed by a blank line and the
// ship-control marker, the permission-prompt tool "stdio" and the run's executor model.
std::expected<DrivenSession, SchedulerError> run_session_to_end(RunnerContext& context,
                                                                std::string key, std::string prompt,
                                                                std::string_view issue,
                                                                std::string_view repo,
                                                                const std::filesystem::path& dir);

// A driven session's end as messages print it: "None", or "Some(Done)" and the like.
std::string session_end_text(std::optional<orchestrator::SessionState> state);

}  // namespace kivo_core::scheduler
