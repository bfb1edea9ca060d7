#include "daemon/api/routes_ops.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/gate/questions.h"
#include "core/gate/registry.h"
#include "core/store/gate_store.h"
#include "core/transport/args.h"
#include "core/util/log.h"
#include "daemon/api/routes_approval.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goal/notify.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

namespace orch = kivo_core::orchestrator;
namespace log = kivo_core::log;
using OrchOp = orch::OrchestratorOp;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::routes";
constexpr std::string_view kDtoTarget = "kivo_daemon::dto";
// A report attempt still "running" when the daemon is armed again has no reporter left.
constexpr std::string_view kReportCutOffBeforeArm = "попытка reporter прервана до POST /arm";
// The id under which a restarted daemon asks a hibernated session's question again.
constexpr std::string_view kHibernatedQuestionPrefix = "hibernated:";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Operations that carry on while the daemon is disarmed: they launch or change nothing.
bool allowed_while_disarmed(const dto::OpDto& op) {
    return std::holds_alternative<dto::op::SetPresence>(op) ||
           std::holds_alternative<dto::op::HookSignal>(op) ||
           std::holds_alternative<dto::op::Shutdown>(op);
}

kivo_core::gate::GateDecision to_gate_decision(dto::GateDecisionDto decision) {
    return std::visit(
        Overloaded{
            [](dto::gate::Allow) -> kivo_core::gate::GateDecision {
                return kivo_core::gate::Allow{};
            },
            [](dto::gate::AllowWith& a) -> kivo_core::gate::GateDecision {
                return kivo_core::gate::AllowWith{.input = std::move(a.updated_input)};
            },
            [](dto::gate::Deny& d) -> kivo_core::gate::GateDecision {
                return kivo_core::gate::Deny{.message = std::move(d.message)};
            },
        },
        static_cast<dto::GateDecisionDto::variant&>(decision));
}

orch::SpawnOp to_spawn(dto::op::SpawnSession s) {
    std::optional<std::string> mode;
    if (s.permission_mode) {
        mode = kivo_core::transport::parse_permission_mode(*s.permission_mode);
        if (!mode) {
            log::warn(kDtoTarget, "daemon DTO: невалидный permission_mode отброшен (TOVRA-1526)",
                      {{"mode", *s.permission_mode}});
        }
    }
    kivo_core::store::SessionSpec spec{
        .key = std::move(s.key),
        .dir = std::move(s.dir),
        .prompt = std::move(s.prompt),
        .permission_prompt_tool = s.permission_prompt_tool.value_or("stdio"),
        .mcp_config = std::move(s.mcp_config),
        .permission_mode = std::move(mode),
        .effort = std::move(s.effort),
        .model = std::move(s.model),
        .fallback_model = std::move(s.fallback_model),
        .resume_session_id = std::move(s.resume_session_id),
        .extra_args = std::move(s.extra_args),
    };
    return {.spec = std::move(spec), .repo = std::move(s.repo), .issue = std::move(s.issue)};
}

http::Response accepted() {
    return http::json_reply(202, {{"accepted", true}});
}

http::Response orchestrator_stopped() {
    return http::json_reply(503, {{"accepted", false}, {"error", "orchestrator stopped"}});
}

http::Response refused(int status, std::string_view code, std::string error) {
    return http::json_reply(status, {{"accepted", false}, {"code", code}, {"error", error}});
}

// What a request for a spawn or a setting asks for that the agent cannot take: refused here,
// since the orchestrator would only fail it later, in a note nobody asked for.
std::optional<http::Response> refuse_invalid(const dto::OpDto& op) {
    namespace transport = kivo_core::transport;
    auto invalid = [&](std::string error) {
        return refused(422, "invalid_value",
                       fmt::format("{}: {} — nothing done", op.name(), std::move(error)));
    };
    if (const auto* spawn = std::get_if<dto::op::SpawnSession>(&op)) {
        if (spawn->key.empty()) return invalid("the key is empty");
        // A relative or empty directory is the daemon's own working directory, not the
        // operator's repository.
        if (!std::filesystem::path(spawn->dir).is_absolute()) {
            return invalid(fmt::format("dir \"{}\" is not an absolute path", spawn->dir));
        }
        return std::nullopt;
    }
    std::optional<std::string> refusal;
    if (const auto* set = std::get_if<dto::op::SetModel>(&op)) {
        refusal = transport::model_refusal(set->model);
    } else if (const auto* set = std::get_if<dto::op::SetEffort>(&op)) {
        refusal = transport::effort_refusal(set->level);
    } else if (const auto* set = std::get_if<dto::op::SetPermissionMode>(&op)) {
        refusal = transport::permission_mode_refusal(set->mode);
    }
    if (refusal) return invalid(std::move(*refusal));
    return std::nullopt;
}

// The state of session `key` in the latest snapshot; none when it shows no such session.
std::optional<orch::SessionState> shown_state(const DaemonControl& control, std::string_view key) {
    const auto snapshot = control.snapshot();
    for (const auto& session : snapshot->sessions) {
        if (session.key == key) return session.state;
    }
    return std::nullopt;
}

// The hibernated session whose question `request_id` is, by the latest snapshot.
std::optional<std::string> hibernated_asker(const DaemonControl& control,
                                            std::string_view request_id) {
    const auto snapshot = control.snapshot();
    auto asked = std::ranges::find_if(snapshot->pending,
                                      [&](const auto& p) { return p.request_id == request_id; });
    if (asked == snapshot->pending.end()) return std::nullopt;
    auto session = std::ranges::find_if(snapshot->sessions,
                                        [&](const auto& s) { return s.key == asked->session_key; });
    if (session == snapshot->sessions.end() || session->state != orch::SessionState::hibernated) {
        return std::nullopt;
    }
    return session->key;
}

// Wakes the hibernated session `key` with `answer` (none: its checkpoint's own prompt): taken
// when no checkpoint of it waits any more (its resume is under way).
ResumeSent wake_with_answer(const DaemonControl& control, const std::string& key,
                            std::optional<std::string> answer, std::stop_token stop) {
    std::optional<std::string> run_id;
    if (const auto& runs = control.run_store()) {
        if (auto rows = runs->load_hibernated_sessions()) {
            for (const auto& row : *rows) {
                if (row.key == key && row.state == "hibernated") run_id = row.run_id;
            }
        }
    }
    if (!run_id) return ResumeSent::taken;
    return resume_hibernated(control, std::move(*run_id), key, std::move(answer), std::move(stop));
}

// A hibernated session has no process and no gate to take an answer: its question is answered
// by resuming it from its checkpoint with the answer. An answer that cannot resume it is
// refused here, since the orchestrator could only drop it.
std::optional<http::Response> answer_hibernated(const DaemonControl& control, const dto::OpDto& op,
                                                std::stop_token stop) {
    const auto* resolve = std::get_if<dto::op::ResolveGate>(&op);
    if (!resolve) return std::nullopt;
    const std::string& id = resolve->tool_use_id;
    auto key = hibernated_asker(control, id);
    if (!key) {
        if (!id.starts_with(kHibernatedQuestionPrefix)) return std::nullopt;
        return refused(404, "no_such_question", fmt::format("no pending question {}", id));
    }
    if (std::holds_alternative<dto::gate::Deny>(resolve->decision)) {
        return refused(409, "session_hibernated",
                       fmt::format("session {} is hibernated — a deny cannot resume it; answer "
                                   "its question to resume it, or end it with kill_session or "
                                   "stop_session",
                                   *key));
    }

    std::optional<std::string> answer;
    if (const auto* with = std::get_if<dto::gate::AllowWith>(&resolve->decision)) {
        if (std::string text = kivo_core::gate::format_question_answers(with->updated_input);
            !text.empty()) {
            answer = std::move(text);
        }
    }
    switch (wake_with_answer(control, *key, std::move(answer), std::move(stop))) {
        case ResumeSent::sent:
            return accepted();
        case ResumeSent::stopped:
            return orchestrator_stopped();
        case ResumeSent::taken:
            break;
    }
    return refused(409, "session_resuming",
                   fmt::format("session {} is no longer asleep on its question — its resume is "
                               "already under way",
                               *key));
}

// An operator's input to a session asleep on its question is their answer to it: the session
// wakes with it, as with an answer to the question itself. A session no longer asleep (its
// resume under way) takes it as any input, behind its first turn. The answer is text: images
// cannot go with a resume, and are refused rather than dropped.
std::optional<http::Response> input_to_sleeper(const DaemonControl& control, const dto::OpDto& op,
                                               std::stop_token stop) {
    const auto* input = std::get_if<dto::op::Input>(&op);
    if (!input || shown_state(control, input->key) != orch::SessionState::hibernated) {
        return std::nullopt;
    }
    if (!input->images.empty()) {
        return refused(409, "session_hibernated",
                       fmt::format("input: session {} is asleep on its question — its answer is "
                                   "text only; send it without images",
                                   input->key));
    }
    switch (wake_with_answer(control, input->key, input->text, std::move(stop))) {
        case ResumeSent::sent:
            return http::json_reply(
                202, {{"accepted", true},
                      {"note", fmt::format("input: session {} was asleep on its question — "
                                           "this text is its answer, and the session wakes up "
                                           "with it",
                                           input->key)}});
        case ResumeSent::stopped:
            return orchestrator_stopped();
        case ResumeSent::taken:
            break;
    }
    return std::nullopt;
}

// A session asleep on its question has no agent to stop: an interrupt would only replace its
// note, which tells the operator what it waits for.
std::optional<http::Response> interrupt_of_sleeper(const DaemonControl& control,
                                                   const dto::OpDto& op) {
    const auto* interrupt = std::get_if<dto::op::Interrupt>(&op);
    if (!interrupt || shown_state(control, interrupt->key) != orch::SessionState::hibernated) {
        return std::nullopt;
    }
    return refused(409, "nothing_to_interrupt",
                   fmt::format("interrupt: session {} is asleep on its question — there is "
                               "nothing to interrupt; answer its question to wake it, or end it "
                               "with stop_session",
                               interrupt->key));
}

http::Response orchestrator_busy() {
    return http::json_reply(
        503, {{"accepted", false}, {"error", "orchestrator busy — operation not taken, retry later"}});
}

// The answer to a decision on `id`, whose row says it was decided already: it decided nothing,
// and says how the request was decided, so that no client reads it as its own decision.
http::Response decided_already(std::string_view id, const kivo_core::store::GateRowState& row) {
    const bool denied = row.status == "denied";
    const std::string by = row.resolved_by.value_or("");
    std::string decided_by = by;
    std::ranges::replace(decided_by, '-', '_');
    nlohmann::json body = {
        {"accepted", false},
        {"already_decided", true},
        {"decided_by", decided_by},
        {"decision", denied ? "deny" : "allow"},
        {"note", fmt::format("resolve_gate: {} was already {} {} — this answer decided nothing", id,
                             denied ? "denied" : "allowed", kivo_core::gate::how_decided(by))}};
    if (denied && row.message) body["message"] = *row.message;
    return http::json_reply(202, body);
}

// A decision goes to the orchestrator only for a request still waiting, and its answer says
// whether it decided it. A decision on an id that no session ever asked about would find no
// gate and be dropped without a word: a mistyped id, or an example pasted with its placeholder,
// would leave the agent waiting and the operator none the wiser, so it is refused. Every request
// a session asks has its row in the gate table from before it is shown to anyone.
http::Response decide_gate(const DaemonControl& control, dto::op::ResolveGate resolve,
                           std::stop_token stop) {
    const std::string id = resolve.tool_use_id;
    kivo_core::store::SqliteGateStore gates(control.tables().handle());
    // A store that cannot tell leaves the decision to the orchestrator.
    auto row = gates.state_of(id);
    if (row && !*row) {
        const auto snapshot = control.snapshot();
        if (std::ranges::none_of(snapshot->pending,
                                 [&](const auto& p) { return p.request_id == id; })) {
            log::warn(kTarget, "resolve_gate: такого запроса не было — решение не принято",
                      {{"tool_use_id", id}});
            return refused(404, "no_such_request",
                           fmt::format("resolve_gate: {} was never a permission request or "
                                       "question of any session — nothing decided",
                                       id));
        }
    }
    if (row && *row && (*row)->status != "pending") return decided_already(id, **row);

    auto [tx, rx] = kivo_core::util::oneshot<bool>();
    auto sent = control.ops().send(
        orch::ResolveGateOp{.tool_use_id = id,
                            .decision = to_gate_decision(std::move(resolve.decision)),
                            .decided = orch::OpReply<bool>(std::move(tx))},
        stop, kivo_core::util::deadline_in(kOpsSendLimit));
    if (!sent) {
        if (sent.error() == kivo_core::util::WaitError::closed) return orchestrator_stopped();
        return orchestrator_busy();
    }
    // Once taken, the decision is on its way whatever comes of this wait, which only tells the
    // caller what it did. An orchestrator that ended with the decision still in its channel
    // dropped it unrun: it decided nothing.
    auto decided = rx.recv(stop, kivo_core::util::deadline_in(kOpsAnswerLimit));
    if (!decided && decided.error() == kivo_core::util::WaitError::closed) {
        return orchestrator_stopped();
    }
    if (!decided || *decided) return accepted();
    // Decided meanwhile by another answer, the gate or the session's end.
    if (auto now = gates.state_of(id); now && *now && (*now)->status != "pending") {
        return decided_already(id, **now);
    }
    return accepted();
}

// What a dequeue_input did, as the orchestrator answers it: 202 only for a turn it took back,
// since a turn handed to the agent meanwhile is acted on and one never queued was never there.
http::Response dequeue_answer(kivo_core::util::OneshotReceiver<orch::DequeueOutcome>& answer,
                              uint64_t id, std::stop_token stop) {
    auto outcome = answer.recv(stop, kivo_core::util::deadline_in(kOpsAnswerLimit));
    if (!outcome) {
        if (outcome.error() == kivo_core::util::WaitError::closed) return orchestrator_stopped();
        return orchestrator_busy();
    }
    if (outcome->taken) return accepted();
    std::string note;
    if (outcome->row && outcome->handed) {
        note = fmt::format("dequeue_input: turn {} was already handed to the agent (row {}) — "
                           "nothing taken back",
                           id, *outcome->row);
    } else if (outcome->row) {
        note = fmt::format("dequeue_input: turn {} left the queue already, marked as never "
                           "delivered (row {}) — nothing taken back",
                           id, *outcome->row);
    } else {
        note = fmt::format("dequeue_input: turn {} is not queued for this session — nothing "
                           "taken back",
                           id);
    }
    nlohmann::json body = {{"accepted", false}, {"code", "not_queued"}, {"note", note}};
    if (outcome->row) body["row"] = *outcome->row;
    return http::json_reply(409, body);
}

template <class... Ops>
const std::string* key_of_any(const dto::OpDto& op) {
    const std::string* key = nullptr;
    ((key = key != nullptr           ? key
            : std::get_if<Ops>(&op) ? &std::get_if<Ops>(&op)->key
                                    : nullptr),
     ...);
    return key;
}

// The key of an operation on one session. set_mode is none (a setting that a later session of
// the key, or of the keys under it, takes up), nor is hook_signal (an outside signal, stored
// for any key).
const std::string* session_key_of(const dto::OpDto& op) {
    namespace in = dto::op;
    return key_of_any<in::Input, in::DequeueInput, in::SetPresence, in::StopSession, in::Interrupt,
                      in::SetPermissionMode, in::SetEffort, in::SetModel, in::KillSession,
                      in::DeleteSession, in::KillBgShell>(op);
}

enum class Lookup { found, none, busy, stopped };

// Whether `key` has a session. The latest snapshot answers for the keys it shows; any other is
// asked of the orchestrator, which owns the sessions: the question goes behind every operation
// already on the channel, so a spawn accepted a moment ago is seen. The waits are bounded: a
// busy orchestrator costs a "busy" answer, never the connection.
Lookup find_session(const DaemonControl& control, const std::string& key, std::stop_token stop) {
    {
        const auto snapshot = control.snapshot();
        if (std::ranges::any_of(snapshot->sessions, [&](const auto& s) { return s.key == key; })) {
            return Lookup::found;
        }
    }
    auto [tx, rx] = kivo_core::util::oneshot<bool>();
    auto sent = control.ops().send(
        orch::HasSessionOp{.key = key, .has = orch::OpReply<bool>(std::move(tx))}, stop,
        kivo_core::util::deadline_in(kOpsSendLimit));
    if (!sent) {
        return sent.error() == kivo_core::util::WaitError::closed ? Lookup::stopped : Lookup::busy;
    }
    auto has = rx.recv(stop, kivo_core::util::deadline_in(kOpsAnswerLimit));
    if (!has) {
        // Closed: the orchestrator ended with the question unanswered.
        return has.error() == kivo_core::util::WaitError::closed ? Lookup::stopped : Lookup::busy;
    }
    return *has ? Lookup::found : Lookup::none;
}

// The answer to operation `name` on `key`, which has no session.
http::Response no_such_session(std::string_view name, std::string_view key) {
    log::warn(kTarget, "ops: сессии с таким ключом нет — операция не выполнена",
              {{"key", key}, {"op", name}});
    return refused(404, "no_such_session",
                   fmt::format("{}: there is no session {} — nothing done", name, key));
}

// A session operation for a key without a session would reach the orchestrator and do nothing,
// while its sender read the same 202 as for a live session: a mistyped key would read as
// stopped, killed or told.
std::optional<http::Response> refuse_sessionless(const DaemonControl& control,
                                                 const dto::OpDto& op, std::stop_token stop) {
    const std::string* key = session_key_of(op);
    if (!key) return std::nullopt;
    switch (find_session(control, *key, std::move(stop))) {
        case Lookup::found:
            return std::nullopt;
        case Lookup::stopped:
            return orchestrator_stopped();
        case Lookup::busy:
            return orchestrator_busy();
        case Lookup::none:
            break;
    }
    return no_such_session(op.name(), *key);
}

// What the orchestrator tells the sender of an operation it took on, for the operations whose
// answer depends on it.
struct Answers {
    // An input, a new task or an end of a session: what it decided is kept where a restart finds it.
    std::optional<kivo_core::util::OneshotReceiver<bool>> kept;
    // kill_bg_shell: whether the session had the shell.
    std::optional<kivo_core::util::OneshotReceiver<bool>> found;
    // set_model, set_effort, set_permission_mode: the waiting requests the change denied, or
    // why it changed nothing.
    std::optional<kivo_core::util::OneshotReceiver<orch::SettingOutcome>> setting;
    // dequeue_input: whether the turn was taken back, and which turn it was.
    std::optional<kivo_core::util::OneshotReceiver<orch::DequeueOutcome>> dequeued;
    uint64_t dequeued_id = 0;
};

template <class T>
orch::OpReply<T> reply_into(std::optional<kivo_core::util::OneshotReceiver<T>>& into) {
    auto [tx, rx] = kivo_core::util::oneshot<T>();
    into.emplace(std::move(rx));
    return orch::OpReply<T>(std::move(tx));
}

Answers ask_for_answers(OrchOp& op) {
    Answers answers;
    std::visit(Overloaded{
                   [&](orch::InputOp& o) { o.kept = reply_into(answers.kept); },
                   [&](orch::KillBgShellOp& o) { o.found = reply_into(answers.found); },
                   [&](orch::DequeueInputOp& o) {
                       o.answer = reply_into(answers.dequeued);
                       answers.dequeued_id = o.id;
                   },
                   [&](orch::SetModelOp& o) { o.outcome = reply_into(answers.setting); },
                   [&](orch::SetEffortOp& o) { o.outcome = reply_into(answers.setting); },
                   [&](orch::SetPermissionModeOp& o) { o.outcome = reply_into(answers.setting); },
                   [&](auto& o) {
                       if constexpr (requires { o.settled; }) o.settled = reply_into(answers.kept);
                   },
               },
               op);
    return answers;
}

// The answer to operation `name` on session `key` once the orchestrator has it. Each wait is
// bounded; the operation is on its way whatever comes of it, so one with no answer in time is
// accepted as taken. An orchestrator that ended with it untaken did nothing.
http::Response answer_of(Answers& answers, std::string_view name, std::string_view key,
                         std::string_view shell, std::stop_token stop) {
    auto hear = [&](auto& rx) {
        return rx.recv(stop, kivo_core::util::deadline_in(kOpsAnswerLimit));
    };
    auto ended_untaken = [](const auto& heard) {
        return !heard && heard.error() == kivo_core::util::WaitError::closed;
    };
    if (answers.dequeued) return dequeue_answer(*answers.dequeued, answers.dequeued_id, stop);
    if (answers.kept) {
        // The operator's turn, or what a new task or an end decided for the session's turns, is
        // kept where a restart finds it before they are told it was taken.
        auto kept = hear(*answers.kept);
        if (ended_untaken(kept)) return orchestrator_stopped();
        if (kept && !*kept) return no_such_session(name, key);
    }
    if (answers.found) {
        auto found = hear(*answers.found);
        if (ended_untaken(found)) return orchestrator_stopped();
        if (found && !*found) {
            return refused(404, "no_such_shell",
                           fmt::format("{}: session {} has no background shell {} — nothing "
                                       "done",
                                       name, key, shell));
        }
    }
    if (answers.setting) {
        auto setting = hear(*answers.setting);
        if (ended_untaken(setting)) return orchestrator_stopped();
        if (setting && setting->not_applied) {
            return refused(409, "session_ended",
                           fmt::format("{}: session {} {} — nothing changed; a new task takes its "
                                       "settings from its spawn_session",
                                       name, key, *setting->not_applied));
        }
        const std::vector<std::string>* denied = setting ? &setting->denied : nullptr;
        if (denied && !denied->empty()) {
            // The agent waited on them; the operator may have meant to answer them first.
            return http::json_reply(
                202, {{"accepted", true},
                      {"denied_requests", *denied},
                      {"note", fmt::format("{}: the agent was restarted with the new setting, "
                                           "which denied the permission request{} {} it waited "
                                           "on (decided_by \"respawn\")",
                                           name, denied->size() == 1 ? "" : "s",
                                           fmt::join(*denied, ", "))}});
        }
    }
    return accepted();
}

}  // namespace

OrchOp to_orchestrator_op(dto::OpDto op) {
    namespace in = dto::op;
    return std::visit(
        Overloaded{
            [](in::SpawnSession& o) -> OrchOp { return to_spawn(std::move(o)); },
            [](in::Input& o) -> OrchOp {
                std::vector<kivo_core::transport::SessionImage> images;
                images.reserve(o.images.size());
                for (auto& image : o.images) {
                    images.push_back(
                        {.media_type = std::move(image.media_type), .data = std::move(image.data)});
                }
                return orch::InputOp{.key = std::move(o.key),
                                     .text = std::move(o.text),
                                     .images = std::move(images)};
            },
            [](in::DequeueInput& o) -> OrchOp {
                return orch::DequeueInputOp{.key = std::move(o.key), .id = o.id};
            },
            [](in::ResolveGate& o) -> OrchOp {
                return orch::ResolveGateOp{.tool_use_id = std::move(o.tool_use_id),
                                           .decision = to_gate_decision(std::move(o.decision))};
            },
            [](in::SetMode& o) -> OrchOp {
                return orch::SetModeOp{.key = std::move(o.key), .mode = o.mode};
            },
            [](in::SetPresence& o) -> OrchOp { return orch::SetPresenceOp{std::move(o.key)}; },
            [](in::StopSession& o) -> OrchOp { return orch::StopSessionOp{std::move(o.key)}; },
            [](in::Interrupt& o) -> OrchOp { return orch::InterruptOp{std::move(o.key)}; },
            [](in::SetPermissionMode& o) -> OrchOp {
                return orch::SetPermissionModeOp{.key = std::move(o.key),
                                                 .mode = std::move(o.mode)};
            },
            [](in::SetEffort& o) -> OrchOp {
                return orch::SetEffortOp{.key = std::move(o.key), .level = std::move(o.level)};
            },
            [](in::SetModel& o) -> OrchOp {
                return orch::SetModelOp{.key = std::move(o.key), .model = std::move(o.model)};
            },
            [](in::KillSession& o) -> OrchOp {
                return orch::KillSessionOp{.key = std::move(o.key), .gen = std::nullopt};
            },
            [](in::DeleteSession& o) -> OrchOp { return orch::DeleteSessionOp{std::move(o.key)}; },
            [](in::KillBgShell& o) -> OrchOp {
                return orch::KillBgShellOp{.key = std::move(o.key),
                                           .tool_use_id = std::move(o.tool_use_id)};
            },
            [](in::HookSignal& o) -> OrchOp {
                return orch::HookSignalOp{
                    .key = std::move(o.key), .gen = o.gen, .env = std::move(o.env)};
            },
            [](in::Shutdown&) -> OrchOp { return orch::ShutdownOp{}; },
        },
        static_cast<dto::OpDto::variant&>(op));
}

http::Response post_ops(const DaemonControl& control, dto::OpDto op, std::stop_token stop) {
    if (!allowed_while_disarmed(op) && !control.is_armed()) {
        return http::json_reply(409, {{"accepted", false},
                                      {"code", "daemon_disarmed"},
                                      {"error",
                                       "daemon disarmed — observation only; re-arm with "
                                       "POST /arm"},
                                      {"rejected_op", op.name()}});
    }

    if (auto refused = refuse_invalid(op)) return std::move(*refused);
    if (auto answered = input_to_sleeper(control, op, stop)) return std::move(*answered);
    if (auto refused = interrupt_of_sleeper(control, op)) return std::move(*refused);
    if (auto answered = answer_hibernated(control, op, stop)) return std::move(*answered);
    if (auto* resolve = std::get_if<dto::op::ResolveGate>(&op)) {
        return decide_gate(control, std::move(*resolve), std::move(stop));
    }
    if (auto refused = refuse_sessionless(control, op, stop)) return std::move(*refused);

    // The work item is written before the send so that a daemon dying right after it still
    // relaunches the session at its next start. The store lock is released again before the
    // send, which may wait for room.
    std::optional<std::string> work_key;
    if (const auto* spawn = std::get_if<dto::op::SpawnSession>(&op)) {
        const store::WorkItem item{.key = spawn->key,
                                   .repo = spawn->repo,
                                   .issue = spawn->issue,
                                   .dir = spawn->dir,
                                   .prompt = spawn->prompt,
                                   .spec_json = dto::SpecAxes::of(*spawn).serialize()};
        if (auto written = control.tables().upsert_open_work(item); written) {
            work_key = spawn->key;
        } else {
            // The session still runs, but untracked: it is neither listed nor resumed.
            log::warn(kTarget, "ops: запись daemon_work провалилась — сессия не будет возобновлена",
                      {{"key", spawn->key}, {"e", written.error().text()}});
        }
    }

    // A connection waiting here holds one of the server's slots: the wait is bounded, so that a
    // slow orchestrator costs the operator a "busy" answer, never the control API.
    const std::string name(op.name());
    const std::string* op_key = session_key_of(op);
    const std::string key = op_key ? *op_key : std::string();

    // The end the operator asks for closes the work item before the send, as a spawn opens it:
    // a daemon dying right after must not relaunch at its next start what the operator was
    // told is being ended.
    bool closed_work = false;
    if (std::holds_alternative<dto::op::KillSession>(op) ||
        std::holds_alternative<dto::op::DeleteSession>(op)) {
        if (auto closed = control.tables().close_open_work_item(key); closed) {
            closed_work = *closed;
        } else {
            log::warn(kTarget, "ops: daemon_work не закрыта до kill — рестарт может возобновить сессию",
                      {{"key", key}, {"e", closed.error().text()}});
        }
    }
    const auto* kill_shell = std::get_if<dto::op::KillBgShell>(&op);
    const std::string shell = kill_shell ? kill_shell->tool_use_id : std::string();
    OrchOp orchestrator_op = to_orchestrator_op(std::move(op));
    Answers answers = ask_for_answers(orchestrator_op);
    auto sent = control.ops().send(std::move(orchestrator_op), stop,
                                   kivo_core::util::deadline_in(kOpsSendLimit));
    if (sent) return answer_of(answers, name, key, shell, stop);

    // Refused: the session goes on, and its work item with it.
    if (closed_work) {
        if (auto reopened = control.tables().set_work_status(key, "open"); !reopened) {
            log::warn(kTarget, "ops: daemon_work не открыта снова после отказа",
                      {{"key", key}, {"e", reopened.error().text()}});
        }
    }
    // Refused: the row must not make the next start launch what the operator was told was
    // not launched.
    if (work_key) {
        if (auto marked = control.tables().set_work_status(*work_key, "failed"); !marked) {
            log::warn(kTarget, "ops: отказанный spawn не помечен failed в daemon_work",
                      {{"key", *work_key}, {"e", marked.error().text()}});
        }
    }
    if (sent.error() == kivo_core::util::WaitError::closed) return orchestrator_stopped();
    log::warn(kTarget, "ops: канал оркестратора занят — операция не принята",
              {{"e", kivo_core::util::to_string(sent.error())}});
    return orchestrator_busy();
}

http::Response post_arm(const DaemonControl& control) {
    if (!control.tables().set_armed(true)) {
        return http::json_reply(500, {{"error", "failed to persist arm"}, {"ok", false}});
    }
    // Reports asked for or recovered while disarmed waited for this.
    final_report::resume_waiting_reports(control, kReportCutOffBeforeArm);
    return http::json_reply(200, {{"armed", true}, {"ok", true}});
}

http::Response post_killswitch(const DaemonControl& control, std::stop_token stop) {
    store::DaemonTables& tables = control.tables();
    // From here on every armed check refuses, whatever the rest of this does.
    tables.disarm_in_memory();
    if (!tables.set_armed(false)) {
        return http::json_reply(500, {{"error", "failed to persist disarm"}, {"ok", false}});
    }

    const auto current = control.goal_slot().current_run();
    notify(kNotifyKillswitch, kReasonKillswitch, current ? &*current : nullptr);

    // Open rows left behind would be relaunched by the next armed start: one more try before
    // giving up on them.
    auto closed = tables.close_open_work();
    if (!closed) closed = tables.close_open_work();
    if (!closed) {
        log::error(kTarget,
                   "killswitch: закрытие daemon_work провалилось — риск воскрешения work на "
                   "re-arm",
                   {{"e", closed.error().text()}});
    }

    // The keys are copied from the immutable snapshot; no guard is held while sending.
    std::vector<std::string> keys;
    {
        const auto snapshot = control.snapshot();
        keys.reserve(snapshot->sessions.size());
        for (const auto& session : snapshot->sessions) keys.push_back(session.key);
    }
    auto ops = control.ops();
    const auto deadline = kivo_core::util::deadline_in(kKillSwitchSendLimit);
    bool all_sent = true;
    for (auto& key : keys) {
        // A send to an orchestrator that has already ended fails; nothing is left to kill then.
        if (!ops.send(orch::KillSessionOp{.key = std::move(key), .gen = std::nullopt}, stop,
                      deadline)) {
            all_sent = false;
        }
    }

    (void)control.goal_slot().take_pending_on_killswitch();
    if (!ops.send(orch::ShutdownOp{}, stop, deadline)) all_sent = false;
    if (!all_sent) {
        log::warn(kTarget, "killswitch: канал оркестратора занят — оркестратор остановлен напрямую");
        control.abort_orchestrator();
    }
    control.request_shutdown();
    return http::json_reply(200, {{"armed", false}, {"ok", true}});
}

}  // namespace kivo_daemon::routes
