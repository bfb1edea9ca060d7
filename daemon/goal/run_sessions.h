#pragma once

// The end of a goal run's sessions: what a stop of the run and the run's own end (done or
// failed) both ask of the orchestrator.

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "daemon/control.h"

namespace kivo_daemon {

// How long the kill requests of one run may wait for room on the ops channel, all of them
// together. Not bounded by any request: once the run is over its sessions must be asked to end
// even when the operator's client has hung up.
inline constexpr std::chrono::seconds kRunSessionsKillSendLimit{10};

// Asks the orchestrator to kill every session of run `run_id`: the keys of `issues`
// ("<run_id>:<issue>") and every key under the run that the latest snapshot lists (a review or
// coverage fix, a judge), once each in key order. A kill also ends what the session's agents
// started and left running (a server, a detached loop), which the orchestrator names in its
// log; a session that has ended keeps its state. Stopping a run's task stops its runner, not
// the sessions it started, and an agent's own end leaves such processes for the next session
// of the run. A full channel past the bound is logged and the rest is given up; a closed one
// (the orchestrator gone) has nothing left to kill.
void end_run_sessions(const DaemonControl& control, std::string_view run_id,
                      const std::set<std::string>& issues);

}  // namespace kivo_daemon
