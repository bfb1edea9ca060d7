#include "core/orchestrator/handoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/linear/state.h"
#include "core/orchestrator/delivery.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/next_process.h"
#include "core/orchestrator/respawn.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/util/blocking_pool.h"
#include "core/util/env.h"
#include "core/util/log.h"
#include "core/util/task.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kivo_core::orchestrator::handoff";
constexpr std::string_view kHandoffCommand = "/linear:handoff";

// The whole orchestrator waits while the tracker is asked; a tracker that does not answer
// must not hold it longer than a kill confirmation would.
constexpr auto kTrackerLookupLimit = 10s;

// After a failed "/linear:handoff" delivery the next try waits, doubling up to the cap, so that
// a session whose process cannot take input is not retried (and its issue looked up) every pass.
constexpr auto kRetryFirst = 5s;
constexpr auto kRetryCap = 300s;

struct Candidate {
    enum class Kind { start, ready, timeout };
    Kind kind;
    std::string key;
    std::string issue;  // the record's issue, or the key when it has none
    uint64_t context_tokens = 0;
    bool auto_compact = false;
};

bool may_hand_off(const SessionRecord& r) {
    // A hibernated session has no process to take the command; it becomes a candidate again
    // once it is resumed.
    return !r.watchdog_stopping && r.is_live();
}

// An agent that waits for a person's answer can neither write its note nor take a command:
// while it waits, no hand-off is begun, finished or timed, and the time it waits is added to
// the note's deadline once it is answered. False while it waits.
bool weigh_after_answer(SessionRecord& r, bool waiting, util::MonoTime now) {
    if (waiting) {
        if (r.handoff_requested_at && !r.handoff_paused_at) r.handoff_paused_at = now;
        return false;
    }
    if (r.handoff_paused_at) {
        if (r.handoff_requested_at) *r.handoff_requested_at += now - *r.handoff_paused_at;
        r.handoff_paused_at.reset();
    }
    return true;
}

bool note_exists(const Orchestrator& o, const std::string& key, std::string_view issue) {
    const auto dir = o.transport->dir_of(key);
    if (!dir) return false;
    const auto path = handoff::note_path(*dir, issue);
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::exists(*path, ec);
}

std::vector<Candidate> collect(Orchestrator& o, util::MonoTime now) {
    // Back-off belongs to one process: a new process of the key starts with a clean slate.
    std::erase_if(o.handoff_retries, [&](const auto& entry) {
        auto it = o.sessions.find(entry.first);
        return it == o.sessions.end() || it->second.process_gen != entry.second.gen;
    });
    std::vector<Candidate> list;
    for (auto& [key, r] : o.sessions) {
        if (!may_hand_off(r)) continue;
        if (!weigh_after_answer(r, o.has_pending(key), now)) continue;
        std::string issue = r.issue.empty() ? key : r.issue;
        if (!r.handoff_requested_at) {
            if (auto retry = o.handoff_retries.find(key);
                retry != o.handoff_retries.end() && now < retry->second.not_before) {
                continue;
            }
            const bool over_cap = o.context_soft_cap && r.context_tokens > *o.context_soft_cap;
            if (r.auto_compact_seen || over_cap) {
                list.push_back({Candidate::Kind::start, key, std::move(issue), r.context_tokens,
                                r.auto_compact_seen});
            }
            continue;
        }
        // The note is looked for first: a note that arrived late still completes the hand-off.
        // An operator's turn in flight is answered first: the hand-off never cuts one.
        if (!r.handed_turn && note_exists(o, key, issue)) {
            list.push_back({Candidate::Kind::ready, key, std::move(issue)});
        } else if (now - *r.handoff_requested_at > o.config.handoff_commit_timeout) {
            list.push_back({Candidate::Kind::timeout, key, std::move(issue)});
        }
    }
    return list;
}

void time_out(Orchestrator& o, const Candidate& c) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(o.config.handoff_commit_timeout).count();
    const std::string why = fmt::format(
        "агент не закоммитил .handoff/{}.md за {} с — принудительный kill", c.issue, secs);
    warn_daemon_kill(kTarget, c.key, why);
    drop_gates(o, c.key, /*quiet=*/false, gate::closing::handoff);
    (void)o.transport->kill(c.key);
    if (auto it = o.sessions.find(c.key); it != o.sessions.end()) {
        SessionRecord& r = it->second;
        r.watchdog_stopping = true;
        r.handoff_requested_at.reset();
        r.watchdog = fmt::format("handoff не закоммичен за {} с — kill, к человеку", secs);
        // The note sends the session to a person; the flag is what puts it in front of one.
        r.needs_human = true;
    }
    o.record_action(o.run_id, c.key, c.issue, "context-handoff-timeout", "context", why);
}

void note_failed_delivery(Orchestrator& o, const std::string& key, util::MonoTime now) {
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    HandoffRetry& retry = o.handoff_retries[key];
    retry.gen = it->second.process_gen;
    const auto delay = std::min<std::chrono::nanoseconds>(
        kRetryFirst * (1LL << std::min<uint32_t>(retry.failures, 16)), kRetryCap);
    ++retry.failures;
    retry.not_before = now + delay;
}

void start(Orchestrator& o, const Candidate& c, util::MonoTime now) {
    if (o.services.issue_fetcher) {
        const auto state =
            handoff::lookup_issue_state(*o.services.issue_fetcher, c.issue, kTrackerLookupLimit);
        if (state && linear::ready_to_release_state(*state)) {
            if (auto it = o.sessions.find(c.key); it != o.sessions.end())
                it->second.released = true;
            o.record_action(o.run_id, c.key, c.issue, "context-handoff-skipped", "context",
                            "issue в терминале Linear — работа завершена, handoff не нужен");
            return;
        }
    }
    const std::string why =
        c.auto_compact
            ? std::string("auto-compact детектирован — принудительная пересадка через handoff")
            : fmt::format("контекст {} > cap {} — пересадка через handoff", c.context_tokens,
                          o.context_soft_cap.value_or(0));

    auto it = o.sessions.find(c.key);
    if (it == o.sessions.end()) return;
    const uint64_t gen = it->second.process_gen;
    auto to = process_input(o, c.key);
    if (!to) {
        handoff_outcome(o, c.key, gen, HandoffDelivery{.issue = c.issue, .why = why},
                        to.error().text());
        return;
    }
    // Set from the hand-over, so that the passes until the writer has taken the command do
    // not ask again.
    it->second.handoff_requested_at = now;
    // Bound to this process, as a turn is: a later session of the key never gets it.
    hand_over(o, c.key, gen, HandoffDelivery{.issue = c.issue, .why = why},
              [to = std::move(*to), key = c.key](std::stop_token stop) {
                  return transport::Transport::send_input_to(
                      to, key, transport::SessionInput{.text = std::string(kHandoffCommand)},
                      std::move(stop));
              });
}

void complete(Orchestrator& o, const Candidate& c) {
    const std::string text = fmt::format("/linear:resume {}", c.issue);
    auto it = o.sessions.find(c.key);
    if (it == o.sessions.end()) return;
    // Read before the kill. The new conversation gets its resume command first, then the turns
    // that waited for it.
    const NextStartFacts facts = facts_of(o, c.key, it->second, NextStartCause::handoff);
    const NextStartPlan plan = plan_next_start(facts);
    const auto launched = o.transport->spec_of(c.key);
    const std::optional<std::string> replaced = launched ? launched->session_id : std::nullopt;
    warn_daemon_kill(kTarget, c.key,
                     fmt::format("handoff закоммичен — пересадка со свежим контекстом "
                                 "(/linear:resume {})",
                                 c.issue));
    if (!respawn::confirm_kill_before_respawn(o, c.key, c.issue, "context",
                                              gate::closing::handoff)) {
        if (auto again = o.sessions.find(c.key); again != o.sessions.end())
            again->second.handoff_requested_at.reset();
        return;
    }
    const uint64_t gen = o.next_gen();
    // The command reaches the new process once, as its first turn on the input, the way every
    // spawn gives its prompt: on the launch line as well, the agent would run it twice.
    auto started = o.transport->respawn_with_prompt(c.key, std::string(),
                                                    spawn::session_event_sink(o, c.key, gen));
    if (!started) {
        const std::string error = started.error().text();
        if (auto again = o.sessions.find(c.key); again != o.sessions.end()) {
            again->second.handoff_requested_at.reset();
            again->second.watchdog = fmt::format("handoff-respawn failed: {}", error);
        }
        o.record_action(o.run_id, c.key, c.issue, "context-handoff-timeout", "context",
                        fmt::format("respawn после handoff упал: {}", error));
        return;
    }
    // From here on the work goes on in the new conversation, also for a daemon that dies before
    // the new agent names it.
    if (o.services.new_conversation_recorder) {
        o.services.new_conversation_recorder(
            c.key, replaced ? std::optional<std::string_view>(*replaced) : std::nullopt, text);
    }

    // Its first turn is the daemon's command, given as a resume is.
    begin_next_process(o, c.key, gen, facts, plan,
                       {.text = text, .continues_cut_turn = false, .held_to_start_limit = true},
                       "пересажен со свежим контекстом (/linear:resume)",
                       "resume-ввод после handoff не доставлен");
    if (auto again = o.sessions.find(c.key); again != o.sessions.end()) {
        again->second.rekick_prompt =
            spawn::key_matches_issue(c.key, c.issue) ? std::optional(text) : std::nullopt;
    }
    o.record_action(
        o.run_id, c.key, c.issue, "context-handoff", "context",
        fmt::format("handoff закоммичен — respawn /linear:resume {} со свежим контекстом",
                    c.issue));
}

}  // namespace

void handoff_outcome(Orchestrator& o, const std::string& key, uint64_t gen,
                     const HandoffDelivery& handoff, const std::optional<std::string>& error) {
    auto it = o.sessions.find(key);
    SessionRecord* r = it != o.sessions.end() && it->second.process_gen == gen ? &it->second : nullptr;
    if (error) {
        // Its tries back off to one in five minutes: each is worth its line.
        log::warn(kTarget, "handoff-ввод не доставлен", {{"key", key}, {"e", *error}});
        if (!r) return;
        r->handoff_requested_at.reset();
        note_failed_delivery(o, key, o.clock->mono_now());
        return;
    }
    o.handoff_retries.erase(key);

    // The operator's history shows the command as if it had been typed.
    (void)o.store_stream_event(key, user_turn_event(kHandoffCommand, {}));
    o.record_action(o.run_id, key, handoff.issue, "context-handoff", "context", handoff.why);
    if (r) {
        r->watchdog = handoff.why;
        o.build_and_publish_snapshot();
    }
}

bool context_handoff_step(Orchestrator& o, util::MonoTime now) {
    const std::vector<Candidate> list = collect(o, now);
    for (const Candidate& c : list) {
        switch (c.kind) {
            case Candidate::Kind::start:
                start(o, c, now);
                break;
            case Candidate::Kind::ready:
                complete(o, c);
                break;
            case Candidate::Kind::timeout:
                time_out(o, c);
                break;
        }
    }
    return !list.empty();
}

namespace handoff {

std::optional<uint64_t> parse_context_soft_cap(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultSoftCap;
    const auto value = util::parse_plus_decimal<uint64_t>(util::trim(*raw));
    if (!value) return kDefaultSoftCap;
    if (*value == 0) return std::nullopt;
    return std::clamp<uint64_t>(*value, 10'000, 1'000'000);
}

std::optional<std::filesystem::path> note_path(const std::filesystem::path& dir,
                                               std::string_view issue) {
    const std::string name = fmt::format("{}.md", issue);
    if (issue.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return dir / ".handoff" / name;
}

std::optional<std::string> lookup_issue_state(const linear::IssueStateLookup& lookup,
                                              std::string_view issue,
                                              std::chrono::nanoseconds limit) {
    auto answer = util::shared_blocking_pool().run(
        // A copy: a lookup that outlives its limit keeps running on the pool until it stops.
        [lookup, id = std::string(issue)](std::stop_token stop) {
            return lookup(id, std::move(stop));
        },
        {}, util::deadline_in(limit));
    if (!answer) return std::nullopt;
    return std::move(*answer);
}


}  // namespace handoff

}  // namespace kivo_core::orchestrator
