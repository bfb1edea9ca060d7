/*
 * Builds the status record of a goal run from a snapshot of the runner's progress and applies the
 * later changes to it. build_goal_status copies the progress into a new record; mark_goal_failed
 * and begin_final_report then carry that record to its end. Report attempts share the proof.phases
 * list with the runner's own timings: begin_final_report opens the first one through
 * push_report_attempt, and finish_report_attempt closes the latest one still open. Escalation,
 * parking, branch and error texts pass through text_or_notice before they are stored.
 */
#include "daemon/goalstatus/build.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "core/util/redact.h"

namespace kivo_daemon {

namespace sched = kivo_core::scheduler;

namespace {

// Marks the report attempts among the proof timings; opening and finding an attempt both depend on
// this same text.
constexpr std::string_view kReportPhase = "report";

dto::WaveItemDto to_dto(const sched::WaveItem& item) {
    return {.issue = item.issue,
            .repo = item.repo,
            .bucket = std::string(sched::plan_bucket_text(item.bucket)),
            .wave = item.wave,
            .waits_on = item.waits_on};
}

std::vector<dto::WaveItemDto> to_dto(const std::vector<sched::WaveItem>& items) {
    std::vector<dto::WaveItemDto> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(to_dto(item));
    return out;
}

dto::WavePlanDto to_dto(const sched::PlanSummary& plan) {
    dto::WavePlanDto out;
    out.waves.reserve(plan.waves.size());
    // A wave is itself a list of items, so this picks the list overload, which keeps the items in
    // order.
    for (const auto& wave : plan.waves) out.waves.push_back(to_dto(wave));
    out.parked = to_dto(plan.parked);
    out.max_wave = plan.max_wave;
    out.done = plan.done;
    return out;
}

dto::VerifyAttemptDto to_dto(const sched::VerifyAttempt& a) {
    return {.issue = a.issue,
            .sweep = a.sweep,
            .wave = a.wave,
            .attempt = a.attempt,
            .verdict = std::string(sched::attempt_verdict_text(a)),
            .reason = a.reason,
            .at = a.at,
            .source_issue = a.source_issue,
            .repair_issue = a.repair_issue};
}

// A report attempt carries the run id where other timings carry an issue, so both the id and the
// phase have to match.
bool is_report_of(const dto::ProofPhaseTimingDto& t, std::string_view run_id) {
    return t.issue == run_id && t.phase == kReportPhase;
}

// a − b, clamped to the range of the type instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        // The sign of b tells which end was passed: the maximum minus -1 gives the maximum, the
        // minimum minus 1 gives the minimum. With b at 0 nothing can overflow.
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Escalation and parking texts quote git, the verifier and the tracker: the status (stored,
// served, and the final report's dossier) never carries one that may hold a credential.
std::vector<std::string> checked_texts(const std::vector<std::string>& texts) {
    // Each text yields one entry in the same order, so a hidden text still counts as an escalation
    // or a parking.
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        out.push_back(
            kivo_core::util::text_or_notice(text, kivo_core::util::kCheckDetailsHiddenNotice));
    }
    return out;
}

}  // namespace

dto::GoalStatusDto build_goal_status(std::string_view run_id, std::string_view target,
                                     const sched::GoalProgress& progress,
                                     const std::vector<std::string>& warnings) {
    dto::GoalStatusDto s;
    s.goal_id = std::string(run_id);
    s.target = std::string(target);
    if (progress.end) {
        // A failed or stopped run gets its phase from the caller, never from here.
        s.phase = "done";
        // The wave in flight is left empty here, since an ended run has none.
        s.end = std::string(sched::run_end_text(*progress.end));
    } else {
        s.phase = "running";
        s.wave = progress.wave;
    }
    for (const auto& [issue, outcome] : progress.outcomes) {
        s.outcomes.emplace(issue, sched::outcome_text(outcome));
    }
    s.verify_history.reserve(progress.verify_history.size());
    for (const auto& a : progress.verify_history) s.verify_history.push_back(to_dto(a));
    s.issues.reserve(progress.issues.size());
    for (const auto& f : progress.issues) {
        s.issues.push_back({.identifier = f.identifier, .title = f.title, .status = f.status});
    }
    s.proof.phases.reserve(progress.proof_phases.size());
    for (const auto& t : progress.proof_phases) {
        s.proof.phases.push_back({.issue = t.issue,
                                  .phase = t.phase,
                                  .attempt = t.attempt,
                                  .started_at = t.started_at,
                                  .duration_ms = t.duration_ms});
    }
    s.proof.issues.reserve(progress.proof_issues.size());
    for (const auto& f : progress.proof_issues) {
        s.proof.issues.push_back({.issue = f.issue,
                                  .profile = f.profile,
                                  .cache = f.cache,
                                  .full_run_reason = f.full_run_reason});
    }
    s.spawn_waves = progress.spawn_waves;
    s.slot_waits = progress.slot_waits;
    s.escalations = checked_texts(progress.escalations);
    s.parked = checked_texts(progress.parked);
    s.removed_branches = checked_texts(progress.removed_branches);
    // This assignment replaces the whole list, so it has to come before the slot and tracker
    // warnings are appended.
    s.warnings = warnings;
    // A session that waits for a start slot is no failure, but its issue does not move on until
    // someone frees one.
    s.warnings.insert(s.warnings.end(), progress.slot_waiting.begin(), progress.slot_waiting.end());
    // While the tracker does not answer the run waits and asks again; the status says why it
    // does not move on.
    if (progress.tracker_trouble) {
        // The prefix and the failure are joined first and checked as one text.
        s.warnings.push_back(kivo_core::util::text_or_notice(
            fmt::format("{}: {}", kTrackerTroubleWarning, *progress.tracker_trouble),
            kivo_core::util::kCheckDetailsHiddenNotice));
    }
    s.plan = to_dto(progress.plan);
    s.armed = true;  // the GET /goal answer puts the daemon's own flag here
    s.stage = std::string(sched::stage_text(progress.stage));
    s.sweep = progress.sweep;
    return s;
}

// The caller may pass raw error text, as it is checked here. An end the runner already reported is
// kept; a status built while the run was going has none and gets "interrupted".
void mark_goal_failed(dto::GoalStatusDto& status, std::string_view error) {
    status.phase = "failed";
    status.error =
        kivo_core::util::text_or_notice(error, kivo_core::util::kCheckDetailsHiddenNotice);
    status.wave.clear();
    if (!status.end) status.end = "interrupted";
}

// Fill status.models before the call, as goal_task does: the reporter is read once, here, and a
// later change of the models does not reach the report.
void begin_final_report(dto::GoalStatusDto& status, const kivo_core::util::Clock& clock) {
    const bool terminal =
        status.phase == "done" || status.phase == "failed" || status.phase == "stopped";
    // Every status the goal task builds passes through here; only the first terminal one acts.
    if (!terminal || status.final_report) return;

    std::string provider = "claude";
    std::string model = "haiku";
    if (status.models && status.models->reporter) {
        const auto& slot = *status.models->reporter;
        // An empty provider keeps the default while the model is taken as given: a slot with no
        // provider and model "m" gives claude with "m".
        if (!slot.provider.empty()) provider = slot.provider;
        model = slot.model;
    }
    dto::FinalReportDto report;
    report.state = "preparing";
    report.provider = provider;
    report.model = model;
    // The requested pair starts equal to the pair in use. The strings are moved only now, after
    // the copies above were made; moving them earlier would leave nothing dependable to copy.
    report.requested_provider = std::move(provider);
    report.requested_model = std::move(model);
    report.generation = 1;
    report.refreshing = false;
    status.final_report = std::move(report);

    // The run's own id goes in as the issue of the timing, which is what finish_report_attempt
    // later searches for.
    push_report_attempt(status.proof.phases, status.goal_id, kivo_core::util::now_epoch_ms(clock));
}

void push_report_attempt(std::vector<dto::ProofPhaseTimingDto>& phases, std::string_view run_id,
                         std::int64_t start_ms) {
    // Attempts are numbered from 1 by counting this run's report entries, open or closed: with two
    // in the list the new one is 3. Timings of issues and of other phases do not count.
    std::uint32_t earlier = 0;
    for (const auto& t : phases) {
        if (is_report_of(t, run_id)) ++earlier;
    }
    // The missing duration is what marks the attempt as open.
    phases.push_back({.issue = std::string(run_id),
                      .phase = std::string(kReportPhase),
                      .attempt = earlier + 1,
                      .started_at = start_ms,
                      .duration_ms = std::nullopt});
}

void finish_report_attempt(dto::GoalStatusDto& status, const kivo_core::util::Clock& clock) {
    const std::int64_t now = kivo_core::util::now_epoch_ms(clock);
    auto& phases = status.proof.phases;
    // Searching from the back finds the newest attempt first. Closed ones are skipped, and the
    // return after the first match leaves any older open attempt as it is.
    for (auto it = phases.rbegin(); it != phases.rend(); ++it) {
        if (!is_report_of(*it, status.goal_id) || it->duration_ms) continue;
        const std::int64_t elapsed = saturating_sub(now, it->started_at);
        // A negative difference has to become 0 before the cast, or it would turn into a huge
        // unsigned duration. Started at 5000, an attempt closed at 7500 gets 2500, and one closed
        // at 4000 gets 0.
        it->duration_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
        return;
    }
}

}  // namespace kivo_daemon
