#include "core/orchestrator/orchestrator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/orchestrator/delivery.h"
#include "core/orchestrator/hibernation.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/ops.h"
#include "core/orchestrator/restart_cut_off.h"
#include "core/orchestrator/stall.h"
#include "core/orchestrator/watchdog.h"
#include "core/platform/thread_slice.h"
#include "core/util/interval.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/memory.h"
#include "core/util/select.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";
// A stored row this large leaves the allocator holding memory worth handing back.
constexpr std::size_t kLargeRowBytes = std::size_t{1} << 20;

}  // namespace

void restore_hibernated(Orchestrator& o, store::HibernatedSession row, const SleepNote& why) {
    row.state = "hibernated";
    (void)o.run_store.hibernate_session(row);  // returns a row a resume had claimed

    const uint64_t gen = o.next_gen();
    claim_session(o, row.key, row.run_id);

    const std::string question_id = fmt::format("hibernated:{}", row.key);
    store::PendingRequest request{
        .request_id = question_id,
        .session_key = row.key,
        .issue = row.issue,
        .prompt = row.action,
        .verification = row.verification,
        .seq = static_cast<int64_t>(gen),
        .requested_at = row.blocked_at,
    };
    (void)o.run_store.upsert_pending_question(row.run_id, request);
    std::erase_if(o.pending,
                  [&](const store::PendingRequest& p) { return p.request_id == question_id; });
    o.pending.push_back(std::move(request));

    o.record_action(row.run_id, row.key, row.issue, why.decision, "operator-wait", why.why);

    SessionRecord r = SessionRecord::fresh(row.key, gen);
    r.repo = row.repo;
    r.issue = row.issue;
    r.state = SessionState::hibernated;
    r.needs_human = true;
    r.watchdog = why.note;
    r.session_id = row.spec.resume_session_id;
    r.requested_effort = row.spec.effort;
    r.requested_model = row.spec.model;
    r.requested_permission_mode = row.spec.permission_mode;
    r.effort = row.spec.effort;
    r.model = row.spec.model;
    r.permission_mode = row.spec.permission_mode;
    r.rekick_prompt = row.spec.prompt;
    r.watchdog_stopping = true;
    r.resume_born = true;
    r.own_requests.insert(question_id);
    // A resume given back to its question keeps what waited for it: the operator's turns, and
    // the turn the agent asked its question in, which the next wake goes on with.
    if (SessionRecord* before = o.find_session(row.key)) {
        r.input_queue = std::move(before->input_queue);
        r.handed_turn = std::move(before->handed_turn);
        r.task = std::move(before->task);
        r.task_gen = before->task_gen;
        r.identity = before->identity;
        refresh_queued_preview(r);
    } else {
        // Restored at a start: the task comes from the checkpoint, and the turn the question was
        // asked in from the stored rows, so that a wake goes on with it and an end tells it, as
        // before the restart.
        r.task = std::move(row.task);
        StoredCut cut = stored_cut(o, row.key, row.spec.resume_session_id);
        if (cut.operator_turn) {
            cut.operator_turn->id = ++o.input_seq;
            r.handed_turn = HandedTurn{.turn = std::move(*cut.operator_turn), .gen = gen};
        } else if (cut.in_task() && !r.task.empty()) {
            r.task_gen = gen;
        }
    }
    o.sessions.insert_or_assign(row.key, std::move(r));
}

Orchestrator::Orchestrator(OrchestratorInit init)
    : clock(init.clock),
      repeated_warnings(std::make_unique<log::RepeatedWarnings>(*init.clock)),
      credit(std::move(init.credit)),
      config(init.config),
      context_soft_cap(init.context_soft_cap),
      stream_budget(init.stream_budget),
      run_id(std::move(init.run_id)),
      transport(std::move(init.transport)),
      gate_registry(std::move(init.gate_registry)),
      run_store(std::move(init.run_store)),
      session_events(std::move(init.session_events)),
      gate_events(std::move(init.gate_events)),
      ops(std::move(init.ops)),
      internal_ops(std::move(init.internal_ops)),
      session_events_sender(std::move(init.session_events_sender)),
      internal_ops_sender(std::move(init.internal_ops_sender)),
      ops_sender(std::move(init.ops_sender)),
      snapshot_sender(std::move(init.snapshot_sender)),
      announcements(std::move(init.announcements)),
      action_feed(std::move(init.action_feed)),
      work_ends(std::move(init.work_ends)),
      services(std::move(init.services)),
      last_retention_at(init.clock->mono_now()),
      last_vacuum_at(last_retention_at) {}

bool goal_owned(const Orchestrator& o, std::string_view key) {
    return o.session_run_ids.contains(key);
}

void claim_session(Orchestrator& o, std::string_view key, const std::string& run_id) {
    if (run_id == o.run_id) return;
    o.session_run_ids.insert_or_assign(std::string(key), run_id);
}

SessionRecord* Orchestrator::find_session(std::string_view key) {
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : &it->second;
}

void Orchestrator::warn_repeated(std::string_view target, std::string_view message,
                                 std::string_view key, std::initializer_list<log::Field> fields) {
    repeated_warnings->warn(target, message, {"key", key}, fields);
}

const std::string& Orchestrator::run_id_for(std::string_view key) const {
    auto it = session_run_ids.find(key);
    return it != session_run_ids.end() ? it->second : run_id;
}

void Orchestrator::record_action(std::string_view run, std::string_view repo,
                                 std::string_view issue, std::string_view decision,
                                 std::string_view auto_, std::string_view why) {
    store::ActionRow row{
        .at = util::now_epoch_secs_text(*clock),
        .repo = std::string(repo),
        .issue = std::string(issue),
        .request_id = "",
        .decision = std::string(decision),
        .why = std::string(why),
        .auto_ = std::string(auto_),
    };
    (void)run_store.insert_action(run, row);
    (void)action_feed.offer(std::move(row));
}

bool Orchestrator::has_pending(std::string_view key) const {
    return std::ranges::any_of(pending,
                               [&](const store::PendingRequest& p) { return p.session_key == key; });
}

std::optional<int64_t> Orchestrator::store_stream_event(std::string_view key, const nlohmann::json& event,
                                                       const std::optional<std::string>& run) {
    std::string text = util::json::dump_compact(event);
    if (text.size() >= kLargeRowBytes) large_row_since_tick = true;
    return store_text_and_announce(run_store, announcements, run ? *run : run_id_for(key), key,
                                   std::move(text));
}

std::optional<int64_t> Orchestrator::hold_queued_turn(std::string_view key, const QueuedInput& q) {
    auto row = run_store.hold_queued_turn(run_id_for(key), key, q.id, q.images.size(), q.text,
                                          q.stored_seq.value_or(0));
    if (!row) return std::nullopt;
    return *row;
}

void Orchestrator::note_turn_row(uint64_t id, int64_t seq, bool handed) {
    // Enough for any dequeue the operator could still mean; ids only grow.
    constexpr size_t kRemembered = 4096;
    turn_rows.insert_or_assign(id, TurnRow{.seq = seq, .handed = handed});
    while (turn_rows.size() > kRemembered) turn_rows.erase(turn_rows.begin());
}

std::optional<int64_t> Orchestrator::store_turn_event(std::string_view key, const nlohmann::json& event,
                                                     std::optional<int64_t> held,
                                                     const std::optional<std::string>& run) {
    if (!held) return store_stream_event(key, event, run);
    std::string text = util::json::dump_compact(event);
    if (text.size() >= kLargeRowBytes) large_row_since_tick = true;
    auto seq = run_store.insert_stream_event_for_held_turn(run ? *run : run_id_for(key), key, text,
                                                           *held);
    if (!seq) return std::nullopt;
    if (announcements) announcements({.key = std::string(key), .event = std::move(text), .seq = *seq});
    return *seq;
}

std::optional<int64_t> Orchestrator::store_agent_output(std::string_view key, const nlohmann::json& event) {
    std::optional<std::string> text = budget_row(key, event, util::json::dump_compact(event));
    if (!text) return std::nullopt;
    return store_text_and_announce(run_store, announcements, run_id_for(key), key, std::move(*text));
}

std::optional<std::string> Orchestrator::budget_row(std::string_view key, const nlohmann::json& event,
                                                    std::string text) {
    if (text.size() >= kLargeRowBytes) large_row_since_tick = true;
    SessionRecord* r = find_session(key);
    if (!r) return text;
    StreamBudgetUse& use = r->stream_budget_use;
    const bool was_exceeded = use.exceeded;
    const uint64_t dropped_before = use.dropped_rows;
    std::optional<std::string> row = budgeted_row(event, std::move(text), use, stream_budget);
    if (!was_exceeded && use.exceeded) {
        r->watchdog = stream_budget_note(*stream_budget, use.dropped_rows);
        log::warn(kTarget, "сессия превысила бюджет журнала — строки не сохраняются",
                  {{"key", key}, {"bytes", use.stored_bytes}});
    } else if (use.dropped_rows != dropped_before &&
               (r->watchdog.empty() || r->watchdog.starts_with(kStreamBudgetNotePrefix))) {
        // The count is the note's own part; what other notes added after it stays. A session
        // that went past its budget in an earlier process gets the note back with its first
        // row dropped in this one.
        const size_t rest = r->watchdog.find(" · ");
        r->watchdog = stream_budget_note(*stream_budget, use.dropped_rows) +
                      (rest == std::string::npos ? std::string() : r->watchdog.substr(rest));
    }
    return row;
}

void Orchestrator::store_budget_marker(SessionRecord& r) {
    std::optional<nlohmann::json> marker = budget_marker(r.stream_budget_use);
    if (!marker) return;
    if (auto seq = store_stream_event(r.key, *marker)) r.note_stored(*seq);
}

std::optional<int64_t> store_and_announce(const store::RunStore& runs,
                                          const AnnouncementSink& announcements,
                                          std::string_view run_id, std::string_view key,
                                          const nlohmann::json& event) {
    return store_text_and_announce(runs, announcements, run_id, key,
                                   util::json::dump_compact(event));
}

std::optional<int64_t> store_text_and_announce(const store::RunStore& runs,
                                               const AnnouncementSink& announcements,
                                               std::string_view run_id, std::string_view key,
                                               std::string text) {
    auto seq_of = runs.insert_stream_event(run_id, key, text);
    if (!seq_of) return std::nullopt;
    if (announcements) {
        announcements({.key = std::string(key), .event = std::move(text), .seq = *seq_of});
    }
    return *seq_of;
}

void Orchestrator::build_and_publish_snapshot() {
    ++seq;
    peak_live = std::max(peak_live, live_count(sessions));
    // Handed before the snapshot goes out, so that whoever takes the snapshot finds them queued.
    work_ends.published(sessions);
    std::vector<SummaryTaskView> summaries;
    summaries.reserve(summary_tasks.size());
    for (const auto& [key, task] : summary_tasks) {
        summaries.push_back({.key = key, .finished = task.finished()});
    }
    auto snap = std::make_shared<const OrchestratorSnapshot>(build_snapshot({
        .sessions = sessions,
        .pending = pending,
        .summaries = summaries,
        .credit = credit.status(now_ms()),
        .run_id = run_id,
        .seq = seq,
        .peak_live = peak_live,
        .max_live = max_live,
    }));
    published_credit = snap->credit;
    snapshot_sender.send(std::move(snap));
}

void startup_load(Orchestrator& o) {
    if (auto state = o.run_store.load_run_state(o.run_id)) {
        for (const auto& q : state->pending) {
            (void)o.run_store.delete_pending_question(o.run_id, q.request_id);
        }
    }
    o.pending.clear();

    if (auto gates = o.gate_registry->store().list_pending()) {
        for (const auto& g : *gates) {
            auto resolved = o.gate_registry->store().resolve(
                g.tool_use_id, gate::Deny{std::string(gate::closing::restart.message)},
                gate::closing::restart.by);
            if (!resolved) break;
            if (*resolved) o.requests_cut_off.insert(g.session_key);
        }
    }

    keep_turns_left_queued(o);

    auto rows = o.run_store.load_hibernated_session_rows();
    if (rows) {
        for (auto& row : *rows) {
            if (!row.session) {
                // One unreadable row must not cost the others their restore; it stays in the
                // table for a person to look at.
                log::warn(kTarget, "hibernated-сессия не восстановлена: строка не читается",
                          {{"run_id", row.run_id}, {"key", row.key}, {"e", row.session.error().text()}});
                continue;
            }
            // Asleep on its question, which the operator answers: nothing to tell its agent.
            o.requests_cut_off.erase(row.key);
            restore_hibernated(o, std::move(*row.session),
                               {.note = std::string(kHibernatedNote),
                                .decision = "human-blocker-restart-restored",
                                .why = "hibernated-run восстановлен после рестарта демона"});
        }
    }

    o.build_and_publish_snapshot();
}

void run_loop(Orchestrator& o, std::stop_token stop) {
    util::Interval tick(*o.clock, o.config.tick);
    for (;;) {
        auto ready = util::select(stop, {}, o.session_events, o.gate_events, o.ops, o.internal_ops, tick);
        if (!ready) return;  // stopped (every input closed cannot happen: the tick never closes)
        gate::reap_finished(o.gate_tasks);
        switch (*ready) {
            case 0:
                if (auto e = o.session_events.recv({}, util::no_wait)) handle_waiting_session_events(o, std::move(*e));
                break;
            case 1:
                if (auto e = o.gate_events.recv({}, util::no_wait)) handle_gate_event(o, std::move(*e));
                break;
            case 2: {
                auto op = o.ops.recv({}, util::no_wait);
                if (!op) {
                    if (op.error() == util::WaitError::closed) return;
                    break;
                }
                if (std::holds_alternative<ShutdownOp>(*op)) return;
                if (apply_operator_op(o, std::move(*op)) == LoopControl::stop) return;
                break;
            }
            case 3:
                if (auto op = o.internal_ops.recv({}, util::no_wait)) {
                    if (apply_operator_op(o, std::move(*op)) == LoopControl::stop) return;
                }
                break;
            case 4:
                if (!tick.poll()) break;
                if (o.large_row_since_tick) {
                    o.large_row_since_tick = false;
                    util::release_free_memory();
                }
                if (watchdog_pass(o) == LoopControl::stop) return;
                break;
            default:
                break;
        }
    }
}

void teardown(Orchestrator& o) {
    for (auto& [key, task] : o.summary_tasks) task.abort();
    o.summary_tasks.clear();
    // The exits of the agents killed below are not handled any more: what their sessions'
    // budgets dropped is marked now, and the turns they were still to get are told. The turn an
    // agent is in goes on in its conversation, which the next start resumes and tells that its
    // turn was cut; unless nothing will resume it: a goal's session (its run starts sessions of
    // its own) or an agent that never named its conversation.
    for (auto& [key, r] : o.sessions) {
        o.store_budget_marker(r);
        // Asleep on its question, it keeps its checkpoint, which the next start restores in the
        // turn it asked in, for its wake to go on with, whether or not a process of it ran in
        // this daemon's life.
        if (r.state == SessionState::hibernated) {
            settle_turns(o, key, r, TurnEvent::daemon_stopped);
            continue;
        }
        const auto stored = o.transport->spec_of(key);
        const bool resumed_later = !goal_owned(o, key) && stored && stored->session_id;
        // A session of the daemon's own goes on with its task at the next start either way:
        // resumed in its conversation, or started afresh with the task when its agent named none.
        if (!goal_owned(o, key)) r.task_gen.reset();
        if (resumed_later) {
            settle_turns(o, key, r, TurnEvent::daemon_stopped);
        } else {
            settle_turns(o, key, r, TurnEvent::killed, turn_fate(TurnEvent::daemon_stopped).reason);
        }
    }

    abort_deliveries(o);
    abort_rollbacks(o);

    // An agent's last events (its Exit among them) travel through the session event channel,
    // which only this thread drains: it keeps draining while the exits are awaited, or a busy
    // agent's writer could not report the exit the wait is for.
    auto killing = util::spawn(kTarget, [transport = o.transport,
                                         timeout = o.config.kill_confirm_timeout](std::stop_token) {
        return transport->kill_all(timeout);
    });
    // Nothing is served any more, but a turn in flight still takes the answer its process
    // wrote before its end.
    auto drained = [&o](SessionEvent ev) {
        if (std::holds_alternative<transport::StreamEvent::Exit>(ev.event.value)) {
            process_output_ended(o, ev.key, ev.gen);
        } else {
            line_read_at_stop(o, ev);
        }
    };
    while (!killing.finished()) {
        if (auto ev = o.session_events.recv({}, util::deadline_in(std::chrono::milliseconds(20)))) {
            drained(std::move(*ev));
        }
    }
    const auto unconfirmed = killing.join({}).value_or(std::vector<std::string>{});
    while (auto ev = o.session_events.recv({}, util::no_wait)) drained(std::move(*ev));
    mark_cut_turns_left(o);
    if (!unconfirmed.empty()) {
        log::error(kTarget, "teardown: смерть части сессий НЕ подтверждена в таймаут — возможен сирота-зависон",
                   {{"unconfirmed", fmt::format("{}", unconfirmed)}});
        // Their writers did not get to the kill: the groups are killed from here, so that no
        // agent outlives the daemon.
        o.transport->kill_groups(unconfirmed);
    }
    o.repeated_warnings->flush_all();
}

void orchestrator_event_loop(Orchestrator o, std::stop_token stop, const OrchestratorFailure& on_failure) {
    try {
        startup_load(o);
        run_loop(o, stop);
    } catch (...) {
        const std::string why =
            util::exception_text(std::current_exception()).value_or("unknown exception");
        log::error(kTarget, "оркестратор умер", {{"e", why}});
        // Told first, so that nothing more is asked of a task that is gone; then nothing
        // supervises the agents any more, and they go with it.
        if (on_failure) on_failure(why);
        teardown(o);
        throw;
    }
    teardown(o);
}

util::Task<void> start_orchestrator(OrchestratorInit init, OrchestratorFailure on_failure) {
    return util::spawn("orchestrator", [init = std::move(init), on_failure = std::move(on_failure)](
                                           std::stop_token stop) mutable {
        // Every agent line passes through this thread on its way to the event stream.
        (void)platform::request_thread_slice(platform::kShortSlice);
        orchestrator_event_loop(Orchestrator(std::move(init)), stop, on_failure);
    });
}

}  // namespace kivo_core::orchestrator
