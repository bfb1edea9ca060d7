#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/next_start.h"
#include "core/orchestrator/orchestrator.h"

// Replacing a session's process in place (a setting change, the watchdog's restart, the
// hand-off): the facts plan_next_start decides by, read off the record before the old process
// is ended, and the record of the new one once it is up.
namespace kivo_core::orchestrator {

// Where `r` stands as its process is about to be replaced for `cause`.
NextStartFacts facts_of(const Orchestrator& o, const std::string& key, const SessionRecord& r,
                        NextStartCause cause);

// The first turn of a session's next process.
struct NextFirstTurn {
    std::optional<std::string> text;  // none: the process rests until its next input
    // It goes on with the operator's turn the last process was cut in (quoting it, or giving
    // again a first turn that carried it).
    bool continues_cut_turn = false;
    // The daemon's own command, given as a resume is: its process is held to the start limit,
    // and an interrupt before its start leaves it resumable.
    bool held_to_start_limit = false;
};

// The first turn `plan` gives the next process of `r`, restarted for `cause` (`why` is what
// its notice names).
NextFirstTurn next_first_turn(const SessionRecord& r, const NextStartPlan& plan,
                              NextStartCause cause, std::string_view why);

// The record of `key` once its new process (generation `gen`) is up as `plan` says: the
// per-process state is reset, with `note` as its note; with a `first` turn it is Starting and
// the turn is on its way to the new process, otherwise it is Idle and its waiting turns go out.
// The operator's turn the last process was cut in is in flight again when `first` goes on with
// it, otherwise it waits first in the queue. A process started to resume a conversation keeps,
// until its agent reports its start, what to do should the agent not take it. `warning` is
// logged when the first turn cannot be written.
void begin_next_process(Orchestrator& o, const std::string& key, uint64_t gen,
                        const NextStartFacts& facts, const NextStartPlan& plan,
                        NextFirstTurn first, std::string note, std::string_view warning);

}  // namespace kivo_core::orchestrator
