#include "core/orchestrator/next_start.h"

#include <fmt/format.h>

namespace kivo_core::orchestrator {

NextStartPlan plan_next_start(const NextStartFacts& f) {
    using enum FirstTurn;
    const bool cut = f.cut != TurnCut::none;
    // The turn cut was the task itself (no operator's turn had come yet): the re-kick gives it
    // again. A task already answered is never given again: it would be done twice.
    const bool task_cut = cut && f.has_task && f.cut != TurnCut::later_turn && !f.operator_turn_cut;
    switch (f.cause) {
        // The same conversation goes on with the new setting. A session between turns is given
        // nothing (its waiting turns follow); one cut in a turn (a request the respawn denied) is
        // told so, and re-kicked when that turn was its task.
        case NextStartCause::setting:
            if (f.first_turn_unheld) return {false, first_again, TurnEvent::restarted};
            if (!cut) return {f.conversation_named, none, TurnEvent::restarted};
            return {f.conversation_named, task_cut ? cut_notice_task : cut_notice,
                    TurnEvent::restarted};
        // A stalled or aged process: the conversation goes on and is told its turn was cut, as
        // the boot tells it, re-kicked when that turn was its task. An agent that never named a
        // conversation starts afresh with its task (or with nothing, its cut turn going first);
        // one whose first turn no conversation holds is given that turn again.
        case NextStartCause::watchdog:
            if (f.first_turn_unheld) return {false, first_again, TurnEvent::restarted};
            if (f.conversation_named) {
                if (!cut) return {true, none, TurnEvent::restarted};
                return {true, task_cut ? cut_notice_task : cut_notice, TurnEvent::restarted};
            }
            return {false, f.has_task ? task : none, TurnEvent::restarted};
        case NextStartCause::boot_resume:
            if (f.cut == TurnCut::request) return {true, request_notice, TurnEvent::restarted};
            return {true, cut ? cut_notice : none, TurnEvent::restarted};
        // The conversation is gone. A session cut in a turn, or with turns of the operator's
        // waiting, starts its task afresh (the task as context when a later turn was cut); an
        // idle one with nothing waiting stays ended, since its task may be done and must not
        // run twice.
        case NextStartCause::resume_lost:
            if (!cut && !f.turns_waiting) return {false, no_start, TurnEvent::process_ended};
            return {false, fresh_task, TurnEvent::resume_lost};
        case NextStartCause::wake:
            return {true, wake_prompt, TurnEvent::restarted};
        case NextStartCause::handoff:
            return {false, handoff_prompt, TurnEvent::handed_off};
        case NextStartCause::slot:
            return {f.conversation_named, spawn_prompt, TurnEvent::restarted};
        case NextStartCause::new_task:
            return {false, spawn_prompt, TurnEvent::new_task};
    }
    return {};
}

std::string_view debug_name(NextStartCause cause) {
    switch (cause) {
        case NextStartCause::setting: return "setting";
        case NextStartCause::watchdog: return "watchdog";
        case NextStartCause::boot_resume: return "boot_resume";
        case NextStartCause::resume_lost: return "resume_lost";
        case NextStartCause::wake: return "wake";
        case NextStartCause::handoff: return "handoff";
        case NextStartCause::slot: return "slot";
        case NextStartCause::new_task: return "new_task";
    }
    return "?";
}

std::string_view debug_name(FirstTurn first) {
    switch (first) {
        case FirstTurn::none: return "none";
        case FirstTurn::task: return "task";
        case FirstTurn::cut_notice: return "cut_notice";
        case FirstTurn::cut_notice_task: return "cut_notice_task";
        case FirstTurn::request_notice: return "request_notice";
        case FirstTurn::wake_prompt: return "wake_prompt";
        case FirstTurn::handoff_prompt: return "handoff_prompt";
        case FirstTurn::fresh_task: return "fresh_task";
        case FirstTurn::spawn_prompt: return "spawn_prompt";
        case FirstTurn::no_start: return "no_start";
        case FirstTurn::first_again: return "first_again";
    }
    return "?";
}

namespace {

// `text`, then the operator's cut turn under its lead, when there is one.
std::string with_cut_turn(std::string text, const FirstTurnParts& parts) {
    if (!parts.cut_turn) return text;
    return fmt::format("{}\n\n{}\n{}", text, kCutTurnLead, *parts.cut_turn);
}

std::string notice(NextStartCause cause, const FirstTurnParts& parts) {
    if (cause == NextStartCause::watchdog) {
        return fmt::format(fmt::runtime(kWatchdogCutOffPrompt), parts.watchdog_why);
    }
    if (cause == NextStartCause::setting) {
        return fmt::format(fmt::runtime(kSettingCutOffPrompt), parts.watchdog_why);
    }
    return std::string(kTurnCutOffPrompt);
}

}  // namespace

std::optional<std::string> first_turn_text(FirstTurn first, NextStartCause cause,
                                           const FirstTurnParts& parts) {
    switch (first) {
        case FirstTurn::task:
            return std::string(parts.task);
        case FirstTurn::cut_notice:
            return with_cut_turn(notice(cause, parts), parts);
        case FirstTurn::cut_notice_task:
            return fmt::format("{}\n\n{}", with_cut_turn(notice(cause, parts), parts), parts.task);
        case FirstTurn::request_notice:
            return std::string(kRequestCutOffPrompt);
        case FirstTurn::fresh_task:
            // Cut in its first turn (or between turns with turns waiting): the task is what to
            // do; cut in a later turn: the task is the context and the cut turn what to go on
            // with.
            if (!parts.cut_turn) {
                return fmt::format("{}\n\n{}",
                                   parts.after_daemon_restart ? kResumeLostPrompt
                                                              : kResumeLostOnRestartPrompt,
                                   parts.task);
            }
            return with_cut_turn(fmt::format("{}\n{}", kResumeLostContext, parts.task), parts);
        case FirstTurn::first_again:
            if (!parts.unheld_first) return std::nullopt;
            return std::string(*parts.unheld_first);
        case FirstTurn::none:
        case FirstTurn::wake_prompt:
        case FirstTurn::handoff_prompt:
        case FirstTurn::spawn_prompt:
        case FirstTurn::no_start:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kivo_core::orchestrator
