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

// The texts of the first turn: the re-kick task, the operator's turn the process is cut in,
// and `why` (what the notice names).
FirstTurnParts first_turn_parts(const SessionRecord& r, std::string_view why,
                                bool quote_cut_turn);

// Whether the first turn `plan` gives quotes the operator's turn the last process was cut in.
bool quotes_cut_turn(const NextStartPlan& plan);

// Whether the first turn `plan` gives goes on with the operator's turn the last process was cut
// in (quoting it, or giving again a first turn that carried it).
bool continues_cut_turn(const NextStartPlan& plan, const SessionRecord& r);

// The record of `key` once its new process (generation `gen`) is up as `plan` says: the
// per-process state is reset, with `note` as its note; with a `first` turn it is Starting and
// the turn is on its way to the new process, otherwise it is Idle and its waiting turns go out.
// The operator's turn the last process was cut in is in flight again when `first` goes on with
// it (`first_continues_cut_turn`), otherwise it waits first in the queue. A process started to
// resume a conversation keeps, until its agent reports its start, what to do should the agent
// not take it. `warning` is logged when the first turn cannot be written.
void begin_next_process(Orchestrator& o, const std::string& key, uint64_t gen,
                        const NextStartFacts& facts, const NextStartPlan& plan,
                        std::optional<std::string> first, bool first_continues_cut_turn,
                        std::string note, std::string_view warning);

}  // namespace kivo_core::orchestrator
