#include "core/orchestrator/hibernation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kOperatorWait = "operator-wait";
constexpr std::string_view kTarget = "kivo_core::orchestrator::hibernation";

std::string issue_of(const Orchestrator& o, std::string_view key) {
    auto it = o.sessions.find(key);
    return it != o.sessions.end() ? it->second.issue : std::string();
}

// The process is gone for good: its gate tasks can answer nobody, and its generation must not
// be able to touch the record any more (its exit is still on its way, so what its journal
// budget dropped is marked here).
void put_to_sleep(Orchestrator& o, const HibernateBlockedOp& op,
                  const store::PendingRequest& request, const std::string& run) {
    std::vector<gate::GateJob> aborted;
    if (auto node = o.gate_tasks.extract(op.key)) aborted = std::move(node.mapped());
    for (auto& task : aborted) task.abort();
    (void)o.gate_registry->deny_deleted(op.request_id, gate::closing::hibernated);

    const uint64_t gen = o.next_gen();
    if (auto it = o.sessions.find(op.key); it != o.sessions.end()) {
        SessionRecord& r = it->second;
        tell_process_ended(o, op.key, r, kHibernatedNote);
        o.store_budget_marker(r);
        r.process_gen = gen;
        r.gen = gen;
        r.state = SessionState::hibernated;
        r.started_at.reset();
        r.needs_human = true;
        r.turn_in_flight = false;
        r.starting_since.reset();
        r.watchdog = kHibernatedNote;
    }
    o.record_action(run, op.key, request.issue, "human-blocker-hibernated", kOperatorWait,
                    "контекст сохранён; worker slot освобождён после 30 минут ожидания");
    (void)spawn::admit_queued_spawns(o);
    o.build_and_publish_snapshot();
}

// The process may still be running: a checkpoint of it must not survive, or a resume would
// run a second agent on the same conversation.
void cancel_checkpoint(Orchestrator& o, const HibernateBlockedOp& op, const std::string& run) {
    (void)o.run_store.delete_hibernated_session(run, op.key);
    if (auto it = o.sessions.find(op.key); it != o.sessions.end()) {
        it->second.needs_human = true;
        it->second.watchdog = "kill не подтверждён — сессия не уснула, resume отменён";
    }
    o.record_action(run, op.key, issue_of(o, op.key), "human-blocker-kill-unconfirmed",
                    kOperatorWait,
                    "kill не подтверждён; checkpoint отменён, двойной процесс запрещён");
    o.build_and_publish_snapshot();
}

std::string check_then_continue(std::string_view verification) {
    return fmt::format(
        "Сначала проверь результат внешнего действия: {}. Если проверка не прошла, подними "
        "human-blocker заново с точным обновлённым объяснением. Если прошла — продолжи "
        "текущую задачу с прежнего места.",
        verification);
}

// The checkpoint row of the key, as stored; none when there is none or it cannot be read.
std::optional<store::HibernatedSession> checkpoint_of(const Orchestrator& o,
                                                      const std::string& run_id,
                                                      const std::string& key) {
    // Rows are decoded one by one, so an unreadable row of another session (the start-up
    // restore leaves such rows in place) does not hide this one.
    auto rows = o.run_store.load_hibernated_session_rows();
    if (!rows) return std::nullopt;
    auto found = std::ranges::find_if(*rows, [&](const store::HibernatedRowResult& r) {
        return r.run_id == run_id && r.key == key;
    });
    if (found == rows->end() || !found->session) return std::nullopt;
    return std::move(*found->session);
}

}  // namespace

std::string resume_prompt(std::string_view verification) {
    return fmt::format("Оператор нажал «Продолжить». {}", check_then_continue(verification));
}

std::string answered_resume_prompt(std::string_view verification, std::string_view answer) {
    return fmt::format("Оператор ответил на твой вопрос: {}. {}", answer,
                       check_then_continue(verification));
}

void hibernate_blocked(Orchestrator& o, const HibernateBlockedOp& op) {
    auto asked = std::ranges::find_if(o.pending, [&](const store::PendingRequest& p) {
        return p.session_key == op.key && p.request_id == op.request_id;
    });
    if (asked == o.pending.end()) return;
    const store::PendingRequest request = *asked;

    auto session = o.sessions.find(op.key);
    if (session == o.sessions.end() || session->second.state != SessionState::waiting_gate) return;
    // A question an earlier process of the key left behind must not put this one to sleep.
    if (!session->second.own_requests.contains(op.request_id)) return;
    // Only a human-blocker question says what to check after the pause; an ordinary gate
    // has nothing to resume with.
    if (request.issue.empty() || request.verification.empty()) return;
    auto stored = o.transport->spec_of(op.key);
    if (!stored || !stored->session_id || stored->session_id->empty()) return;

    store::SessionSpec checkpoint = std::move(stored->spec);
    checkpoint.resume_session_id = std::move(*stored->session_id);
    checkpoint.prompt = resume_prompt(request.verification);

    const std::pair<std::string, std::string> pair{op.key, op.request_id};
    if (!o.hibernating_requests.insert(pair).second) return;

    const std::string run = o.run_id_for(op.key);
    const store::HibernatedSession row{
        .run_id = run,
        .key = op.key,
        .repo = session->second.repo,
        .issue = request.issue,
        .action = request.prompt,
        .verification = request.verification,
        .spec = std::move(checkpoint),
        .task = session->second.task,
        .state = "hibernated",
        .blocked_at = request.requested_at,
    };
    if (!o.run_store.hibernate_session(row)) {
        // Nothing changed yet, so a later pass may ask again.
        o.hibernating_requests.erase(pair);
        return;
    }

    // The pair stays in the set either way: this request is not hibernated twice, and an
    // unconfirmed kill is not retried behind the operator's back.
    warn_daemon_kill(kTarget, op.key,
                     fmt::format("вопрос к человеку ждёт ответа {} с — контекст сохранён, "
                                 "worker slot освобождается",
                                 o.config.human_wait_limit.count()));
    if (kill_confirmed(o, op.key)) {
        put_to_sleep(o, op, request, run);
    } else {
        cancel_checkpoint(o, op, run);
    }
}

void resume_human_blocked(Orchestrator& o, const std::string& run_id, const std::string& key,
                          const std::optional<std::string>& answer) {
    auto session = o.sessions.find(key);
    if (session == o.sessions.end() || session->second.state != SessionState::hibernated) return;

    auto found = checkpoint_of(o, run_id, key);
    if (!found) return;
    store::HibernatedSession row = std::move(*found);
    if (answer && !answer->empty()) {
        row.spec.prompt = answered_resume_prompt(row.verification, *answer);
    }

    // The continue route normally claims the row before it asks; a row it did not claim is
    // claimed here, and one that someone else claimed first is theirs.
    if (row.state == "hibernated") {
        auto claimed = o.run_store.claim_hibernated_session(run_id, key);
        if (!claimed || !*claimed) return;
    }

    for (const store::PendingRequest& p : o.pending) {
        if (p.session_key == key) (void)o.run_store.delete_pending_question(run_id, p.request_id);
    }
    std::erase_if(o.pending, [&](const store::PendingRequest& p) { return p.session_key == key; });

    claim_session(o, key, run_id);
    // Written before the start, so that a start that fails at once is told after it.
    o.record_action(run_id, key, row.issue, "human-blocker-resumed", kOperatorWait,
                    "resume той же session lineage после hibernation");
    // The row stays 'resuming' until the new process reports its init.
    // The conversation goes on from the question it asked: the turn it asked it in is answered
    // by the new process, and the turns that waited meanwhile follow.
    spawn::prepare_session_spawn(
        o, SpawnRequest{.spec = std::move(row.spec),
                        .repo = row.repo,
                        .issue = row.issue,
                        .resume_attempt = ResumeAttempt{.cause = NextStartCause::wake,
                                                        .cut = TurnCut::request},
                        .continues_cut_turn = true});
    o.build_and_publish_snapshot();
}

namespace {

// The key's checkpoint as a resume claimed it; none when it has none in 'resuming'.
std::optional<store::HibernatedSession> claimed_checkpoint(const Orchestrator& o,
                                                           const std::string& key) {
    auto row = checkpoint_of(o, o.run_id_for(key), key);
    if (!row || row->state != "resuming") return std::nullopt;
    return row;
}

}  // namespace

bool give_back_checkpoint(Orchestrator& o, const std::string& key, std::string_view why) {
    auto row = claimed_checkpoint(o, key);
    if (!row) return false;
    restore_hibernated(
        o, std::move(*row),
        {.note = fmt::format("resume не поднялся: {} — контекст сохранён, ответьте ещё раз "
                             "или удалите сессию",
                             why),
         .decision = "human-blocker-resume-failed",
         .why = fmt::format("resume из checkpoint упал до init: {} — сессия снова ждёт ответа",
                            why)});
    return true;
}

void drop_claimed_checkpoint(Orchestrator& o, const std::string& key) {
    if (!claimed_checkpoint(o, key)) return;
    (void)o.run_store.delete_hibernated_session(o.run_id_for(key), key);
}

void keep_for_resume(Orchestrator& o, const std::string& key,
                     std::optional<std::string> store::SessionSpec::*field, std::string value) {
    const std::string run = o.run_id_for(key);
    auto row = checkpoint_of(o, run, key);
    if (!row) return;
    // The row keeps its state: a resume already claimed still takes the new value with it.
    row->spec.*field = std::move(value);
    (void)o.run_store.hibernate_session(*row);
}

}  // namespace kivo_core::orchestrator
