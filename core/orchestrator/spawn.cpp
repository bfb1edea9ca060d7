#include "core/orchestrator/spawn.h"

#include <fmt/format.h>

#include <vector>

#include "core/orchestrator/hibernation.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/session_ops.h"
#include "core/platform/process_table.h"
#include "core/transport/event_size.h"
#include "core/util/byte_budget.h"
#include "core/util/log.h"
#include "core/util/task.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator::spawn {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::spawn";
constexpr uint32_t kResumeMissCap = 3;

bool is_resume(const store::SessionSpec& spec) {
    if (spec.resume_session_id) return true;
    return std::find(spec.extra_args.begin(), spec.extra_args.end(), "--resume") != spec.extra_args.end();
}

// The fallback for an issue session's model, so that a rate-limited model does not stall it.
std::optional<std::string> fallback_for(const std::optional<std::string>& model) {
    if (!model) return "sonnet";
    if (*model == "sonnet") return "haiku";
    if (*model == "opus") return "sonnet";
    return std::nullopt;
}

void take_settings(SessionRecord& r, const store::SessionSpec& spec, bool effective) {
    r.requested_effort = spec.effort;
    r.requested_model = spec.model;
    r.requested_permission_mode = spec.permission_mode;
    if (!effective) return;
    r.effort = spec.effort;
    r.model = spec.model;
    r.permission_mode = spec.permission_mode;
}

}  // namespace

bool admission_allows(const Orchestrator& o) {
    // A disarmed daemon starts no agent: what waits stays queued until the process ends.
    if (o.services.disarmed && o.services.disarmed()) return false;
    return !o.credit.paused(o.now_ms()) && live_count(o.sessions) < o.max_live;
}

void prepare_session_spawn(Orchestrator& o, SpawnRequest request) {
    if (admission_allows(o)) {
        spawn_or_resume_session(o, std::move(request));
        return;
    }
    const std::string key = request.spec.key;
    std::erase_if(o.spawn_queue, [&](const SpawnRequest& r) { return r.spec.key == key; });
    SessionRecord r = SessionRecord::fresh(key, o.next_gen());
    if (SessionRecord* before = o.find_session(key)) {
        r.go_on_from(before->continuity(), is_resume(request.spec));
        // The operator's waiting turns wait for the start as they would have waited for the
        // process a start slot gives at once, and so does a turn its last process was cut in.
        r.input_queue = std::move(before->input_queue);
        r.handed_turn = std::move(before->handed_turn);
        r.task = std::move(before->task);
        r.task_gen = before->task_gen;
        refresh_queued_preview(r);
    }
    if (request.task) r.task = *request.task;
    r.repo = request.repo;
    r.issue = request.issue;
    r.state = SessionState::queued;
    take_settings(r, request.spec, false);
    o.sessions.insert_or_assign(key, std::move(r));
    o.spawn_queue.push_back(std::move(request));
}

bool admit_queued_spawns(Orchestrator& o) {
    bool any = false;
    while (!o.spawn_queue.empty() && admission_allows(o)) {
        SpawnRequest next = std::move(o.spawn_queue.front());
        o.spawn_queue.pop_front();
        spawn_or_resume_session(o, std::move(next));
        any = true;
    }
    return any;
}

void spawn_or_resume_session(Orchestrator& o, SpawnRequest request) {
    store::SessionSpec& spec = request.spec;
    const std::string key = spec.key;
    const bool resume = is_resume(spec);
    const auto now = o.clock->mono_now();

    if (auto misses = o.resume_init_misses.find(key); resume && misses != o.resume_init_misses.end() &&
                                                     misses->second >= kResumeMissCap) {
        if (auto it = o.sessions.find(key); it != o.sessions.end()) {
            SessionRecord& r = it->second;
            r.watchdog_stopping = true;
            r.starting_since.reset();
            r.state = SessionState::failed;
            r.needs_human = true;
            r.rest_since(now);
            r.watchdog = "resume не поднимает процесс — нужен fresh spawn, не resume";
            o.record_action(o.run_id, key, r.issue, "resume-init-cap", "watchdog",
                            fmt::format("{} подряд resume без init — нужен fresh spawn, не resume", misses->second));
            // A checkpoint this resume claimed would only revive the same failing resume.
            drop_claimed_checkpoint(o, key);
            settle_turns(o, key, r, TurnEvent::spawn_failed);
            o.build_and_publish_snapshot();
            return;
        }
        o.resume_init_misses.erase(misses);
    }

    std::string prompt = std::exchange(spec.prompt, std::string());
    const std::string given_prompt = prompt;
    std::optional<std::string> rekick;
    // A conversation resumed without a prompt is the same issue session going on: it keeps the
    // fallback its first start had.
    if (key_matches_issue(key, request.issue) && (!prompt.empty() || resume)) {
        if (!prompt.empty() && request.prompt_rekicks) rekick = prompt;
        if (!spec.fallback_model) spec.fallback_model = fallback_for(spec.model);
    }
    bool ultracode_armed = false;
    if (spec.effort == "ultracode") {
        if (prompt.empty()) {
            ultracode_armed = true;
        } else {
            prompt = with_ultracode_keyword(prompt);
        }
    }

    // What the session's earlier record leaves to this start: what nothing settled (a new task
    // settles its old turns before it comes here).
    std::deque<QueuedInput> inputs;
    std::optional<HandedTurn> handed;
    std::string task;
    std::optional<SessionRecord::Continuity> before;
    bool task_cut = request.task_cut;
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        inputs = std::move(it->second.input_queue);
        handed = std::move(it->second.handed_turn);
        task_cut = task_cut || it->second.task_gen.has_value();
        task = std::move(it->second.task);
        before = it->second.continuity();
    }
    if (request.cut_turn) handed = HandedTurn{.turn = std::move(*request.cut_turn)};
    if (request.task) {
        task = std::move(*request.task);
    } else if (!resume) {
        task = given_prompt;
    }

    const uint64_t gen = o.next_gen();
    auto started = o.transport->spawn(spec, session_event_sink(o, key, gen));
    if (!started) {
        const std::string why = started.error().kind == transport::TransportError::Kind::Unavailable
                                    ? "claude не стартовал — бинарь не найден (установи claude или задай KIVO_CLAUDE_BIN)"
                                    : fmt::format("claude не стартовал: {}", started.error().text());
        log::warn(kTarget, "spawn failed", {{"key", key}, {"why", why}});
        SessionRecord r = SessionRecord::fresh(key, gen);
        if (before) r.go_on_from(*before, resume);
        r.repo = std::move(request.repo);
        r.issue = std::move(request.issue);
        r.task = std::move(task);
        r.state = SessionState::failed;
        r.watchdog = why;
        take_settings(r, spec, true);
        // The conversation is still there for the agent: once the cause is mended, the next
        // start of the daemon resumes it.
        const bool keep_open = request.resume_attempt &&
                               request.resume_attempt->cause == NextStartCause::boot_resume;
        if (keep_open) {
            r.keep_work_open = true;
            r.needs_human = true;
            r.watchdog = fmt::format(
                "{} · разговор сохранён: устраните причину и перезапустите демон — он "
                "возобновит разговор",
                why);
        }
        o.sessions.insert_or_assign(key, std::move(r));
        SessionRecord& failed = o.sessions.at(key);
        failed.input_queue = std::move(inputs);
        failed.handed_turn = std::move(handed);
        settle_turns(o, key, failed, TurnEvent::spawn_failed);
        if (resume) (void)give_back_checkpoint(o, key, why);
        return;
    }

    if (resume) {
        ++o.resume_init_misses[key];
    } else {
        o.resume_init_misses.erase(key);
    }
    const bool has_prompt = !prompt.empty();
    if (has_prompt) {
        util::spawn("bootstrap prompt", [transport = o.transport, key, prompt = std::move(prompt)](std::stop_token) mutable {
            deliver_bootstrap_prompt(transport, key, std::move(prompt));
        }).detach();
    }

    SessionRecord r = SessionRecord::fresh(key, gen);
    if (before) r.go_on_from(*before, resume);
    r.repo = std::move(request.repo);
    r.issue = std::move(request.issue);
    r.task = std::move(task);
    if (resume && !has_prompt) {
        // A conversation resumed with nothing to run waits for its next input: idle from the
        // start, and not held to the init time-out, since an agent may report its start only
        // with its next turn.
        r.state = SessionState::idle;
        r.rest_since(now);
        r.idle_on_init = true;
    } else {
        r.state = SessionState::starting;
        r.starting_since = now;
    }
    take_settings(r, spec, true);
    r.rekick_prompt = std::move(rekick);
    r.start_commit = std::move(request.start_commit);
    r.resume_born = resume;
    if (resume) r.resume_attempt = request.resume_attempt.value_or(ResumeAttempt{});
    r.ultracode_armed = ultracode_armed;
    r.turn_in_flight = has_prompt;
    // The task is the turn of a fresh start's prompt, and of a resume's that goes on with the
    // turn the last process was cut in when that turn was the task.
    const bool goes_on_with_task =
        resume && task_cut && request.continues_cut_turn && !r.task.empty();
    if (has_prompt && (!resume || goes_on_with_task)) r.task_gen = gen;
    // The turn the last process was cut in: in flight here when the prompt goes on with it,
    // otherwise the first to be handed over.
    const bool carries_cut_turn = handed && has_prompt && request.continues_cut_turn;
    if (carries_cut_turn) {
        handed->gen = gen;
        r.handed_turn = std::move(handed);
    } else if (handed) {
        inputs.push_front(std::move(handed->turn));
    }
    if (has_prompt && !resume) {
        r.unheld_first = UnheldFirstTurn{.text = given_prompt,
                                               .carries_cut_turn = carries_cut_turn};
    }
    r.input_queue = std::move(inputs);
    refresh_queued_preview(r);
    o.sessions.insert_or_assign(key, std::move(r));

    record_live_process(o, key, gen);
}

void record_live_process(Orchestrator& o, const std::string& key, uint64_t gen) {
    o.live_processes.emplace(key, gen);
    if (!o.services.live_pid_recorder) return;
    if (auto pid = o.transport->pid_of(key)) {
        o.services.live_pid_recorder(key, *pid, platform::process_start_time(*pid));
    }
}

transport::EventSink session_event_sink(const Orchestrator& o, std::string key, uint64_t gen) {
    // The shared queue counts events, not bytes: a process of large lines is held to its own
    // bytes here, so that it neither fills memory nor stands long before other sessions' lines.
    return transport::EventSink::admitting(
        o.session_events_sender,
        [key = std::move(key), gen, budget = util::ByteBudget::create(kWaitingBytesPerSession)](
            transport::StreamEvent&& event, std::stop_token stop) -> util::WaitResult<SessionEvent> {
            auto waiting = budget->take(transport::held_bytes(event), std::move(stop));
            if (!waiting) return std::unexpected(waiting.error());
            return SessionEvent{
                .key = key, .gen = gen, .event = std::move(event), .waiting = std::move(*waiting)};
        });
}

void deliver_bootstrap_prompt(const std::shared_ptr<transport::Transport>& transport,
                              const std::string& key, std::string prompt) {
    send_turn(transport, key, std::move(prompt), kTarget, "bootstrap prompt not delivered");
}

bool key_matches_issue(std::string_view key, std::string_view issue) {
    if (issue.empty()) return false;
    if (key == issue) return true;
    if (key.size() < issue.size() + 2 || !key.ends_with(issue)) return false;
    return key[key.size() - issue.size() - 1] == ':';
}

std::string with_ultracode_keyword(std::string_view text) {
    for (std::string_view word : util::split_white_space(text)) {
        if (util::to_ascii_lower(word) == "ultracode") return std::string(text);
    }
    if (text.empty()) return "ultracode";
    return fmt::format("ultracode\n\n{}", text);
}

}  // namespace kivo_core::orchestrator::spawn
