/*
 * Follows the sessions of one started wave until each has a result. Every round polls the tracker
 * when that is due, takes the orchestrator's current snapshot, steps each open session against
 * both, and then sleeps until the snapshot changes or the nearest timer runs out. A session can be
 * resolved by its own end, by a terminal tracker status or by idling too long; a gate only parks
 * it, and its result follows when the session has ended. Results are in the order of resolution,
 * not of spawning. A stop or a failed send ends the whole watch with an error and without results.
 */
#include "core/scheduler/wave_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "core/linear/error.h"
#include "core/linear/issue.h"
#include "core/linear/state.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/rate_window.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/slot_watch.h"
#include "core/util/clock.h"
#include "core/util/log.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::wave";

using namespace std::chrono_literals;
using orchestrator::SessionSnapshot;
using orchestrator::SessionState;
using std::chrono::nanoseconds;

// Together with the spread this gives the range of the poll interval: 2 s with budget to spare, 30
// s when it is used up.
constexpr nanoseconds kPollBase = 2s;
constexpr nanoseconds kPollSpread = 28s;
// A deadline closer than this is taken this far away, so that the watch never spins.
constexpr nanoseconds kShortestSleep = 5ms;

using Step = std::expected<std::optional<WaveResult>, SchedulerError>;

// What the watch remembers of one session between rounds. The two timers hold the moment a state
// was first seen and are empty while the session is not in it.
struct Tracked {
    SpawnedSession spawned;
    std::string key;
    // Compared with the snapshot's number to tell a silent idle session from one that has produced
    // output since.
    std::optional<std::int64_t> last_stream_seq{};
    std::optional<util::MonoTime> idle_since{};
    std::optional<util::MonoTime> gate_since{};
    std::uint64_t polls_applied = 0;  // the number of the last status poll applied to it
    // Set before the kill is sent and never cleared. It keeps the kill from being repeated while
    // the session is still in the snapshots, and it goes into the result once the session ends.
    bool parked = false;
    std::optional<std::string> park_reason{};
    bool warned_unseen = false;
};

// Meant for one call of run(), which empties the tracked list and moves the results out. It keeps
// references to the run and its context, so both must outlive it.
class WaveWatch {
  public:
    WaveWatch(RunnerState& run, const std::vector<SpawnedSession>& spawned)
        : run_(run),
          context_(run.context),
          clock_(*run.context.clock),
          started_(clock_.mono_now()),
          idle_threshold_(idle_stall_threshold(run.context)) {
        for (const SpawnedSession& s : spawned) {
            tracked_.push_back({.spawned = s, .key = session_key_for(context_, s.issue)});
        }
    }

    std::expected<std::vector<WaveResult>, SchedulerError> run() {
        while (!tracked_.empty()) {
            if (context_.stop.stop_requested()) return run_stopped();
            // Worked out anew each round, because the used share of the budget changes while the
            // wave runs.
            const nanoseconds interval = wave_poll_interval(run_.client.budget().used_fraction());
            // The first round polls in any case, as there is no last poll yet. next_wake relies on
            // this when it reads last_poll_.
            if (!last_poll_ || clock_.mono_now() - *last_poll_ >= interval) {
                if (auto polled = poll(); !polled) return std::unexpected(polled.error());
            }

            // Taken after the poll, which may have lasted long because of a request or a rate
            // limit pause, so the sessions are judged by the newest state and time. The pointer is
            // held for the whole loop, since step works on sessions inside the snapshot.
            const orchestrator::SnapshotPtr snapshot = context_.snapshots.get();
            const util::MonoTime now = clock_.mono_now();
            for (auto it = tracked_.begin(); it != tracked_.end();) {
                auto resolved = step(*it, snapshot.get(), now);
                if (!resolved) return std::unexpected(std::move(resolved.error()));
                if (*resolved) {
                    results_.push_back(std::move(**resolved));
                    it = tracked_.erase(it);
                } else {
                    ++it;
                }
            }

            watch_slot_starvation(context_);
            // Without this the watch would sleep once more after the last session was resolved.
            if (tracked_.empty()) break;

            const util::MonoTime wake = next_wake(interval);
            // The wake time is on the context's clock and is converted to the steady clock for the
            // wait.
            auto changed = wait_snapshot_change(context_, clock_.steady_time_of(wake));
            if (!changed) return std::unexpected(std::move(changed.error()));
        }
        return std::move(results_);
    }

  private:
    // Polls the states of every tracked issue; a rate limit pauses (journalled) and polls
    // again. A poll that failed otherwise leaves no states for this round.
    std::expected<void, SchedulerError> poll() {
        std::vector<std::string> identifiers;
        for (const Tracked& t : tracked_) identifiers.push_back(t.spawned.issue);
        for (;;) {
            // The interval counts from the asking: time that passes during the request is
            // part of it.
            const util::MonoTime asked = clock_.mono_now();
            StatusPoll answer = poll_issue_statuses(run_.client, identifiers, context_.stop);
            // Checked before the answer is looked at, so a poll cut short by a stop is not taken
            // for a round without states.
            if (context_.stop.stop_requested()) return run_stopped();
            if (auto* states = std::get_if<std::map<std::string, IssueState>>(&answer)) {
                // The states are replaced as a whole, so none from an earlier poll lingers. The
                // raised number tells each session that there is something new to apply.
                statuses_ = std::move(*states);
                polls_ += 1;
                last_poll_ = asked;
                return {};
            }
            const auto& limited = std::get<StatusPollRateLimited>(answer);
            // There is no limit on the repetitions: the watch stays in this loop, without stepping
            // any session, until it gets an answer or is stopped.
            const nanoseconds pause = rate_limit_pause(limited.retry_after);
            const std::string error =
                linear::LinearError(linear::LinearError::RateLimited{limited.retry_after})
                    .to_string();
            record_journal(
                context_, texts::kRateLimitPark,
                fmt::format(texts::kWavePollDeferred, error,
                            std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
            if (!clock_.sleep_for(pause, context_.stop)) return run_stopped();
        }
    }

    // Parking is copied from the tracked state, so a session killed at a gate still reports as
    // parked, with its reason, when it ends rounds later.
    WaveResult result_of(const Tracked& t, SessionState state) const {
        return WaveResult{.issue = t.spawned.issue,
                          .repo = t.spawned.repo,
                          .park_reason = t.park_reason,
                          .resolved_at = util::now_epoch_ms(clock_),
                          .parked = t.parked,
                          .state = state};
    }

    const SessionSnapshot* find(const orchestrator::OrchestratorSnapshot* snapshot,
                                const Tracked& t) const {
        if (!snapshot) return nullptr;
        for (const SessionSnapshot& s : snapshot->sessions) {
            // A generation at or below the baseline belongs to a session from before this wave.
            // With baseline 1, a session of generation 2 matches and one of generation 1 does not.
            if (s.key == t.key && s.gen > t.spawned.baseline) return &s;
        }
        return nullptr;
    }

    // Asks the tracker directly, because the last poll may be older than the agent's final status
    // change. If the issue is not found or the request fails, the answer is no.
    bool fetched_terminal(const std::string& issue) const {
        const IssueStatusProbe probe = issue_source_fetch(run_.client, issue, context_.stop);
        const auto* found = std::get_if<IssueStatusProbe::Found>(&probe.value);
        return found && tracker_terminal(found->state);
    }

    // Returns a result when the session is resolved, an empty value to keep watching, and an error
    // when an operation could not be sent. The order matters: an ended session is reported with
    // its own state and exit code before the tracker or a timer can decide about it.
    Step step(Tracked& t, const orchestrator::OrchestratorSnapshot* snapshot, util::MonoTime now) {
        const SessionSnapshot* s = find(snapshot, t);

        if (s && (s->state == SessionState::done || s->state == SessionState::failed)) {
            WaveResult result = result_of(t, s->state);
            result.exit_code = s->exit_code;
            result.watchdog = s->restart_cap_exhausted;
            // The tracker is asked only about a done session; a failed one is never terminal and
            // costs no request.
            result.terminal = s->state == SessionState::done && fetched_terminal(t.spawned.issue);
            return result;
        }

        // Rounds also happen on snapshot changes, so a poll is applied once per session: after
        // poll 3 a session at 2 is checked and set to 3, then left alone until poll 4.
        if (t.polls_applied < polls_) {
            t.polls_applied = polls_;
            const auto status = statuses_.find(t.spawned.issue);
            if (status != statuses_.end() && tracker_terminal(status->second)) {
                // The issue may be finished although its session is not in the snapshot; the
                // release then goes by key alone, without a generation.
                const std::optional<std::uint64_t> gen =
                    s ? std::optional<std::uint64_t>(s->gen) : std::nullopt;
                if (auto sent = send_op(context_, orchestrator::ReleaseSessionOp{t.key, gen});
                    !sent) {
                    return std::unexpected(std::move(sent.error()));
                }
                WaveResult result = result_of(t, SessionState::done);
                result.terminal = true;
                return result;
            }
        }

        if (!s) {
            warn_unseen(t, now);
            return std::nullopt;
        }

        // The kill does not resolve the session. It stays tracked until a snapshot shows it ended,
        // and the first branch then returns the parked result.
        if (!s->gate_escalation.empty() && !t.parked) {
            t.parked = true;
            t.park_reason = s->gate_escalation;
            if (auto sent = kill(t, *s, fmt::format("эскалация паркуется для человека: {}",
                                                    s->gate_escalation));
                !sent) {
                return std::unexpected(std::move(sent.error()));
            }
        }

        if (s->state == SessionState::idle) {
            // New output restarts the quiet spell even if the session was never seen leaving idle.
            // With a threshold of 60 s, idle seen at 100 and new output at 130, the kill comes at
            // 190 and not at 160.
            if (!t.idle_since || t.last_stream_seq != s->stream_seq) t.idle_since = now;
            t.last_stream_seq = s->stream_seq;
            if (now - *t.idle_since >= idle_threshold_) {
                if (auto sent = kill(t, *s, fmt::format("сессия простаивает без нового вывода {} с "
                                                        "— к человеку",
                                                        seconds_of(idle_threshold_)));
                    !sent) {
                    return std::unexpected(std::move(sent.error()));
                }
                // Unlike a parked session, this one is resolved at once, without waiting for the
                // kill to show in a snapshot.
                WaveResult result = result_of(t, SessionState::idle);
                result.needs_human = true;
                return result;
            }
        } else {
            t.idle_since.reset();
            t.last_stream_seq = s->stream_seq;
        }

        // Without a gate_wait setting a session may wait at its gate for as long as it likes. With
        // one, the time counts from the round that first saw it waiting.
        if (context_.gate_wait && s->state == SessionState::waiting_gate && !t.parked) {
            if (!t.gate_since) t.gate_since = now;
            if (now - *t.gate_since >= *context_.gate_wait) {
                t.parked = true;
                // A park without a reason marks a gate that got no decision in time, as opposed to
                // an escalation, which keeps its text.
                t.park_reason.reset();
                if (auto sent = kill(t, *s, fmt::format("решения по гейту нет {} с — задача "
                                                        "паркуется",
                                                        context_.gate_wait->count()));
                    !sent) {
                    return std::unexpected(std::move(sent.error()));
                }
            }
        } else if (s->state != SessionState::waiting_gate) {
            // Leaving the gate drops the timer, so the next gate gets the full wait again.
            t.gate_since.reset();
        }
        return std::nullopt;
    }

    // The wave's own kill of the session, for `why`: it leaves what the agent started and left
    // running (a server the next session may use), as the agent's own end does.
    std::expected<void, SchedulerError> kill(const Tracked& t, const SessionSnapshot& s,
                                             std::string why) {
        // Names the generation seen in the snapshot, so the kill is for that session and not just
        // for whatever holds the key.
        return send_op(context_, orchestrator::KillSessionOp{.key = t.key,
                                                             .gen = s.gen,
                                                             .leave_servers = true,
                                                             .why = std::move(why)});
    }

    static long long seconds_of(nanoseconds d) {
        return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }

    // A session that never shows up runs no timer: the orchestrator records every spawn it
    // gets (Failed when the start fails), so this should not last; say so once when it does.
    void warn_unseen(Tracked& t, util::MonoTime now) {
        // The idle threshold serves here too, counted from the start of the watch because an
        // unseen session has no state to time.
        if (t.warned_unseen || now - started_ < idle_threshold_) return;
        t.warned_unseen = true;
        log::warn(
            kTarget, "сессия волны так и не появилась в снимке — ждём статус задачи",
            {{"key", t.key},
             {"secs", std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()}});
    }

    // The earliest of the next poll and all running timers. With the last poll at 100, an interval
    // of 2 s and an idle deadline at 101, the watch wakes at 101.
    util::MonoTime next_wake(nanoseconds interval) const {
        const util::MonoTime now = clock_.mono_now();
        util::MonoTime wake = *last_poll_ + interval;
        for (const Tracked& t : tracked_) {
            if (t.idle_since) wake = std::min(wake, *t.idle_since + idle_threshold_);
            if (t.gate_since && context_.gate_wait) {
                wake = std::min(wake, *t.gate_since + *context_.gate_wait);
            }
        }
        return std::max(wake, now + kShortestSleep);
    }

    RunnerState& run_;
    RunnerContext& context_;
    // Must stay declared before started_, which is read from it: members are initialized in the
    // order of declaration.
    const util::Clock& clock_;
    const util::MonoTime started_;
    const nanoseconds idle_threshold_;
    std::vector<Tracked> tracked_;
    std::vector<WaveResult> results_;
    // The states of the last answered poll; an issue missing here is treated as still open.
    std::map<std::string, IssueState> statuses_;
    std::uint64_t polls_ = 0;
    std::optional<util::MonoTime> last_poll_;
};

}  // namespace

nanoseconds wave_poll_interval(double used_fraction) {
    // Written as a negation so that a fraction that is not a number also gets the base interval,
    // since every comparison with it is false.
    if (!(used_fraction >= 0.5)) return kPollBase;
    // Maps the upper half of the budget to 0..1: at 0.75 used the share is 0.5 and the interval 2
    // + 14 = 16 s. The cap keeps it at 30 s when more than the whole budget is used.
    const double share = std::min(1.0, (used_fraction - 0.5) * 2.0);
    return kPollBase + std::chrono::duration_cast<nanoseconds>(
                           std::chrono::duration<double, std::nano>(share * kPollSpread.count()));
}

// The name has to be checked as well, because a "Ready to Release" issue can have the open type
// "started".
bool tracker_terminal(const IssueState& state) {
    return linear::ready_to_release_state(state.name) || linear::is_closed_state_type(state.type);
}

std::chrono::seconds idle_stall_threshold(const RunnerContext& context) {
    return effective_idle_timeout(context).value_or(kIdleStallWithoutSetting);
}

// Blocks until every session is resolved. An empty list returns an empty result at once, without a
// poll.
std::expected<std::vector<WaveResult>, SchedulerError> watch_wave(
    RunnerState& run, const std::vector<SpawnedSession>& spawned) {
    return WaveWatch(run, spawned).run();
}

}  // namespace kivo_core::scheduler
