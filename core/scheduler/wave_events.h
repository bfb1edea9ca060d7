#pragma once

// The scheduler's own lines in a session's event stream: "wave" events that tell the operator
// where a work item stands. They are stored by the orchestrator like any stream event of the
// session; the runner never waits on their fate.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/scheduler/runner_context.h"

namespace kivo_core::scheduler {

// Bytes of a wave event's text that are sent at most: a text that quotes outside output (a
// failed rebase, a tracker's error) at length is kept to its head and "…", so that every row
// the scheduler writes into a session's stream stays small.
inline constexpr std::size_t kWaveTextKeepBytes = 4096;

// Sends RecordEvent {key, {"at": Unix ms now, "kind": "wave", "stage": stage, "text": text}}
// (keys sorted; the text held to kWaveTextKeepBytes). A closed orchestrator or a stopped run
// drops it silently.
void post_wave_event(RunnerContext& context, std::string key, std::string_view stage,
                     std::string_view text);

// The same without "stage".
void post_wave_note(RunnerContext& context, std::string key, std::string_view text);

}  // namespace kivo_core::scheduler
