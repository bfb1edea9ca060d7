/*
 * Pins the pure decisions behind a session's next process. Two tests walk literal tables, through
 * plan_next_start and through turn_fate, and one checks the wording first_turn_text makes. The
 * kind a plan puts in `first` is what first_turn_text takes, so choice and wording are checked
 * apart and a failure tells which half moved. The tests share no state and can run in any order.
 */
#include "core/orchestrator/next_start.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kivo_core::orchestrator {
namespace {

// Every start of a process for a session that had one: whether the conversation goes on, what
// the process is given first, and what becomes of the operator's turns.
TEST(NextStart, EveryStartOfTheNextProcessIsDecidedInOneTable) {
    using enum NextStartCause;
    using enum FirstTurn;
    // Rows fill the facts by position: cause, conversation_named, has_task, cut, turns_waiting,
    // operator_turn_cut, first_turn_unheld. Trailing fields left out keep their default of false.
    // The last three are all bool, so reordering them in NextStartFacts would still compile and
    // quietly change what the rows mean.
    const struct {
        const char* name;
        // Neighbouring rows often differ in one condition. With {setting, true, true, request} the
        // task itself was cut, so the plan is cut_notice_task; adding true, true marks the cut
        // turn as an operator's, and the plan drops to cut_notice so that an answered task is not
        // run twice.
        NextStartFacts facts;
        // For resume_lost with no cut, turns_waiting alone moves the plan from no_start with
        // process_ended to fresh_task with resume_lost.
        NextStartPlan plan;
    } cases[] = {
        {"setting change between turns", {setting, true, false, TurnCut::none}, {true, FirstTurn::none, TurnEvent::restarted}},
        {"setting change of an issue session between turns", {setting, true, true, TurnCut::none}, {true, FirstTurn::none, TurnEvent::restarted}},
        {"setting change of an issue session on a request of its task", {setting, true, true, TurnCut::request}, {true, cut_notice_task, TurnEvent::restarted}},
        {"setting change of an issue session on a request of an operator's turn", {setting, true, true, TurnCut::request, true, true}, {true, cut_notice, TurnEvent::restarted}},
        {"setting change on a request", {setting, true, false, TurnCut::request}, {true, cut_notice, TurnEvent::restarted}},
        {"setting change, no conversation named", {setting, false, false, TurnCut::none}, {false, FirstTurn::none, TurnEvent::restarted}},
        {"watchdog in a turn", {watchdog, true, false, TurnCut::later_turn}, {true, cut_notice, TurnEvent::restarted}},
        {"watchdog of an issue session", {watchdog, true, true, TurnCut::first_turn}, {true, cut_notice_task, TurnEvent::restarted}},
        {"watchdog of an issue session in an operator's turn", {watchdog, true, true, TurnCut::later_turn, true, true}, {true, cut_notice, TurnEvent::restarted}},
        {"watchdog between turns", {watchdog, true, true, TurnCut::none}, {true, FirstTurn::none, TurnEvent::restarted}},
        {"watchdog, no conversation named", {watchdog, false, false, TurnCut::later_turn}, {false, FirstTurn::none, TurnEvent::restarted}},
        {"watchdog, no conversation, a task", {watchdog, false, true, TurnCut::first_turn}, {false, task, TurnEvent::restarted}},
        {"watchdog of a process whose first turn no conversation holds", {watchdog, false, false, TurnCut::first_turn, false, false, true}, {false, first_again, TurnEvent::restarted}},
        {"watchdog of an issue session's process whose first turn no conversation holds", {watchdog, false, true, TurnCut::later_turn, true, true, true}, {false, first_again, TurnEvent::restarted}},
        {"setting change of a process whose first turn no conversation holds", {setting, false, false, TurnCut::none, false, false, true}, {false, first_again, TurnEvent::restarted}},
        {"boot resume of an idle session", {boot_resume, true, false, TurnCut::none}, {true, FirstTurn::none, TurnEvent::restarted}},
        {"boot resume cut in its first turn", {boot_resume, true, false, TurnCut::first_turn}, {true, cut_notice, TurnEvent::restarted}},
        {"boot resume cut in a later turn", {boot_resume, true, false, TurnCut::later_turn}, {true, cut_notice, TurnEvent::restarted}},
        {"boot resume waiting for a person", {boot_resume, true, false, TurnCut::request}, {true, request_notice, TurnEvent::restarted}},
        {"resume not taken, idle", {resume_lost, false, true, TurnCut::none, false}, {false, no_start, TurnEvent::process_ended}},
        {"resume not taken, idle, turns waiting", {resume_lost, false, true, TurnCut::none, true}, {false, fresh_task, TurnEvent::resume_lost}},
        {"resume not taken, cut in its first turn", {resume_lost, false, true, TurnCut::first_turn}, {false, fresh_task, TurnEvent::resume_lost}},
        {"resume not taken, cut in a later turn", {resume_lost, false, true, TurnCut::later_turn}, {false, fresh_task, TurnEvent::resume_lost}},
        {"resume not taken, on a request", {resume_lost, false, true, TurnCut::request}, {false, fresh_task, TurnEvent::resume_lost}},
        {"wake from sleep", {wake, true, false, TurnCut::request}, {true, wake_prompt, TurnEvent::restarted}},
        {"hand-off", {handoff, true, true, TurnCut::none}, {false, handoff_prompt, TurnEvent::handed_off}},
        {"start after a slot wait", {slot, false, false, TurnCut::none}, {false, spawn_prompt, TurnEvent::restarted}},
        {"new task", {new_task, true, true, TurnCut::later_turn}, {false, spawn_prompt, TurnEvent::new_task}},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source lines, so the trace is what tells which one did.
        SCOPED_TRACE(c.name);
        const NextStartPlan plan = plan_next_start(c.facts);
        // Fields are compared one by one, though plans have ==, so that a failure names the field
        // and the other two are still checked.
        EXPECT_EQ(plan.resume, c.plan.resume);
        // Comparing names makes a failure readable, but two kinds sharing a name would pass as
        // equal: a new enumerator needs its own name in debug_name.
        EXPECT_EQ(debug_name(plan.first), debug_name(c.plan.first));
        EXPECT_EQ(debug_name(plan.turns), debug_name(c.plan.turns));
    }
}

// Expected texts are built from the same constants the code uses, so rewording a prompt keeps this
// passing; what is pinned is which parts appear, their order and the line breaks between them.
TEST(NextStart, TheFirstTurnTellsWhatWasCutAndGivesTheOperatorsTurnAgain) {
    const FirstTurnParts parts{.task = "the task", .cut_turn = "add tests", .watchdog_why = "нет прогресса > 300s"};
    // The tail with_cut_turn appends, starting with its own blank line so it can follow whichever
    // notice comes first.
    const std::string quoted = fmt::format("\n\n{}\nadd tests", kCutTurnLead);
    EXPECT_EQ(first_turn_text(FirstTurn::cut_notice, NextStartCause::boot_resume, parts),
              std::string(kTurnCutOffPrompt) + quoted);
    // Same kind as above with another cause: only here does the reason replace the prompt's {},
    // while the boot's notice has no place for it.
    EXPECT_EQ(first_turn_text(FirstTurn::cut_notice, NextStartCause::watchdog, parts),
              fmt::format(fmt::runtime(kWatchdogCutOffPrompt), "нет прогресса > 300s") + quoted);
    // The task comes last, after the quoted turn. plan_next_start does not choose this kind when
    // an operator's turn was cut, but the text still has to hold both.
    EXPECT_EQ(first_turn_text(FirstTurn::cut_notice_task, NextStartCause::watchdog, parts),
              fmt::format(fmt::runtime(kWatchdogCutOffPrompt), "нет прогресса > 300s") + quoted +
                  "\n\nthe task");
    // The parts carry a cut turn and a task, and the request notice uses neither.
    EXPECT_EQ(first_turn_text(FirstTurn::request_notice, NextStartCause::boot_resume, parts),
              kRequestCutOffPrompt);
    // A fresh start after a later turn was cut: the task is the context, the turn what to do.
    EXPECT_EQ(first_turn_text(FirstTurn::fresh_task, NextStartCause::resume_lost, parts),
              fmt::format("{}\nthe task{}", kResumeLostContext, quoted));
    // Cut in its first turn: the task itself, with what the start says of the restart.
    FirstTurnParts first = parts;
    // Without a cut turn fresh_task takes its other branch, the only one that reads
    // after_daemon_restart.
    first.cut_turn.reset();
    first.after_daemon_restart = true;
    EXPECT_EQ(first_turn_text(FirstTurn::fresh_task, NextStartCause::resume_lost, first),
              fmt::format("{}\n\nthe task", kResumeLostPrompt));
    // Only the flag changes, so it alone must switch the lead.
    first.after_daemon_restart = false;
    EXPECT_EQ(first_turn_text(FirstTurn::fresh_task, NextStartCause::resume_lost, first),
              fmt::format("{}\n\nthe task", kResumeLostOnRestartPrompt));
    // A first turn given again is given as it was.
    FirstTurnParts unstarted = parts;
    // The copy still has the cut turn, the task and the reason; none of them may leak into the
    // repeated turn.
    unstarted.unheld_first = "the first turn, as it was";
    EXPECT_EQ(first_turn_text(FirstTurn::first_again, NextStartCause::watchdog, unstarted),
              "the first turn, as it was");
    // With no unheld turn the answer is none, not an empty string.
    EXPECT_EQ(first_turn_text(FirstTurn::first_again, NextStartCause::watchdog, parts),
              std::nullopt);
    // Texts made elsewhere, or none.
    for (const FirstTurn other : {FirstTurn::none, FirstTurn::wake_prompt, FirstTurn::handoff_prompt,
                                  FirstTurn::spawn_prompt, FirstTurn::no_start}) {
        // The parts are filled in, so none here comes from the kind and not from missing data.
        EXPECT_EQ(first_turn_text(other, NextStartCause::setting, parts), std::nullopt)
            << debug_name(other);
    }
}

// What becomes of the operator's turns, waiting and in flight, for everything that can happen
// to their session: answered, carried to the same task's next process, or told once.
TEST(TurnFate, EveryWayATurnCanGoIsOneRowOfTheTable) {
    using enum TurnAction;
    // A row that marks turns carries the text saying why; rows that only stay or carry leave it
    // empty. Of the events plan_next_start returns, restarted, resume_lost and handed_off carry
    // both turns on, while process_ended and new_task mark both.
    const struct {
        TurnEvent event;
        TurnFate fate;
    } cases[] = {
        {TurnEvent::answered, {stay, stay, ""}},
        {TurnEvent::withdrawn, {mark, stay, "убран оператором из очереди"}},
        {TurnEvent::process_ended, {mark, mark, "процесс агента завершился"}},
        {TurnEvent::spawn_failed, {mark, mark, "процесс агента не стартовал"}},
        {TurnEvent::stopped, {mark, stay, "остановлено оператором"}},
        {TurnEvent::killed, {mark, mark, "сессия убита", TaskHold::with_its_item}},
        {TurnEvent::deleted, {mark, mark, "сессия удалена", TaskHold::with_its_item}},
        {TurnEvent::released, {mark, mark, "сессия освобождена целью", TaskHold::with_its_item}},
        {TurnEvent::handed_off, {carry, carry, ""}},
        {TurnEvent::restarted, {carry, carry, ""}},
        {TurnEvent::resume_lost, {carry, carry, ""}},
        {TurnEvent::new_task, {mark, mark, "новая задача", TaskHold::item_replaced}},
        {TurnEvent::daemon_stopped, {mark, stay, "демон остановлен"}},
        {TurnEvent::daemon_killed, {mark, stay, "демон перезапущен"}},
    };
    for (const auto& c : cases) {
        // The event is its own label, so this table needs no name column.
        SCOPED_TRACE(debug_name(c.event));
        EXPECT_EQ(turn_fate(c.event), c.fate);
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
