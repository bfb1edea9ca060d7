/*
 * Runs one agent session from spawn to end and tells the caller how it ended. The generation and
 * the newest stored event are noted first, then the mode, the auto mark and the spawn are sent,
 * and the wait accepts only a newer generation and, for an idle session, a newer answer.
 * Afterwards the session is released if it finished its turn and killed otherwise. Snapshots
 * supply the session's state and the run store its answers; a stop or a closed channel leaves at
 * once as an error, whereas a timeout is an ordinary result with no state.
 */
#include "core/scheduler/session_drive.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/orchestrator/session_record.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/git_bounded.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/slot_watch.h"
#include "core/scheduler/submodules.h"
#include "core/util/json_value.h"
#include "core/util/log.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::session";

using orchestrator::SessionState;

// Stored events read per page when looking backwards for a result.
constexpr std::int64_t kResultPage = 64;
// However long the deadline, the wait looks again this often.
constexpr std::chrono::seconds kRoundAtMost{2};

// The newest session `key` of a generation above `baseline`, as (state, gen). The snapshot is
// held only for this look-up.
std::optional<std::pair<SessionState, std::uint64_t>> newer_session(RunnerContext& context,
                                                                    std::string_view key,
                                                                    std::uint64_t baseline) {
    const orchestrator::SnapshotPtr snapshot = context.snapshots.get();
    // No snapshot yet is treated like an absent session, so the caller simply keeps waiting.
    if (!snapshot) return std::nullopt;
    for (const orchestrator::SessionSnapshot& s : snapshot->sessions) {
        if (s.key == key && s.gen > baseline) return std::pair{s.state, s.gen};
    }
    return std::nullopt;
}

// The generation to wait past. A key not seen before gives 0, so a first session numbered 1 or
// higher already counts as newer.
std::uint64_t current_gen(RunnerContext& context, std::string_view key) {
    const orchestrator::SnapshotPtr snapshot = context.snapshots.get();
    if (!snapshot) return 0;
    for (const orchestrator::SessionSnapshot& s : snapshot->sessions) {
        if (s.key == key) return s.gen;
    }
    return 0;
}

// Any result event ends the turn, an error result without a text too: waiting on would only
// run out the time limit.
bool has_result(RunnerContext& context, std::string_view key, std::int64_t after_seq) {
    // Without a store this is always false, so an idle session is then waited on until it turns
    // done or failed, or the time runs out.
    return context.store &&
           newest_result(*context.store, context.run_id, key, after_seq).has_value();
}

}  // namespace

std::chrono::seconds session_time_limit(const RunnerContext& context) {
    return context.gate_wait.value_or(kSessionLimitWithoutGateWait);
}

std::int64_t stored_seq_mark(const RunnerContext& context, std::string_view key) {
    if (!context.store) return 0;
    // Reading backwards from the largest possible number with a page of one yields just the newest
    // row.
    auto newest = context.store->session_events_before(context.run_id, key,
                                                       std::numeric_limits<std::int64_t>::max(), 1);
    if (!newest) {
        // Without the mark an earlier spawn's answer may pass for this one's.
        log::warn(kTarget, "метка событий сессии не прочитана",
                  {{"key", key}, {"e", newest.error().text()}});
        return 0;
    }
    // With no events yet the mark is 0, and a row with a higher number counts as new.
    return newest->empty() ? 0 : newest->front().seq;
}

std::optional<std::string> last_result_text(const store::RunStore& store, std::string_view run_id,
                                            std::string_view key, std::int64_t after_seq) {
    std::optional<StoredResult> newest = newest_result(store, run_id, key, after_seq);
    // Merges two cases that newest_result keeps apart: no result at all, and a result that carries
    // no text.
    return newest ? std::move(newest->text) : std::nullopt;
}

// Walks the stored events from newest to oldest, a page at a time, and stops at the first result.
// An empty return means none was found after the mark or the store could not be read; a result
// without text is still returned, with its text empty, so that has_result can end the wait on it.
std::optional<StoredResult> newest_result(const store::RunStore& store, std::string_view run_id,
                                          std::string_view key, std::int64_t after_seq) {
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    for (;;) {
        auto page = store.session_events_before(run_id, key, before, kResultPage);
        if (!page) {
            log::warn(kTarget, "события сессии не прочитаны",
                      {{"key", key}, {"e", page.error().text()}});
            return std::nullopt;
        }
        for (const store::StreamEventRow& row : *page) {
            // Rows come newest first, so the first one at or below the mark proves that the rest
            // are older too.
            if (row.seq <= after_seq) return std::nullopt;
            // Exceptions are turned off for parsing: a malformed event gives a discarded value
            // instead of throwing out of the loop.
            const auto event = nlohmann::json::parse(row.event, nullptr, false);
            const std::string* kind = util::json::string_member(event, "kind");
            if (!kind || *kind != "result") continue;
            const nlohmann::json* raw = util::json::find_member(event, "raw");
            const std::string* text = raw ? util::json::string_member(*raw, "result") : nullptr;
            return StoredResult{text ? std::optional<std::string>(*text) : std::nullopt};
        }
        // A short page is the last one. With 100 events the first page holds 64 and the second 36,
        // which ends the search; with exactly 64, a further empty page ends it here, before back()
        // could be called on nothing.
        if (std::cmp_less(page->size(), kResultPage)) return std::nullopt;
        before = page->back().seq;
    }
}

// On a timeout the state stays empty, but `seen` and `gen` keep what an earlier round found, so
// the caller can still name the generation it has to kill.
std::expected<SessionEnd, SchedulerError> wait_session_end(std::chrono::nanoseconds timeout,
                                                           RunnerContext& context,
                                                           std::string_view key,
                                                           std::uint64_t baseline_gen,
                                                           std::int64_t after_seq) {
    const util::Clock& clock = *context.clock;
    const util::MonoTime deadline = clock.mono_now() + timeout;
    SessionEnd end;
    for (;;) {
        end.state.reset();
        if (auto found = newer_session(context, key, baseline_gen)) {
            end.seen = true;
            end.gen = found->second;
            const SessionState state = found->first;
            if (state == SessionState::done || state == SessionState::failed) {
                end.state = state;
                return end;
            }
            // Idle is also the pause between turns: only a stored answer ends the session.
            if (state == SessionState::idle && has_result(context, key, after_seq)) {
                end.state = state;
                return end;
            }
        }

        watch_slot_starvation(context);

        const util::MonoTime now = clock.mono_now();
        // Checked after the snapshot has been looked at, so even a zero timeout gets one look and
        // a session that ended at the last moment is not reported as timed out.
        if (now >= deadline) return end;
        // With 5 s left the wake-up is 2 s away, with 1 s left it is 1 s away. The cap matters
        // because answers are read from the store: one saved without a snapshot change is still
        // noticed in a later round.
        const util::MonoTime wake =
            now + std::min<std::chrono::nanoseconds>(deadline - now, kRoundAtMost);
        auto changed = wait_snapshot_change(context, clock.steady_time_of(wake));
        if (!changed) return std::unexpected(std::move(changed.error()));
    }
}

// Finds the commit the session starts from, trying the cheapest source first: the caller's head,
// then the ref files, then a git process bounded by the stop signal and a deadline. If all three
// fail, the spawn still goes out, without a start commit.
orchestrator::SpawnOp work_item_spawn(const RunnerContext& context, store::SessionSpec spec,
                                      std::string repo, std::string issue,
                                      std::optional<std::string> head) {
    std::optional<std::string> start_commit = std::move(head);
    if (!start_commit) start_commit = head_commit_from_files(spec.dir.native());
    if (!start_commit) {
        if (auto read = run_git(spec.dir.string(), {"rev-parse", "--verify", "HEAD"},
                                context.stop, util::deadline_in(kGitProbeLimit))) {
            start_commit = std::move(*read);
        } else {
            log::warn(kTarget, "HEAD worktree не прочитан — откат сессии не знает её начала",
                      {{"key", spec.key}, {"e", read.error()}});
        }
    }
    return {.spec = std::move(spec),
            .repo = std::move(repo),
            .issue = std::move(issue),
            .start_commit = std::move(start_commit)};
}

std::expected<DrivenSession, SchedulerError> drive_session(RunnerContext& context,
                                                           store::SessionSpec spec,
                                                           std::string_view issue,
                                                           std::string_view repo) {
    // Copied because `spec` is moved into the spawn while the key is still needed for the wait and
    // the closing operation.
    const std::string key = spec.key;
    // Both marks must be taken before the spawn is sent. If generation 3 is current, only 4 or
    // higher ends the wait; read after the spawn, the baseline could already be 4 and the new
    // session would be ignored until the deadline.
    const std::uint64_t baseline = current_gen(context, key);
    const std::int64_t after_seq = stored_seq_mark(context, key);

    if (auto sent = send_op(context, orchestrator::SetModeOp{key, context.autonomy}); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (auto sent = send_op(context, orchestrator::MarkAutoOp{key, context.key_prefix}); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    orchestrator::SpawnOp spawn = work_item_spawn(context, std::move(spec), std::string(repo), std::string(issue));
    if (auto sent = send_op(context, std::move(spawn)); !sent) {
        return std::unexpected(std::move(sent.error()));
    }

    auto end = wait_session_end(session_time_limit(context), context, key, baseline, after_seq);
    if (!end) return std::unexpected(std::move(end.error()));

    // Done and idle release the session; failed and a timeout kill it. Both operations carry the
    // generation that the wait saw, not just the key.
    auto sent = finished_turn(end->state)
                    ? send_op(context, orchestrator::ReleaseSessionOp{key, end->gen})
                    : send_op(context, orchestrator::KillSessionOp{
                                           .key = key,
                                           .gen = end->gen,
                                           .leave_servers = true,
                                           .why = fmt::format("сессия не закончила ход за {} с",
                                                              session_time_limit(context).count())});
    if (!sent) return std::unexpected(std::move(sent.error()));
    // The mark goes back with the state, so the caller can look up this session's answer without
    // picking up an earlier one.
    return DrivenSession{end->state, after_seq};
}

std::expected<DrivenSession, SchedulerError> run_session_to_end(RunnerContext& context,
                                                                std::string key, std::string prompt,
                                                                std::string_view issue,
                                                                std::string_view repo,
                                                                const std::filesystem::path& dir) {
    store::SessionSpec spec;
    spec.key = std::move(key);
    spec.dir = dir;
    spec.prompt = fmt::format("{}\n\n{}", prompt, kShipControlMarker);
    spec.permission_prompt_tool = "stdio";
    spec.model = context.executor_model;
    // A fix that moves a submodule's pointer without the submodule (a merge of the base, say)
    // has it follow, as the daemon's own rebase does; a worktree's only, never the shared
    // checkout's.
    const std::filesystem::path checkout = repo_checkout_path(context, repo);
    std::optional<std::string> anchor;
    // Taken before the session runs, as the comparison afterwards needs the state from before the
    // fix.
    if (context.worktrees && dir != checkout && has_submodules(dir)) {
        anchor = submodule_anchor(dir, context.stop);
    }
    auto driven = drive_session(context, std::move(spec), issue, repo);
    // Only a scheduler error skips the follow-up here, along with a missing or unchanged anchor. A
    // session that failed or ran out of time comes back as a value, so the submodules it moved are
    // still handled.
    if (!driven || !anchor || submodule_anchor(dir, context.stop) == anchor) return driven;
    // One left behind shows as a change, which the proof refuses.
    follow_submodules_or_tell(context, issue,
                              {.dir = dir,
                               .source_checkout = checkout,
                               .anchor = anchor,
                               .left = texts::kSubmoduleAfterFix});
    return driven;
}

// An empty state equals neither value, so a timeout counts as unfinished.
bool finished_turn(std::optional<SessionState> state) {
    return state == SessionState::done || state == SessionState::idle;
}

std::string session_end_text(std::optional<SessionState> state) {
    if (!state) return "None";
    return fmt::format("Some({})", orchestrator::debug_name(*state));
}

}  // namespace kivo_core::scheduler
