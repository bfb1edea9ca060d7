#pragma once

#include <chrono>

#include "core/orchestrator/orchestrator.h"
#include "core/util/clock.h"

// Keeping the one database file small: the orchestrator's own run accumulates events and
// ledger rows without end, so the watchdog prunes them, truncates the write-ahead log and,
// while no session exists, compacts the file now and then.
namespace kivo_core::orchestrator {

inline constexpr std::chrono::seconds kRetentionInterval{300};
inline constexpr std::chrono::seconds kVacuumInterval{3600};

// At most every kRetentionInterval (`now` is the pass's monotonic now): prunes the
// orchestrator's run, checkpoints the WAL, and runs VACUUM when the session map is empty and
// the last one is kVacuumInterval old. Failures are logged, never returned.
void database_maintenance(Orchestrator& o, util::MonoTime now);

}  // namespace kivo_core::orchestrator
