#pragma once

#include <memory>
#include <string>

#include "core/orchestrator/orchestrator.h"
#include "core/transport/session.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"

// The watchdog's stall rules: a process that runs too long or stops printing is killed and
// restarted in place once (its worktree rolled back first); one restarted too often, or whose
// kill or restart fails, goes to a person.
namespace kivo_core::orchestrator {

// What the stall rules make of one process.
struct StallVerdict {
    enum class Kind { ok, escalate, stop };
    Kind kind = Kind::ok;
    std::string why;  // the reason shown to the operator; empty for ok

    bool operator==(const StallVerdict&) const = default;
};

// The verdict on a process with `stats` at `now`: over the restart cap → escalate, then over
// the wall-clock limit → stop, then silent past the no-progress limit without a pending
// gate → stop. Pure; a zero limit or cap switches its rule off.
StallVerdict stall_verdict(const transport::SessionStats& stats, util::MonoTime now,
                           const OrchestratorConfig& config);

// Applies the verdicts to every Starting or Running session, one after the other (its silence
// counted from its last output or from when it was last given work, whichever came later):
// escalates, or kills and restarts, or escalates a failed stop. The restart waits until what
// the killed process wrote has been read (an answer it had written decides that its turn was
// not cut), and, with a rollback provider and a directory, for the rollback, which runs on a
// thread of its own under the configured rollback timeout and reports back as a
// RollbackOutcome operation. True when a record changed.
bool stall_step(Orchestrator& o, util::MonoTime now);

// Runs a RollbackOutcome operation: the restart that waited for the rollback, unless the
// session was deleted, released, killed or replaced meanwhile.
void on_rollback_outcome(Orchestrator& o, RollbackOutcomeOp op);

// A session whose process the watchdog ended and whose restart waits is ended instead (a kill,
// an interrupt before its agent started, a stop once the ended process has been read): the
// rollback, if one runs, is stopped, no process is started, and the session ends with its
// turns told as `why` says.
void end_instead_of_restart(Orchestrator& o, const std::string& key, TurnEvent why);

// The operator's stop of a session whose process the watchdog ended and whose restart waits:
// as the stop of a live process ends it at its exit, the session ends once what the ended
// process wrote has been read (at once when it has), done when that answered its turn. The
// turns waiting in the queue are told now.
void stop_instead_of_restart(Orchestrator& o, const std::string& key);

// A late event of the process the watchdog ended for the restart `key` waits for: what answers
// its turn is stored (the restart then goes on between turns), and its exit lets the restart
// go. False when no restart waits for that process.
bool line_of_stopped_process(Orchestrator& o, const SessionEvent& ev);

// Aborts every running rollback and joins it.
void abort_rollbacks(Orchestrator& o);

// Stops the rollback of `key`, if one runs, and waits for it to end: its git is killed and no
// later git of it starts, so nothing of it lands in the worktree once the session has ended.
void stop_rollback(Orchestrator& o, const std::string& key);

}  // namespace kivo_core::orchestrator
