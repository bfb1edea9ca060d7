#include "core/orchestrator/restart_cut_off.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/orchestrator/input.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/util/json_value.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";
// Rows are read a page at a time, newest first: a session's last turn shows in its last rows.
constexpr int64_t kPageRows = 32;
// Past this many rows with nothing that decides, the history says nothing usable.
constexpr int64_t kMostRows = 1024;

// The seq a mark of a turn never answered refers to.
std::optional<int64_t> marked_seq(const nlohmann::json& event) {
    const auto seq = event.find("for_seq");
    if (seq == event.end() || !seq->is_number_integer()) return std::nullopt;
    return seq->get<int64_t>();
}

// The conversation a start (init) row names; empty for any other row.
std::string started_conversation(const store::StreamEventRow& row) {
    const nlohmann::json event = nlohmann::json::parse(row.event, nullptr, false);
    const std::string* kind = util::json::string_member(event, "kind");
    if (kind == nullptr || *kind != "init") return {};
    const std::string* id = util::json::string_member(event, "session_id");
    return id ? *id : std::string();
}

// Reads the rows of `key` from the newest back, a page at a time and at most kMostRows, as long
// as `row` asks for more; false when they could not be read.
template <class Row>
bool read_back(const Orchestrator& o, const std::string& key, Row&& row) {
    int64_t before = std::numeric_limits<int64_t>::max();
    for (int64_t read = 0; read < kMostRows; read += kPageRows) {
        auto rows = o.run_store.session_events_before(o.run_id_for(key), key, before, kPageRows);
        if (!rows) return false;
        for (const store::StreamEventRow& r : *rows) {
            if (!row(r)) return true;
            before = r.seq;
        }
        if (rows->size() < static_cast<size_t>(kPageRows)) return true;
    }
    return true;
}

// The seq of the first start of `conversation` since a start of another one; none when no start
// of it is stored (all rows are then read as its own).
std::optional<int64_t> first_start_of(const Orchestrator& o, const std::string& key,
                                      const std::string& conversation) {
    std::optional<int64_t> first;
    read_back(o, key, [&](const store::StreamEventRow& row) {
        const std::string started = started_conversation(row);
        if (started.empty()) return true;
        if (started != conversation) return !first.has_value();
        first = row.seq;
        return true;
    });
    return first;
}

}  // namespace

bool CutReader::older(const store::StreamEventRow& row) {
    const nlohmann::json event = nlohmann::json::parse(row.event, nullptr, false);
    const std::string* kind = util::json::string_member(event, "kind");
    if (kind == nullptr) return false;
    if (*kind == "input-undelivered" || *kind == "user-undelivered") {
        if (auto seq = marked_seq(event)) not_handed_.insert(*seq);
        return false;
    }
    if (*kind == "init") {
        started_ = true;
        return false;
    }
    if (open_ == Open::unknown) {
        if (*kind == "result") {
            open_ = Open::closed;
            return true;
        }
        if (*kind == "exit") {
            const auto mid_turn = event.find("mid_turn");
            const bool cut = mid_turn != event.end() && mid_turn->is_boolean() && mid_turn->get<bool>();
            open_ = cut ? Open::open : Open::closed;
            return !cut;
        }
        const bool of_a_turn = *kind == "assistant" || *kind == "control-request" ||
                               *kind == "compact-boundary" ||
                               (*kind == "user" && !not_handed_.contains(row.seq));
        if (!of_a_turn) return false;
        open_ = Open::open;
    }
    // The open turn: what began it.
    if (*kind == "result") {
        answered_before_ = true;
        return true;
    }
    if (*kind == "user" && !not_handed_.contains(row.seq)) {
        const std::string text = user_message_text(event);
        turn_ = QueuedInput{.text = text, .stored_seq = row.seq};
        return true;
    }
    return false;
}

StoredCut CutReader::result() const {
    if (open_ == Open::closed) return {};
    // A history of starts alone is that of an agent in its first turn (it started with its
    // prompt); one with nothing at all has no turn.
    if (open_ == Open::unknown) return {.cut = started_ ? TurnCut::first_turn : TurnCut::none};
    if (turn_) return {.cut = TurnCut::later_turn, .operator_turn = turn_};
    return {.cut = answered_before_ ? TurnCut::later_turn : TurnCut::first_turn};
}

StoredCut stored_cut(const Orchestrator& o, const std::string& key,
                     const std::optional<std::string>& conversation) {
    const std::optional<int64_t> since =
        conversation ? first_start_of(o, key, *conversation) : std::nullopt;
    CutReader reader;
    bool decided = false;
    int64_t rows_read = 0;
    const bool read = read_back(o, key, [&](const store::StreamEventRow& row) {
        if (since && row.seq < *since) {
            decided = true;
            return false;
        }
        ++rows_read;
        decided = reader.older(row);
        return !decided;
    });
    // Rows left unread past the bound decide nothing.
    if (!read || (!decided && rows_read >= kMostRows)) return {};
    return reader.result();
}

SpawnRequest spawn_request(Orchestrator& o, SpawnOp op) {
    const std::string key = op.spec.key;
    const bool request_denied = o.requests_cut_off.erase(key) > 0;
    SpawnRequest request{.spec = std::move(op.spec),
                         .repo = op.repo.value_or(""),
                         .issue = op.issue.value_or(""),
                         .start_commit = std::move(op.start_commit),
                         .task = std::move(op.task)};
    if (!op.after_restart || !request.spec.resume_session_id || !request.spec.prompt.empty()) {
        return request;
    }
    StoredCut cut = stored_cut(o, key, request.spec.resume_session_id);
    // No operator's turn had come: the turn cut (a request asked in it too) was the task's.
    const bool task_cut = cut.in_task();
    if (request_denied) cut.cut = TurnCut::request;
    const NextStartPlan plan = plan_next_start({.cause = NextStartCause::boot_resume,
                                                .conversation_named = true,
                                                .has_task = false,
                                                .cut = cut.cut});
    request.resume_attempt = ResumeAttempt{.cause = NextStartCause::boot_resume, .cut = cut.cut};
    if (cut.operator_turn) {
        cut.operator_turn->id = ++o.input_seq;
        request.cut_turn = std::move(cut.operator_turn);
        request.continues_cut_turn = true;
    }
    const std::optional<std::string_view> quoted =
        request.cut_turn && plan.first == FirstTurn::cut_notice
            ? std::optional<std::string_view>(request.cut_turn->text)
            : std::nullopt;
    if (auto text = first_turn_text(plan.first, NextStartCause::boot_resume,
                                    {.task = {}, .cut_turn = quoted})) {
        request.spec.prompt = std::move(*text);
        // Said once: no task for a respawn to send again.
        request.prompt_rekicks = false;
        if (task_cut) {
            request.task_cut = true;
            request.continues_cut_turn = true;
        }
        log::info(kTarget, "resume после рестарта: агенту сказано, что рестарт оборвал",
                  {{"key", key}, {"cut_off", cut.cut == TurnCut::request ? "request" : "turn"}});
    }
    return request;
}

void resume_not_taken(Orchestrator& o, const std::string& key, SessionRecord& r,
                      const ResumeAttempt& attempt, const std::string& how) {
    const bool boot = attempt.cause == NextStartCause::boot_resume;
    const bool waiting = !r.input_queue.empty() || r.handed_turn.has_value();
    const NextStartPlan plan = plan_next_start({.cause = NextStartCause::resume_lost,
                                                .conversation_named = false,
                                                .has_task = !r.task.empty(),
                                                .cut = attempt.cut,
                                                .turns_waiting = waiting});
    log::warn(kTarget,
              boot ? "resume после рестарта не поднялся — агент завершился до старта"
                   : "resume после перезапуска агента не поднялся — агент завершился до старта",
              {{"key", key}, {"note", how}});
    auto stored = o.transport->spec_of(key);
    if (plan.first == FirstTurn::no_start || r.task.empty() || !stored) {
        const std::string_view why =
            plan.first != FirstTurn::no_start
                ? "у сессии нет своей задачи, чтобы начать её заново — запустите сессию снова"
                : "сессия ждала ввода, и задача не запущена заново, чтобы не выполнить её "
                  "дважды — запустите сессию снова, если работа не закончена";
        r.needs_human = true;
        r.watchdog = fmt::format("{} · разговор не возобновлён{}: {}", r.watchdog,
                                 boot ? " после перезапуска демона" : "", why);
        o.record_action(o.run_id, key, r.issue, "restart-resume-failed", "restart",
                        fmt::format("resume {} не поднялся ({}) — сессия оставлена failed: {}",
                                    boot ? "после рестарта" : "после перезапуска агента", how,
                                    why));
        settle_turns(o, key, r, TurnEvent::process_ended);
        return;
    }
    const std::optional<std::string_view> cut_turn =
        r.handed_turn ? std::optional<std::string_view>(r.handed_turn->turn.text) : std::nullopt;
    store::SessionSpec spec = std::move(stored->spec);
    spec.resume_session_id.reset();
    // A setting the operator asked for that had not taken effect yet (it waited for a turn's
    // end) is in effect from the fresh start: a new conversation has nothing to resume it after.
    if (r.requested_effort != r.effort) spec.effort = r.requested_effort;
    if (r.requested_model != r.model) spec.model = r.requested_model;
    if (r.requested_permission_mode != r.permission_mode) spec.permission_mode = r.requested_permission_mode;
    spec.prompt = first_turn_text(FirstTurn::fresh_task, NextStartCause::resume_lost,
                                  {.task = r.task,
                                   .cut_turn = cut_turn,
                                   .after_daemon_restart = boot})
                      .value_or(r.task);
    o.record_action(o.run_id, key, r.issue, "restart-resume-fresh", "restart",
                    fmt::format("resume {} не поднялся ({}) — задача начата заново",
                                boot ? "после рестарта" : "после перезапуска агента", how));
    const std::string note = fmt::format("{} · разговор не возобновлён{} — задача начата заново",
                                         how, boot ? " после перезапуска демона" : "");
    // The first line is told once: a respawn of the fresh conversation does not send it again.
    // Copies: the start replaces the record `r` is.
    spawn::prepare_session_spawn(o, SpawnRequest{.spec = std::move(spec),
                                                 .repo = r.repo,
                                                 .issue = r.issue,
                                                 .start_commit = r.start_commit,
                                                 .prompt_rekicks = false,
                                                 .task = r.task,
                                                 .continues_cut_turn = true});
    if (SessionRecord* fresh = o.find_session(key); fresh && fresh->state != SessionState::failed) {
        fresh->watchdog = note;
    }
}

}  // namespace kivo_core::orchestrator
