#include "core/orchestrator/events.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <string.h>

#include "core/gate/gate_task.h"
#include "core/gate/questions.h"
#include "core/orchestrator/delivery.h"
#include "core/orchestrator/hibernation.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/restart_cut_off.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/orchestrator/stall.h"
#include "core/orchestrator/stop.h"
#include "core/transport/args.h"
#include "core/transport/limits.h"
#include "core/transport/stored_event.h"
#include "core/transport/stream_json.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

namespace events {

namespace {

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_allow(const gate::GateDecision& d) { return !std::holds_alternative<gate::Deny>(d); }

}  // namespace

void overload_pause(TokenWindow& credit, int64_t now_ms) {
    const int64_t until = now_ms + kOverloadPauseMs;
    credit.limited_until = credit.limited ? std::max(credit.limited_until, until) : until;
    credit.limited = true;
}

std::string decision_message(const gate::GateDecision& decision) {
    return std::visit(Overloaded{
                          [](const gate::Allow&) { return std::string(); },
                          [](const gate::AllowWith& a) { return gate::format_question_answers(a.input); },
                          [](const gate::Deny& d) { return d.message; },
                      },
                      decision);
}

std::string request_label(const nlohmann::json& input) {
    std::optional<std::string> detail;
    if (input.is_object()) {
        auto it = input.find("command");
        if (it == input.end()) it = input.find("file_path");
        if (it != input.end() && it->is_string()) detail = it->get<std::string>();
    }
    if (!detail) return std::string(util::take_chars(util::json::dump_compact(input), kInputLabelChars));
    if (util::take_chars(*detail, kCommandLabelChars).size() == detail->size()) return *detail;
    return std::string(util::take_chars(*detail, kCommandLabelChars)) + std::string(util::kEllipsis);
}

nlohmann::json stored_gate_event(const gate::GateEvent& event) {
    return std::visit(
        Overloaded{
            [](const gate::GateRequested& e) {
                const auto& input = e.request.input;
                const std::string input_text = util::json::dump_compact(input);
                // The input is the row's one copy of what the tool was given; "cmd" only names
                // it for a reader.
                nlohmann::json stored{{"kind", "gate"},
                                      {"tool_use_id", e.request.tool_use_id},
                                      {"tool", e.request.tool_name},
                                      {"cmd", request_label(input)},
                                      {"input", input}};
                if (input_text.size() > kGateInputKeepBytes) {
                    const std::string_view head = util::head_bytes(input_text, kGateInputKeepBytes);
                    stored["input"] = {{"truncated",
                                        {{"cut_bytes", input_text.size() - head.size()},
                                         {"head", std::string(head)}}}};
                }
                return stored;
            },
            [](const gate::GateEscalated& e) {
                return nlohmann::json{{"kind", "gate-escalation"},
                                      {"tool_use_id", e.tool_use_id},
                                      {"tool", e.escalation.tool},
                                      {"class", e.escalation.class_},
                                      {"reason", gate::escalation_summary(e.escalation)}};
            },
            [](const gate::GateResolved& e) {
                return nlohmann::json{{"kind", "gate-resolved"},
                                      {"tool_use_id", e.tool_use_id},
                                      {"decision", is_allow(e.decision) ? "approve" : "deny"},
                                      {"message", decision_message(e.decision)},
                                      {"auto", e.auto_}};
            },
        },
        event);
}

std::pair<std::string, std::string> gate_prompt(const std::string& tool_name, const nlohmann::json& input) {
    if (auto blocker = gate::match_human_blocker_question(input)) return *blocker;
    if (tool_name == "ExitPlanMode") return {"Агент готов к исполнению — план ждёт «Погнали»", ""};
    if (tool_name == "AskUserQuestion") {
        std::vector<std::string> texts;
        if (input.is_object()) {
            auto it = input.find("questions");
            if (it != input.end() && it->is_array()) {
                texts = gate::question_texts(std::span<const nlohmann::json>(it->get_ref<const nlohmann::json::array_t&>()));
            }
        }
        if (texts.empty()) return {"Вопрос оператору", ""};
        if (texts.size() == 1) return {fmt::format("Вопрос: {}", texts[0]), ""};
        return {fmt::format("Вопрос: {} (+{} ещё)", texts[0], texts.size() - 1), ""};
    }
    std::optional<std::string> detail;
    if (input.is_object()) {
        auto it = input.find("command");
        if (it == input.end()) it = input.find("file_path");
        if (it != input.end() && it->is_string()) detail = it->get<std::string>();
    }
    if (!detail) detail = std::string(util::take_chars(util::json::dump_compact(input), kInputLabelChars));
    return {fmt::format("{}: {}", tool_name, *detail), ""};
}

}  // namespace events

namespace {

using transport::StreamEvent;

// Admitting waiting spawns first lets the snapshot show them started.
void common_tail(Orchestrator& o) {
    (void)spawn::admit_queued_spawns(o);
    o.build_and_publish_snapshot();
}

void write_tab(Orchestrator& o, const SessionRecord& r) {
    (void)o.run_store.upsert_tab(o.run_id, store::TabRow{
                                               .repo = r.repo,
                                               .session_id = r.session_id.value_or(""),
                                               .issue = r.issue,
                                               .updated_at = util::now_epoch_secs_text(*o.clock),
                                           });
}

// A line of the agent's own output: held to the session's journal budget.
void store_agent_line(Orchestrator& o, const std::string& key, SessionRecord* r, const nlohmann::json& stored) {
    auto seq = o.store_agent_output(key, stored);
    if (seq && r) r->note_stored(*seq);
}

// "код выхода 3", "сигнал 9, SIGKILL".
std::string exit_status_text(const StreamEvent::Exit& e) {
    if (e.code) return fmt::format("код выхода {}", *e.code);
    if (!e.signal) return "статус выхода неизвестен";
    const char* name = ::sigabbrev_np(*e.signal);
    if (name == nullptr) return fmt::format("сигнал {}", *e.signal);
    return fmt::format("сигнал {}, SIG{}", *e.signal, name);
}

// Why a control request other than a permission request is refused.
std::string refusal_text(const nlohmann::json& request) {
    if (!request.is_object()) return "unsupported control request: not an object";
    auto subtype = events::string_member(request, "subtype");
    if (!subtype) return "unsupported control request: no subtype";
    return fmt::format("unsupported control request: subtype {}", *subtype);
}

// The agent waits for an answer to every control request: one the daemon does not serve is
// answered with an error at once instead of leaving it to wait until the watchdog.
void refuse_control_request(Orchestrator& o, const std::string& key,
                            const StreamEvent::ControlRequest& c) {
    std::string text = refusal_text(c.request);
    // An agent may send such requests without end: one line each would bury the log.
    o.warn_repeated(kTarget, "control request refused", key,
                    {{"request_id", c.request_id}, {"e", text}});
    const nlohmann::json response = {{"subtype", "error"},
                                     {"request_id", c.request_id},
                                     {"error", std::move(text)}};
    std::string line = util::json::dump_compact(
        nlohmann::json{{"type", "control_response"}, {"response", response}});
    // The writer takes the line at once; an agent that leaves its answers unread is ended by
    // its writer, not waited for here.
    if (auto sent = o.transport->send_control(key, std::move(line)); !sent) {
        o.warn_repeated(kTarget, "control request refusal not delivered", key,
                        {{"request_id", c.request_id}, {"e", sent.error().text()}});
    }
}

void on_control_request(Orchestrator& o, const std::string& key, SessionRecord& r,
                        const StreamEvent::ControlRequest& c) {
    const auto& req = c.request;
    if (events::string_member(req, "subtype") != "can_use_tool") {
        refuse_control_request(o, key, c);
        return;
    }
    o.transport->set_gate_pending(key, true);
    gate::GateControl control{
        .session_key = key,
        .tool_use_id = events::string_member(req, "tool_use_id").value_or(fmt::format("{}:{}", key, c.request_id)),
        .tool_name = events::string_member(req, "tool_name").value_or("unknown"),
        .request_id = c.request_id,
        .input = req.is_object() && req.contains("input") ? req.at("input") : nlohmann::json(),
    };
    r.own_requests.insert(control.tool_use_id);
    o.gate_tasks[key].push_back(o.gate_pool->submit(std::move(control), o.gate_registry, o.transport, *o.clock));
}

// What a process said on its error output before its start is kept, bounded, for the note of
// an end before it: a line may be of any length, and only its head says what went wrong.
constexpr std::size_t kErrorHeadChars = 300;
constexpr std::size_t kErrorHeadBytes = 4 * kErrorHeadChars;

void keep_error_head(SessionRecord& r, std::string_view line) {
    line = util::trim(line);
    if (r.start_reported || line.empty() || r.error_head.size() >= kErrorHeadBytes) return;
    if (!r.error_head.empty()) r.error_head += " / ";
    r.error_head += util::take_chars(line, kErrorHeadChars);
}

void on_stderr(Orchestrator& o, SessionRecord& r, const std::string& text) {
    keep_error_head(r, text);
    if (transport::is_rate_limited(text)) {
        o.credit.mark_limited(o.now_ms(), reset_hint(text));
        r.rate_limited = true;
    } else if (transport::is_overloaded(text)) {
        events::overload_pause(o.credit, o.now_ms());
    }
}

void on_exit(Orchestrator& o, const std::string& key, SessionRecord& r,
             const StreamEvent::Exit& e) {
    // A turn handed over and never finished is no success, whatever the status says.
    const bool mid_turn = in_a_turn(r);
    const std::string status = exit_status_text(e);
    std::string how = mid_turn ? fmt::format("процесс завершился посреди хода ({})", status)
                               : fmt::format("процесс завершился ({})", status);
    // Why the writer ended the process itself comes first: it is what the operator must know.
    if (e.reason) {
        warn_daemon_kill(kTarget, key, *e.reason);
        how = fmt::format("{} · {}", *e.reason, how);
    }
    // A process that ended before its agent's start has said why, if anywhere, on its error
    // output: the note and the session's log keep its words.
    const bool before_start = !r.start_reported;
    if (before_start && !r.error_head.empty()) {
        how = fmt::format("{} — агент: {}", how, util::compact_text(r.error_head, kErrorHeadChars));
    }
    // A process started to resume a conversation that ended before its agent's start with
    // nobody ending it (its own end, exit 0 included, or the start limit's kill): the agent did
    // not take the resume.
    const bool resume_lost =
        before_start && r.resume_attempt && !r.ending && !r.released && !e.reason;
    if (r.released) {
        r.exit_code = e.code.value_or(0);
        r.state = SessionState::done;
    } else {
        r.exit_code = e.code;
        // The operator's stop is the agent's cue to end: ending with 0 on it is no failure,
        // whatever turn it let go of (that turn is told as stopped). A process stopped before
        // its agent's start did none of its work: it ends failed.
        const bool stopped_after_start = r.ending == TurnEvent::stopped && !before_start;
        const bool clean = e.code == 0 && (!mid_turn || stopped_after_start) && !resume_lost;
        r.state = clean ? SessionState::done : SessionState::failed;
        // A note already there says why the process was ended; how it ended follows it.
        if (r.state == SessionState::failed) {
            r.watchdog = r.watchdog.empty() ? how : fmt::format("{} · {}", r.watchdog, how);
        }
    }
    store_for_session(o, key, &r,
                      exit_row({.code = e.code, .signal = e.signal, .mid_turn = mid_turn, .note = how}));
    const std::optional<ResumeAttempt> attempt =
        resume_lost ? std::exchange(r.resume_attempt, std::nullopt) : std::nullopt;
    end_of_process_reset(o, r);
    write_tab(o, r);
    drop_gates(o, key, false, gate::closing::process_ended);
    // What the ended process repeated is counted to its end now.
    o.repeated_warnings->flush(key);
    // A resume from a checkpoint whose process ended before its start report leaves the
    // session asleep on its question (its turns waiting with it), not failed with a claimed
    // checkpoint a restart revives.
    if (r.resume_born && give_back_checkpoint(o, key, how)) return;
    if (attempt) {
        resume_not_taken(o, key, r, *attempt, how);
        return;
    }
    end_of_turns(o, key, r);
}

// A failed write ends nothing: the agent may have closed its input and go on, or it is ending
// and its exit, which always follows, says how (a kill, a crash, its own end). Only the loss of
// its output ends what the daemon can watch of it: the process is killed, and that exit ends the
// session with its status.
void on_error(Orchestrator& o, const std::string& key, SessionRecord& r,
              const StreamEvent::Error& e) {
    if (e.on_input) {
        o.warn_repeated(kTarget, "запись агенту не удалась", key, {{"e", e.text}});
        return;
    }
    const std::string why = fmt::format("вывод агента не читается: {}", e.text);
    warn_daemon_kill(kTarget, key, why);
    r.watchdog = r.watchdog.empty() ? why : fmt::format("{} · {}", r.watchdog, why);
    (void)o.transport->kill(key);
}

void on_init(Orchestrator& o, const std::string& key, SessionRecord& r, const StreamEvent::Init& e) {
    r.start_reported = true;
    r.error_head.clear();
    r.resume_attempt.reset();  // the agent took the resume
    (void)o.run_store.delete_hibernated_session(o.run_id_for(key), key);
    if (auto it = o.resume_init_misses.find(key); it != o.resume_init_misses.end()) o.resume_init_misses.erase(it);
    // The id comes back as the value of "--resume": one not of the agent's own shape is never
    // kept, and a later resume starts the conversation afresh.
    if (transport::is_agent_session_id(e.session_id)) {
        o.transport->set_session_id(key, e.session_id);
        r.session_id = e.session_id;
        r.unheld_first.reset();  // the conversation holds it now
        if (o.services.session_id_recorder) o.services.session_id_recorder(key, e.session_id);
    } else {
        o.warn_repeated(kTarget, transport::kForeignSessionIdWarning, key,
                        {{"bytes", e.session_id.size()}});
        r.session_id.reset();
    }
    r.starting_since.reset();
    // Input carried over from a wait for a start slot has no turn end to wait for: the
    // session is ready for it as soon as it is up.
    const bool carried_input = !r.turn_in_flight && !r.input_queue.empty();
    if ((r.idle_on_init || carried_input) && r.state != SessionState::running) {
        r.state = SessionState::idle;
        r.rest_since(o.clock->mono_now());
    } else {
        r.state = SessionState::running;
        r.started_at = o.now_ms();
    }
    r.idle_on_init = false;
    write_tab(o, r);
    if (r.is_idle_ready()) (void)o.internal_ops_sender.offer(DeliverQueuedOp{key});
}

void wake_from_idle(Orchestrator& o, SessionRecord& r) {
    if (r.state != SessionState::idle) return;
    r.state = SessionState::running;
    r.started_at = o.now_ms();
}

void on_assistant(Orchestrator& o, const std::string& key, SessionRecord& r, const StreamEvent::Assistant& e) {
    const auto& m = e.message;
    if (!e.parent_tool_use_id) {
        if (const uint64_t ctx = transport::context_tokens(m); ctx != 0) {
            r.context_tokens = ctx;
            r.context_from_assistant = true;
        }
    }
    if (const uint64_t turn = transport::turn_tokens(m); turn != 0) r.last_turn_tokens = turn;
    wake_from_idle(o, r);
    for (auto& bash : transport::collect_tool_uses(m)) {
        const bool known = std::ranges::any_of(r.bg_shells, [&](const BackgroundShell& s) { return s.tool_use_id == bash.id; });
        if (known) continue;
        r.bg_shells.push_back({.tool_use_id = std::move(bash.id), .command = std::move(bash.command),
                               .shell_id = std::nullopt, .started_at = o.now_ms()});
    }
    for (const auto& killed : transport::collect_killed_shells(m)) {
        std::erase_if(r.bg_shells, [&](const BackgroundShell& s) { return s.shell_id == killed; });
    }
    if (transport::stream_json::has_tool_use(m)) o.transport->set_gate_pending(key, true);
}

void on_user(Orchestrator& o, const std::string& key, SessionRecord& r, const StreamEvent::User& e) {
    const auto& m = e.message;
    if (!e.parent_tool_use_id && transport::has_tool_result(m)) o.transport->set_gate_pending(key, false);
    wake_from_idle(o, r);
    for (const auto& result : transport::collect_tool_results(m)) {
        for (auto& s : r.bg_shells) {
            if (s.tool_use_id == result.tool_use_id && !s.shell_id) s.shell_id = transport::background_shell_id(result.text);
        }
    }
}

void on_result(Orchestrator& o, const SessionEvent& ev, SessionRecord& r, const StreamEvent::Result& e) {
    r.unheld_first.reset();  // answered: done, whatever conversation it was in
    const std::string& key = ev.key;
    const bool goal_session = !e.is_error && goal_owned(o, key);
    const int64_t now = o.now_ms();

    uint64_t tokens = transport::turn_tokens(e.raw);
    if (tokens == 0) tokens = r.last_turn_tokens;
    o.credit.record(now, tokens);

    const std::string text = events::string_member(e.raw, "result").value_or("");
    const bool limited = e.is_error && transport::is_rate_limited(text);
    if (limited) {
        o.credit.mark_limited(now, reset_hint(text));
    } else if (e.is_error && transport::is_overloaded(text)) {
        events::overload_pause(o.credit, now);
    }
    o.transport->set_gate_pending(key, false);

    r.starting_since.reset();
    if (limited) r.rate_limited = true;
    if (!r.context_from_assistant) {
        if (const uint64_t ctx = transport::context_tokens(e.raw); ctx != 0) r.context_tokens = ctx;
    }
    r.context_from_assistant = false;
    r.last_turn_tokens = 0;
    r.soft_stop_at.reset();
    if (r.watchdog == kSoftStopNote || r.watchdog == kResumableNote) r.watchdog.clear();

    // The operator's turn in flight is answered.
    r.turn_answered_by(ev.gen);
    // Or the one the daemon cut by ending the process, answered before the end reached it.
    cut_turn_answered(o, key, ev.gen);

    const bool turn_open = r.turn_in_flight || r.state == SessionState::starting ||
                           r.state == SessionState::running || r.state == SessionState::waiting_gate;
    if (turn_open) {
        r.state = SessionState::idle;
        r.turn_in_flight = false;
        r.rest_since(o.clock->mono_now());
    }
    if (goal_session) {
        // A goal is done with its session at its result: from here on the session takes no
        // turn and starts no respawn, and the release ends it; what waits for it is told there.
        r.ending = TurnEvent::released;
        (void)o.internal_ops_sender.offer(ReleaseSessionOp{key, ev.gen});
        return;
    }
    if (turn_open) ask_for_next_turn(o, key, r);
}

void on_compact_boundary(Orchestrator& o, const std::string& key, SessionRecord& r,
                         const StreamEvent::CompactBoundary& e) {
    if (e.trigger == "manual") {
        o.record_action(o.run_id, key, r.issue, "compact-manual", "context",
                        "ручной /compact — оператор очистил окно, пересадка не нужна");
        return;
    }
    o.record_action(o.run_id, key, r.issue, "compact-detected", "context",
                    "auto-compact в сессии — деградация контекста, принудительная пересадка");
    r.auto_compact_seen = true;
    r.watchdog = "auto-compact детектирован — принудительная пересадка";
}

void on_status(Orchestrator& o, const std::string& key, SessionRecord& r, const StreamEvent::Status& e) {
    if (!e.permission_mode) return;
    if (auto accepted = o.transport->set_permission_mode(key, *e.permission_mode)) {
        r.requested_permission_mode = *accepted;
        r.permission_mode = std::move(*accepted);
    }
}

void on_gate_requested(Orchestrator& o, const gate::GateRequest& g) {
    SessionRecord* r = o.find_session(g.session_key);
    if (r && !has_process_state(r->state)) {
        // The process that asked has ended since (its gates were closed then, but this one was
        // on its way): nobody waits for the answer, and the session must not look as if it did.
        (void)o.gate_registry->deny_deleted(g.tool_use_id, gate::closing::process_ended);
        (void)o.gate_registry->offer(gate::GateResolved{
            g.session_key, g.tool_use_id, gate::Deny{std::string(gate::kProcessEndedText)}, g.id, true});
        return;
    }
    auto [prompt, verification] = events::gate_prompt(g.tool_name, g.input);
    store::PendingRequest request{
        .request_id = g.tool_use_id,
        .session_key = g.session_key,
        .issue = r ? r->issue : std::string(),
        .prompt = std::move(prompt),
        .verification = std::move(verification),
        .seq = g.id,
        .requested_at = g.requested_at,
    };
    (void)o.run_store.upsert_pending_question(o.run_id_for(g.session_key), request);
    auto same = std::ranges::find_if(o.pending, [&](const store::PendingRequest& p) { return p.request_id == g.tool_use_id; });
    if (same != o.pending.end()) {
        *same = std::move(request);
    } else {
        o.pending.push_back(std::move(request));
    }
    if (r) {
        r->state = SessionState::waiting_gate;
        r->gate_wait = GateWait{.class_ = g.action_class, .tool = g.tool_name, .requested_at = g.requested_at};
    }
}

void on_gate_resolved(Orchestrator& o, const gate::GateResolved& e) {
    const std::string run = o.run_id_for(e.session_key);
    const bool allow = events::is_allow(e.decision);
    auto seen = o.run_store.has_action_for_request(run, e.tool_use_id);
    if (seen && !*seen) {
        store::ActionRow row{
            .at = util::now_epoch_secs_text(*o.clock),
            .repo = "",
            .issue = "",
            .request_id = e.tool_use_id,
            .decision = allow ? "allow" : "deny",
            .why = events::decision_message(e.decision),
            .auto_ = e.auto_ ? "auto" : "operator",
        };
        (void)o.run_store.insert_action(run, row);
        (void)o.action_feed.offer(std::move(row));
    }
    (void)o.run_store.delete_pending_question(run, e.tool_use_id);
    std::erase_if(o.pending, [&](const store::PendingRequest& p) { return p.request_id == e.tool_use_id; });

    SessionRecord* r = o.find_session(e.session_key);
    if (!r) return;
    r->own_requests.erase(e.tool_use_id);
    if (o.has_pending(e.session_key)) return;  // another of its requests still waits
    r->gate_wait.reset();
    if (r->state != SessionState::waiting_gate) return;
    r->given_work_at = o.clock->mono_now();
    if (allow) {
        r->state = SessionState::running;
    } else {
        r->state = SessionState::idle;
        r->started_at.reset();
    }
}

}  // namespace

namespace {

// What follows the store step of a stored event: its own handler, then the common tail.
void handle_stored(Orchestrator& o, const SessionEvent& ev, SessionRecord& r) {
    const std::string& key = ev.key;
    std::visit(Overloaded{
                   [&](const StreamEvent::Init& e) { on_init(o, key, r, e); },
                   [&](const StreamEvent::Assistant& e) { on_assistant(o, key, r, e); },
                   [&](const StreamEvent::User& e) { on_user(o, key, r, e); },
                   [&](const StreamEvent::Result& e) { on_result(o, ev, r, e); },
                   [&](const StreamEvent::CompactBoundary& e) { on_compact_boundary(o, key, r, e); },
                   [&](const StreamEvent::Status& e) { on_status(o, key, r, e); },
                   [](const auto&) {},
               },
               ev.event.value);
    common_tail(o);
}

// Whether `ev` may share a transaction with its neighbours. Sharing is sound only for events
// whose handling writes no row (the session's start writes its tab, a compaction its ledger
// entry), leaves every record's generation alone and, with no spawn waiting, admits nothing:
// then storing the neighbours first changes nothing their own handling would have seen or
// written. Cheap enough to be asked under the session channel's lock.
bool groupable(const Orchestrator& o, const SessionEvent& ev) {
    const auto it = o.sessions.find(ev.key);
    if (it == o.sessions.end() || it->second.process_gen != ev.gen) return false;
    const auto& value = ev.event.value;
    return std::holds_alternative<StreamEvent::Assistant>(value) ||
           std::holds_alternative<StreamEvent::User>(value) ||
           std::holds_alternative<StreamEvent::Result>(value) ||
           std::holds_alternative<StreamEvent::Status>(value);
}

struct Grouped {
    SessionEvent event;
    std::optional<std::string> text;  // none: the session's budget dropped the row
};

// Stores the group in one transaction, announces every event of it, then handles each in
// order, as if each had been stored on its own just before its handling. The announcements
// come first so that the group's last line does not wait for the handling (and snapshot) of
// the others on its way to a client; every snapshot still follows the lines it counts. A group
// that cannot be stored goes in row by row instead, each handled after its own row.
void handle_group(Orchestrator& o, std::vector<Grouped>& group) {
    std::vector<store::RunStore::NewStreamEvent> rows;
    rows.reserve(group.size());
    for (const auto& g : group) {
        if (!g.text) continue;
        rows.push_back({.run_id = o.run_id_for(g.event.key), .session_key = g.event.key, .event = *g.text});
    }
    auto seqs = o.run_store.insert_stream_events(rows);
    if (!seqs) {
        // Row by row, as each would have been stored alone. The texts already count against
        // their sessions' budgets, so they are stored as they are, not counted again.
        for (auto& g : group) {
            SessionRecord* r = o.find_session(g.event.key);
            if (!r) continue;  // cannot happen, as below
            if (!g.text) {
                handle_stored(o, g.event, *r);
                continue;
            }
            if (auto seq = store_text_and_announce(o.run_store, o.announcements,
                                                   o.run_id_for(g.event.key), g.event.key,
                                                   std::move(*g.text))) {
                r->note_stored(*seq);
            }
            handle_stored(o, g.event, *r);
        }
        return;
    }
    // Each stored row's seq, in group order.
    std::vector<std::optional<int64_t>> seq_of(group.size());
    for (size_t i = 0, next = 0; i < group.size(); ++i) {
        if (group[i].text) seq_of[i] = (*seqs)[next++];
    }
    if (o.announcements) {
        for (size_t i = 0; i < group.size(); ++i) {
            if (!seq_of[i]) continue;
            o.announcements(
                {.key = group[i].event.key, .event = std::move(*group[i].text), .seq = *seq_of[i]});
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        SessionEvent& ev = group[i].event;
        SessionRecord* r = o.find_session(ev.key);
        if (!r) continue;  // cannot happen: the group's handlers remove no session
        if (seq_of[i]) r->note_stored(*seq_of[i]);
        handle_stored(o, ev, *r);
    }
}

}  // namespace

void handle_session_event(Orchestrator& o, SessionEvent ev) {
    if (std::holds_alternative<StreamEvent::Exit>(ev.event.value)) process_output_ended(o, ev.key, ev.gen);
    SessionRecord* r = o.find_session(ev.key);
    if (!r || r->process_gen != ev.gen) {
        // A late event of an earlier process: only a turn cut in it, or the watchdog's restart
        // that waits for its end, still listens.
        const bool exit = std::holds_alternative<StreamEvent::Exit>(ev.event.value);
        if (!cut_turn_line(o, ev) || exit) (void)line_of_stopped_process(o, ev);
        return;
    }
    const std::string& key = ev.key;

    // Permission requests, standard-error lines, exits and pipe errors are never stored.
    auto& value = ev.event.value;
    if (const auto* c = std::get_if<StreamEvent::ControlRequest>(&value)) {
        on_control_request(o, key, *r, *c);
        return;
    }
    if (const auto* e = std::get_if<StreamEvent::Stderr>(&value)) {
        on_stderr(o, *r, e->text);
        common_tail(o);
        return;
    }
    if (const auto* e = std::get_if<StreamEvent::Exit>(&value)) {
        on_exit(o, key, *r, *e);
        common_tail(o);
        return;
    }
    if (const auto* e = std::get_if<StreamEvent::Error>(&value)) {
        on_error(o, key, *r, *e);
        common_tail(o);
        return;
    }

    if (auto stored = transport::parse_stream_event(ev.event)) store_agent_line(o, key, r, *stored);
    handle_stored(o, ev, *r);
}

namespace {

// A permission request the gate answers on its own is put on the gate bus before its answer is
// written to the agent, so every line the agent wrote after that answer comes behind it, on the
// other channel. Handling what waits on the bus before the session events already taken keeps
// the request and its decision before those lines, in the agent's order: an answered request is
// never stored after the turn's result, nor leaves an idle session looking busy.
void handle_waiting_gate_events(Orchestrator& o) {
    while (auto event = o.gate_events.recv({}, util::no_wait)) handle_gate_event(o, std::move(*event));
}

}  // namespace

void handle_waiting_session_events(Orchestrator& o, SessionEvent first) {
    // A waiting spawn could be admitted by any handler's tail and write its own rows.
    if (!o.spawn_queue.empty() || !groupable(o, first)) {
        handle_waiting_gate_events(o);
        handle_session_event(o, std::move(first));
        return;
    }
    std::vector<SessionEvent> taken;
    taken.reserve(kStoreGroupLimit);
    taken.push_back(std::move(first));
    // Only what is already waiting, in one take: the group never waits for more, and the first
    // event that may not join stays queued for the next round.
    o.session_events.take_while(taken, kStoreGroupLimit - 1,
                                [&o](const SessionEvent& ev) { return groupable(o, ev); });
    handle_waiting_gate_events(o);
    // The gate events may have ended a process whose events were taken: they go one by one,
    // each checked against its session as it comes.
    if (taken.size() == 1 || !std::ranges::all_of(taken, [&o](const SessionEvent& ev) {
            return groupable(o, ev);
        })) {
        for (auto& e : taken) handle_session_event(o, std::move(e));
        return;
    }
    std::vector<std::optional<std::string>> texts;
    texts.reserve(taken.size());
    for (const auto& ev : taken) {
        auto stored = transport::parse_stream_event(ev.event);
        if (!stored) {
            // Cannot happen for the kinds above; were it to, one at a time is always right.
            for (auto& e : taken) handle_session_event(o, std::move(e));
            return;
        }
        texts.push_back(o.budget_row(ev.key, *stored, util::json::dump_compact(*stored)));
    }
    std::vector<Grouped> group;
    group.reserve(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        group.push_back({std::move(taken[i]), std::move(texts[i])});
    }
    handle_group(o, group);
}

void handle_gate_event(Orchestrator& o, gate::GateEvent event) {
    const std::string key = std::visit([](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, gate::GateRequested>) {
            return e.request.session_key;
        } else {
            return e.session_key;
        }
    }, event);
    if (const auto* requested = std::get_if<gate::GateRequested>(&event);
        requested && o.gates_resolved_in_place.erase(requested->request.tool_use_id) > 0) {
        return;  // decided and handled before this request was taken off the bus
    }
    store_for_session(o, key, o.find_session(key), events::stored_gate_event(event));
    std::visit(Overloaded{
                   [&](const gate::GateRequested& e) { on_gate_requested(o, e.request); },
                   [&](const gate::GateEscalated& e) {
                       if (SessionRecord* r = o.find_session(key)) r->gate_escalation = gate::escalation_summary(e.escalation);
                   },
                   [&](const gate::GateResolved& e) { on_gate_resolved(o, e); },
               },
               event);
    // Gate events admit no queued spawns: a held or answered gate frees no slot.
    o.build_and_publish_snapshot();
}

}  // namespace kivo_core::orchestrator
