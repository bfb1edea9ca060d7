#pragma once

// The spawn-slot watch. The orchestrator runs only so many sessions at once; a spawn beyond
// that waits Queued for a slot. The watch records, per issue, the longest time a session of
// the run waited in that queue (the run's slot waits) and escalates, once per session key, a
// spawn that has been queued for 300 s: then every slot is taken and nothing moves.

#include <chrono>
#include <string>
#include <string_view>

#include "core/scheduler/runner_context.h"

namespace kivo_core::scheduler {

// How long a spawn may wait Queued before it is escalated.
inline constexpr std::chrono::seconds kSlotStarvationAfter{300};
// How long a spawn may wait Queued before the run's status warns of it.
inline constexpr std::chrono::seconds kSlotWaitWarningAfter{60};

// The issue a session key's slot wait is recorded under: the key without the run's
// "<prefix>:", or the whole key when the run has no key prefix.
std::string slot_wait_issue(const RunnerContext& context, std::string_view key);

// One pass over the latest snapshot: records the waits of the run's sessions that left the
// queue since the last pass into the context's slot waits, warns in the run's status of those
// queued for kSlotWaitWarningAfter with their note (which names the live sessions that hold
// the slots) until they start, and escalates newly starving spawns (journal row, wave note,
// pending escalation). Waits are measured between passes, on the context's clock.
void watch_slot_starvation(RunnerContext& context);

}  // namespace kivo_core::scheduler
