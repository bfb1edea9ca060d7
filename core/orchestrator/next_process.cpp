#include "core/orchestrator/next_process.h"

#include <utility>

#include "core/orchestrator/input.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/util/task.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";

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

FirstTurnParts first_turn_parts(const SessionRecord& r, std::string_view why,
                                bool quote_cut_turn) {
    FirstTurnParts parts{.task = r.rekick_prompt ? std::string_view(*r.rekick_prompt)
                                                 : std::string_view(r.task),
                         .watchdog_why = why};
    if (quote_cut_turn && r.handed_turn) parts.cut_turn = r.handed_turn->turn.text;
    if (r.unheld_first) parts.unheld_first = r.unheld_first->text;
    return parts;
}

bool quotes_cut_turn(const NextStartPlan& plan) {
    return plan.first == FirstTurn::cut_notice || plan.first == FirstTurn::cut_notice_task;
}

bool continues_cut_turn(const NextStartPlan& plan, const SessionRecord& r) {
    if (plan.first == FirstTurn::first_again) {
        return r.unheld_first && r.unheld_first->carries_cut_turn;
    }
    return quotes_cut_turn(plan);
}

void begin_next_process(Orchestrator& o, const std::string& key, uint64_t gen,
                        const NextStartFacts& facts, const NextStartPlan& plan,
                        std::optional<std::string> first, bool first_continues_cut_turn,
                        std::string note, std::string_view warning) {
    spawn::record_live_process(o, key, gen);
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    SessionRecord& r = it->second;
    // The ended process's exit is of an old generation now: its end and what it dropped are
    // told here.
    tell_process_ended(o, key, r, note);
    o.store_budget_marker(r);
    const bool ultracode = r.requested_effort == "ultracode";
    r.reset_for_respawn(gen, /*idle=*/!first, ultracode && !first, std::move(note),
                        o.clock->mono_now());
    r.resume_born = plan.resume;
    // Only a resume is held to the start limit; a fresh start is watched as any turn is.
    if (!plan.resume) r.starting_since.reset();
    r.resume_attempt = plan.resume ? std::optional(ResumeAttempt{.cause = facts.cause,
                                                                 .cut = facts.cut})
                                   : std::nullopt;
    // The task goes on in the new process when it starts with a turn (the cut notice, or the
    // task itself afresh); an idle one was between turns.
    if (r.task_gen) r.task_gen = first ? std::optional(gen) : std::nullopt;
    if (first && !plan.resume) {
        r.unheld_first = UnheldFirstTurn{
            .text = *first, .carries_cut_turn = r.handed_turn && first_continues_cut_turn};
    }
    // The turn the old process was cut in goes on in the new one, or waits first in line.
    if (r.handed_turn) {
        if (first && first_continues_cut_turn) {
            r.handed_turn->gen = gen;
        } else {
            r.input_queue.push_front(std::move(r.handed_turn->turn));
            r.handed_turn.reset();
            refresh_queued_preview(r);
        }
    }
    if (!first) {
        ask_for_next_turn(o, key, r);
        return;
    }
    std::string text = ultracode ? spawn::with_ultracode_keyword(*first) : std::move(*first);
    // Detached: the orchestrator must not wait for the new process to read its first turn.
    util::spawn("first turn", [transport = o.transport, key, text = std::move(text),
                               warning = std::string(warning)](std::stop_token) mutable {
        send_turn(transport, key, std::move(text), kTarget, warning);
    }).detach();
}

}  // namespace kivo_core::orchestrator
