#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/turn_fate.h"

// Every start of a process for a session that has had one before is decided here: whether it
// goes on with the conversation the agent named, what it is given first, and what becomes of
// the operator's turns that waited for it or that the last process was cut off in. The paths
// that start such a process (a setting change, the watchdog, the boot's resume, a fresh start
// after a resume the agent could not take, a wake from sleep, the hand-off, a start after a
// wait for a slot, a new task) each ask this one table and apply its answer.
namespace kivo_core::orchestrator {

// Why the session gets another process.
enum class NextStartCause : uint8_t {
    setting,      // a model, effort or permission-mode change, at once or at a turn's end
    watchdog,     // a turn without progress, or the process's age at a turn
    boot_resume,  // the daemon's start relaunches open work whose agent named a conversation
    resume_lost,  // the agent could not take the resume of its conversation
    wake,         // a session asleep on its question is answered or continued
    handoff,      // the context hand-off: a new conversation by design
    slot,         // a start that waited for a slot
    new_task,     // spawn_session over the key
};

// Where the last process stood when it ended or was ended.
enum class TurnCut : uint8_t {
    none,        // between turns
    first_turn,  // in its first turn (its task)
    later_turn,  // in a later turn
    request,     // on a request to a person that went unanswered
};

struct NextStartFacts {
    NextStartCause cause = NextStartCause::setting;
    bool conversation_named = false;  // the agent named the conversation it is in
    bool has_task = false;            // a task the session is re-kicked with (an issue session)
    TurnCut cut = TurnCut::none;
    bool turns_waiting = false;       // operator turns wait in the queue (or one was cut)
    bool operator_turn_cut = false;   // the turn cut (a request's too) is an operator's turn
    // The last process was started without a conversation and ended before its agent named one
    // or answered its first turn: no conversation holds that turn.
    bool first_turn_unheld = false;

    bool operator==(const NextStartFacts&) const = default;
};

// What the next process is given first.
enum class FirstTurn : uint8_t {
    none,            // nothing: it waits for input, and the waiting turns go first
    task,            // its task again (a re-kick)
    cut_notice,      // its turn was cut: go on with it (quoting the operator's turn cut, if any)
    cut_notice_task, // the same, then its task
    request_notice,  // its request to a person went unanswered: ask again or go on
    wake_prompt,     // what the person answered (or that they said to go on)
    handoff_prompt,  // the resume command of the hand-off's new conversation
    fresh_task,      // its conversation is lost: its task afresh (with the turn cut after it)
    spawn_prompt,    // the prompt its spawn gave
    first_again,     // the first turn of the last process, which no conversation holds
    no_start,        // nothing starts: the session stays ended
};

struct NextStartPlan {
    bool resume = false;  // --resume the conversation the agent named
    FirstTurn first = FirstTurn::none;
    TurnEvent turns = TurnEvent::restarted;  // the operator's turns, by turn_fate

    bool operator==(const NextStartPlan&) const = default;
};

// The one table.
NextStartPlan plan_next_start(const NextStartFacts& facts);

std::string_view debug_name(NextStartCause cause);
std::string_view debug_name(FirstTurn first);

// The first input of a conversation the boot resumed whose request to a person the restart
// denied.
inline constexpr std::string_view kRequestCutOffPrompt =
    "Твой запрос к человеку остался без ответа: демон kivo перезапустился. Если ответ ещё "
    "нужен — задай запрос снова, иначе продолжи текущую задачу с прежнего места.";
// The first input of a conversation the boot resumed whose turn the restart cut off.
inline constexpr std::string_view kTurnCutOffPrompt =
    "Твой ход оборвал перезапуск демона kivo. Продолжи текущую задачу с прежнего места.";
// The first input of a conversation the watchdog restarted (it names the reason).
inline constexpr std::string_view kWatchdogCutOffPrompt =
    "Твой ход оборвал перезапуск агента демоном kivo ({}). Продолжи текущую задачу с прежнего "
    "места.";
// The first input of a conversation restarted with a new setting while it was in a turn (it
// names the change).
inline constexpr std::string_view kSettingCutOffPrompt =
    "Твой ход оборвал перезапуск агента с новой настройкой ({}). Продолжи текущую задачу с "
    "прежнего места.";
// The first line of a task started afresh because its agent could not take the resume of its
// conversation (the conversation is gone from the agent's store).
inline constexpr std::string_view kResumeLostPrompt =
    "Прежний разговор не удалось возобновить после перезапуска демона kivo, поэтому задача "
    "начата заново: сначала проверь, что из неё уже сделано в рабочем каталоге, и продолжи с "
    "того места.";
// The same when the agent was restarted by the daemon (the watchdog, a setting) rather than
// after the daemon's own restart.
inline constexpr std::string_view kResumeLostOnRestartPrompt =
    "Прежний разговор не удалось возобновить при перезапуске агента демоном kivo, поэтому "
    "задача начата заново: сначала проверь, что из неё уже сделано в рабочем каталоге, и "
    "продолжи с того места.";
// Leads the task when a later turn was cut: the task is the context, the turn cut what to go
// on with.
inline constexpr std::string_view kResumeLostContext =
    "Прежний разговор не удалось возобновить, поэтому он начат заново. Задача, с которой он "
    "начинался (для контекста: что из неё уже сделано, проверь в рабочем каталоге, и не делай "
    "сделанное заново):";
// Leads the operator's turn a notice or a fresh start gives again.
inline constexpr std::string_view kCutTurnLead = "Ход оператора, на котором он оборвался:";

// The texts a first turn is made of.
struct FirstTurnParts {
    std::string_view task;                         // the task (a re-kick or the stored one)
    std::optional<std::string_view> cut_turn = std::nullopt;  // the operator's turn that was cut
    std::string_view watchdog_why{};                 // why the process was restarted (the notice says)
    bool after_daemon_restart = false;             // the resume was the boot's
    // The first turn of the last process, when no conversation holds it.
    std::optional<std::string_view> unheld_first = std::nullopt;
};

// The text of `first` for a notice, a fresh start or a first turn given again; none for the kinds
// whose text is not made here (none, wake_prompt, handoff_prompt, spawn_prompt, no_start).
std::optional<std::string> first_turn_text(FirstTurn first, NextStartCause cause,
                                           const FirstTurnParts& parts);

}  // namespace kivo_core::orchestrator
