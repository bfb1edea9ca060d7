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

void prepare_session_spawn(Orchestrator& o, store::SessionSpec spec, std::string repo, std::string issue,
                           std::optional<std::string> start_commit, bool prompt_rekicks,
                           std::optional<BootResume> boot_resume) {
    if (admission_allows(o)) {
        spawn_or_resume_session(o, std::move(spec), std::move(repo), std::move(issue), std::move(start_commit),
                                prompt_rekicks, std::move(boot_resume));
        return;
    }
    std::erase_if(o.spawn_queue, [&](const SpawnRequest& r) { return r.spec.key == spec.key; });
    SessionRecord r = SessionRecord::fresh(spec.key, o.next_gen());
    if (SessionRecord* before = o.find_session(spec.key)) {
        r.go_on_from(before->continuity(), is_resume(spec));
        // The operator's waiting turns wait for the start as they would have waited for the
        // process a start slot gives at once.
        r.input_queue = std::move(before->input_queue);
        refresh_queued_preview(r);
    }
    r.repo = repo;
    r.issue = issue;
    r.state = SessionState::queued;
    take_settings(r, spec, false);
    o.sessions.insert_or_assign(spec.key, std::move(r));
    o.spawn_queue.push_back({.spec = std::move(spec),
                             .repo = std::move(repo),
                             .issue = std::move(issue),
                             .start_commit = std::move(start_commit),
                             .prompt_rekicks = prompt_rekicks,
                             .boot_resume = std::move(boot_resume)});
}

bool admit_queued_spawns(Orchestrator& o) {
    bool any = false;
    while (!o.spawn_queue.empty() && admission_allows(o)) {
        SpawnRequest next = std::move(o.spawn_queue.front());
        o.spawn_queue.pop_front();
        spawn_or_resume_session(o, std::move(next.spec), std::move(next.repo), std::move(next.issue),
                                std::move(next.start_commit), next.prompt_rekicks,
                                std::move(next.boot_resume));
        any = true;
    }
    return any;
}

void spawn_or_resume_session(Orchestrator& o, store::SessionSpec spec, std::string repo, std::string issue,
                             std::optional<std::string> start_commit, bool prompt_rekicks,
                             std::optional<BootResume> boot_resume) {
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
            o.build_and_publish_snapshot();
            return;
        }
        o.resume_init_misses.erase(misses);
    }

    std::string prompt = std::exchange(spec.prompt, std::string());
    std::optional<std::string> rekick;
    // A conversation resumed without a prompt is the same issue session going on: it keeps the
    // fallback its first start had.
    if (key_matches_issue(key, issue) && (!prompt.empty() || resume)) {
        if (!prompt.empty() && prompt_rekicks) rekick = prompt;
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

    std::deque<QueuedInput> inputs;
    // The session's own, when this starts a record it has.
    std::optional<SessionRecord::Continuity> before;
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        inputs = std::move(it->second.input_queue);
        before = it->second.continuity();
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
        r.repo = std::move(repo);
        r.issue = std::move(issue);
        r.state = SessionState::failed;
        r.watchdog = why;
        take_settings(r, spec, true);
        o.sessions.insert_or_assign(key, std::move(r));
        keep_dropped_inputs(o, key, inputs, kInputSpawnFailed);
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
    r.repo = std::move(repo);
    r.issue = std::move(issue);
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
    r.start_commit = std::move(start_commit);
    r.resume_born = resume;
    if (resume) r.boot_resume = std::move(boot_resume);
    r.ultracode_armed = ultracode_armed;
    r.turn_in_flight = has_prompt;
    r.input_queue = std::move(inputs);
    refresh_queued_preview(r);
    o.sessions.insert_or_assign(key, std::move(r));

    record_live_process(o, key);
}

void record_live_process(Orchestrator& o, const std::string& key) {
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
