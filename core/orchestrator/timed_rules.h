#pragma once

#include <cstdint>

#include "core/orchestrator/orchestrator.h"
#include "core/util/clock.h"

// Three rules of the watchdog pass that each look at one timestamp of a session: a human
// awaited too long, a new process that never reported its init, a soft stop the agent did not
// honour.
namespace kivo_core::orchestrator {

// Queues HibernateBlocked for every human-blocker request whose session is still WaitingGate
// after human_wait_limit (wall-clock Unix seconds) and is not already being hibernated.
void request_human_wait_hibernations(Orchestrator& o, int64_t now_unix_secs);

// Kills and fails every Starting session whose process has not reported its init within
// resume_init_timeout of its start; true when a record changed.
bool resume_init_timeouts(Orchestrator& o, util::MonoTime now);

// Ends the gates of every session whose soft stop is older than soft_stop_timeout and tells
// the operator how to interrupt instead; the turn itself is left running. True when a record
// changed.
bool soft_stop_followups(Orchestrator& o, util::MonoTime now);

}  // namespace kivo_core::orchestrator
