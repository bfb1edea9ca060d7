#include "core/orchestrator/next_process.h"

#include <utility>

#include "core/orchestrator/input.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/util/task.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";

bool quotes_cut_turn(const NextStartPlan& plan) {
    return plan.first == FirstTurn::cut_notice || plan.first == FirstTurn::cut_notice_task;
}

// The texts of the first turn: the re-kick task, the operator's turn the process is cut in,
// and `why` (what the notice names).
FirstTurnParts first_turn_parts(const SessionRecord& r, std::string_view why,
                                bool quote_cut_turn) {
    FirstTurnParts parts{.task = r.rekick_prompt ? std::string_view(*r.rekick_prompt)
                                                 : std::string_view(r.task),
                         .watchdog_why = why};
    if (quote_cut_turn && r.handed_turn) parts.cut_turn = r.handed_turn->turn.text;
    if (r.unheld_first) parts.unheld_first = r.unheld_first->text;
    return parts;
}

}  // namespace

NextStartFacts facts_of(const Orchestrator& o, const std::string& key, const SessionRecord& r,
                        NextStartCause cause) {
    const auto stored = o.transport->spec_of(key);
    TurnCut cut = TurnCut::none;
    if (r.state == SessionState::waiting_gate) {
        cut = TurnCut::request;
    } else if (r.turn_in_flight || r.state == SessionState::starting ||
               r.state == SessionState::running) {
        cut = r.handed_turn ? TurnCut::later_turn : TurnCut::first_turn;
    }
    const bool named = stored && stored->session_id.has_value();
    return {.cause = cause,
            .conversation_named = named,
            .has_task = r.rekick_prompt.has_value(),
            .cut = cut,
            .turns_waiting = !r.input_queue.empty() || r.handed_turn.has_value(),
            .operator_turn_cut = cut != TurnCut::none && r.handed_turn.has_value(),
            .first_turn_unheld = !named && r.unheld_first.has_value()};
}

NextFirstTurn next_first_turn(const SessionRecord& r, const NextStartPlan& plan,
                              NextStartCause cause, std::string_view why) {
    const bool quote = quotes_cut_turn(plan);
    NextFirstTurn first{.text = first_turn_text(plan.first, cause, first_turn_parts(r, why, quote)),
                        .continues_cut_turn = quote};
    if (plan.first == FirstTurn::first_again && r.unheld_first) {
        // The turn given again is what it was: the cut turn it carried, and whose it was.
        first.continues_cut_turn = r.unheld_first->carries_cut_turn;
        first.held_to_start_limit = r.unheld_first->held_to_start_limit;
    }
    return first;
}

void begin_next_process(Orchestrator& o, const std::string& key, uint64_t gen,
                        const NextStartFacts& facts, const NextStartPlan& plan,
                        NextFirstTurn first, std::string note, std::string_view warning) {
    spawn::record_live_process(o, key, gen);
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    SessionRecord& r = it->second;
    // The ended process's exit is of an old generation now: its end and what it dropped are
    // told here.
    tell_process_ended(o, key, r, note);
    o.store_budget_marker(r);
    const bool ultracode = r.requested_effort == "ultracode";
    const bool given = first.text.has_value();
    r.reset_for_respawn(gen, /*idle=*/!given, ultracode && !given, std::move(note),
                        o.clock->mono_now());
    // Only a resume, or the daemon's command given as one, is held to the start limit; a fresh
    // start is watched as any turn is.
    const bool held = plan.resume || (given && first.held_to_start_limit);
    r.resume_born = held;
    if (!held) r.starting_since.reset();
    r.resume_attempt = plan.resume ? std::optional(ResumeAttempt{.cause = facts.cause,
                                                                 .cut = facts.cut})
                                   : std::nullopt;
    // The task goes on in the new process when it starts with a turn (the cut notice, or the
    // task itself afresh); an idle one was between turns.
    if (r.task_gen) r.task_gen = given ? std::optional(gen) : std::nullopt;
    if (given && !plan.resume) {
        r.unheld_first =
            UnheldFirstTurn{.text = *first.text,
                            .carries_cut_turn = r.handed_turn && first.continues_cut_turn,
                            .held_to_start_limit = first.held_to_start_limit};
    }
    // The turn the old process was cut in goes on in the new one, or waits first in line.
    if (r.handed_turn) {
        if (given && first.continues_cut_turn) {
            r.handed_turn->gen = gen;
        } else {
            r.input_queue.push_front(std::move(r.handed_turn->turn));
            r.handed_turn.reset();
            refresh_queued_preview(r);
        }
    }
    if (!given) {
        ask_for_next_turn(o, key, r);
        return;
    }
    std::string text =
        ultracode ? spawn::with_ultracode_keyword(*first.text) : std::move(*first.text);
    // Detached: the orchestrator must not wait for the new process to read its first turn.
    util::spawn("first turn", [transport = o.transport, key, text = std::move(text),
                               warning = std::string(warning)](std::stop_token) mutable {
        send_turn(transport, key, std::move(text), kTarget, warning);
    }).detach();
}

}  // namespace kivo_core::orchestrator
