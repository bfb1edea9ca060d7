#include "daemon/goal/final_reporter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/orchestrator/op.h"
#include "core/util/task.h"
#include "core/util/text.h"
#include "daemon/final_report/fallback.h"
#include "daemon/final_report/generator.h"
#include "daemon/final_report/reporter_slot.h"
#include "daemon/goal/slot.h"
#include "daemon/goalstatus/build.h"

namespace kivo_daemon::final_report {

namespace {

constexpr std::size_t kErrorLimit = 400;
constexpr std::string_view kAttemptsSpent = "две попытки reporter исчерпаны";
// A generation gets two generator calls: the first and one retry.
constexpr int kRoundsPerGeneration = 2;

bool wants_report(const dto::GoalStatusDto& status) {
    return status.final_report &&
           (status.final_report->state == "preparing" || status.final_report->refreshing);
}

std::size_t attempts_of(const dto::FinalReportDto& report, std::uint64_t generation) {
    return static_cast<std::size_t>(std::ranges::count(
        report.attempts, generation, &dto::FinalReportAttemptDto::generation));
}

// The run's entry in the goal slot's reporting set: whoever holds it is the run's one reporter.
// Dropping it takes the entry out, so no exit path (an exception included) leaves the run
// marked for the life of the process; a final store that took it out already releases it.
class ReportingClaim {
  public:
    // The claim on `run_id`; none when another reporter holds it.
    static std::optional<ReportingClaim> take(GoalSlot& slot, const std::string& run_id) {
        const bool inserted =
            slot.with_lock([&](GoalSlotState& s) { return s.reporting.insert(run_id).second; });
        if (!inserted) return std::nullopt;
        return ReportingClaim(slot, run_id);
    }

    ReportingClaim(ReportingClaim&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), run_id_(std::move(other.run_id_)) {}
    ReportingClaim& operator=(ReportingClaim&&) = delete;
    ~ReportingClaim() {
        if (slot_ != nullptr) slot_->end_reporting(run_id_);
    }

    // Takes the entry out; the caller holds the goal slot lock (`s` is its state).
    void end_locked(GoalSlotState& s) {
        if (slot_ == nullptr) return;
        s.reporting.erase(run_id_);
        slot_ = nullptr;
    }

  private:
    ReportingClaim(GoalSlot& slot, std::string run_id) : slot_(&slot), run_id_(std::move(run_id)) {}

    GoalSlot* slot_;
    std::string run_id_;
};

// `store_and_publish`, which also requires, when `generation` is given, that the run's report
// is still of that generation. With `finish`, the run's reporting ends in the same step, so a
// fresh report asked for right after this store finds no reporter running and starts its own.
bool store_if_current(const DaemonControl& control, dto::GoalStatusDto& status,
                      std::optional<std::uint64_t> generation = std::nullopt,
                      ReportingClaim* finish = nullptr) {
    return control.goal_slot().with_lock([&](GoalSlotState& s) {
        auto it = s.runs.find(status.goal_id);
        bool current = it != s.runs.end();
        if (current && generation) {
            const auto& report = it->second.final_report;
            current = report && report->generation == *generation;
        }
        if (current) {
            control.tables().upsert_goal_run(status);
            s.put_run(status);
        }
        if (finish != nullptr) finish->end_locked(s);
        return current;
    });
}

// A report that no reporter may write while the daemon is disarmed says so in its error.
void mark_waiting_for_arm(const DaemonControl& control, const std::string& run_id) {
    std::optional<dto::GoalStatusDto> current = control.goal_slot().get_run(run_id);
    if (!current || !wants_report(*current)) return;
    if (current->final_report->error == kReportWaitsForArm) return;
    current->final_report->error = std::string(kReportWaitsForArm);
    (void)store_if_current(control, *current, current->final_report->generation);
}

// Fallback report with `error`, report phase closed, stored; the reporter's work is over.
void conclude_with_fallback(const DaemonControl& control, dto::GoalStatusDto& status,
                            const store::ReportDossier& dossier, std::string_view error,
                            ReportingClaim& claim) {
    fallback_final_report(*status.final_report, dossier, error);
    finish_report_attempt(status);
    (void)store_if_current(control, status, std::nullopt, &claim);
}

// What a reporter task owns: shared handles only, and the run's dossier.
struct ReporterTask {
    DaemonControl control;
    std::shared_ptr<ReportGenerator> generator;
    std::string run_id;
    store::ReportDossier dossier;
    ReportingClaim claim;
};

enum class Next { done, retry };

// One attempt of the run's current generation, from a fresh read of its status.
Next report_round(ReporterTask& task, const std::stop_token& stop) {
    GoalSlot& slot = task.control.goal_slot();
    std::optional<dto::GoalStatusDto> status = slot.get_run(task.run_id);
    if (!status || !wants_report(*status)) return Next::done;
    dto::FinalReportDto& report = *status->final_report;

    dto::GoalModelsDto models;
    models.reporter = dto::ModelSlotDto{
        .provider = report.requested_provider.value_or(report.provider),
        .model = report.requested_model.value_or(report.model),
    };
    auto resolved = resolve_reporter_slot(models);
    if (!resolved) {
        conclude_with_fallback(task.control, *status, task.dossier, compact_error(resolved.error()),
                               task.claim);
        return Next::done;
    }

    const std::uint64_t asked = report.generation;
    const std::uint64_t generation = asked == 0 ? 1 : asked;
    if (attempts_of(report, asked) > 1) {
        const std::string error = report.error.value_or(std::string(kAttemptsSpent));
        conclude_with_fallback(task.control, *status, task.dossier, error, task.claim);
        return Next::done;
    }

    // The kill switch came between two attempts: nothing more is started while disarmed, and
    // the report waits for the daemon to be armed again.
    if (!task.control.is_armed()) {
        mark_waiting_for_arm(task.control, task.run_id);
        return Next::done;
    }

    report.generation = generation;
    const auto number = static_cast<std::uint32_t>(attempts_of(report, generation) + 1);
    report.attempts.push_back({.generation = generation,
                               .attempt = number,
                               .state = "running",
                               .provider = resolved->provider,
                               .model = resolved->model,
                               .tokens = 0,
                               .error = std::nullopt});
    if (!store_if_current(task.control, *status)) return Next::done;

    const GenerateResult answer = task.generator->generate(*resolved, task.dossier, stop);
    // The daemon is stopping: the attempt was cut off, not failed. It stays "running" as
    // stored, and the next start records it as interrupted and writes the report again.
    if (stop.stop_requested()) return Next::done;
    const std::uint64_t tokens = answer ? answer->tokens : answer.error().tokens;
    if (tokens > 0) {
        // A closed channel means the orchestrator is gone: the count has nowhere to go.
        (void)task.control.ops().send(kivo_core::orchestrator::RecordReportTokensOp{tokens}, stop);
    }

    // A fresh read: a newer generation or a forgotten run makes this answer worthless.
    status = slot.get_run(task.run_id);
    if (!status || !status->final_report || status->final_report->generation != generation) {
        return Next::done;
    }
    dto::FinalReportDto& fresh = *status->final_report;
    const std::optional<std::string> error =
        answer ? std::nullopt : std::optional(reporter_error_text(answer.error().message));
    for (auto& attempt : fresh.attempts) {
        if (attempt.generation != generation || attempt.attempt != number ||
            attempt.state != "running") {
            continue;
        }
        attempt.tokens = tokens;
        attempt.state = answer ? "succeeded" : "failed";
        attempt.error = error;
        break;
    }
    fresh.tokens = 0;
    for (const auto& attempt : fresh.attempts) fresh.tokens += attempt.tokens;

    if (answer) {
        const GeneratedFinalReport& written = answer->report;
        fresh.state = "ready";
        fresh.provider = std::exchange(fresh.requested_provider, std::nullopt)
                             .value_or(resolved->provider);
        fresh.model =
            std::exchange(fresh.requested_model, std::nullopt).value_or(resolved->model);
        fresh.summary = written.summary;
        fresh.delivered = written.delivered;
        fresh.reworked = written.reworked;
        fresh.attention = written.attention;
        fresh.error.reset();
        fresh.refreshing = false;
        finish_report_attempt(*status);
        (void)store_if_current(task.control, *status, generation, &task.claim);
        return Next::done;
    }

    fresh.error = error;
    if (attempts_of(fresh, generation) > 1) {
        fallback_final_report(fresh, task.dossier, *error);
        finish_report_attempt(*status);
        (void)store_if_current(task.control, *status, generation, &task.claim);
        return Next::done;
    }
    // The report phase stays open across the retry.
    return store_if_current(task.control, *status, generation) ? Next::retry : Next::done;
}

void final_reporter_task(ReporterTask task, const std::stop_token& stop) {
    for (int round = 0; round < kRoundsPerGeneration; ++round) {
        if (report_round(task, stop) == Next::done) return;
    }
    // `task.claim` ends the run's reporting as the task ends, whichever way it ends.
}

}  // namespace

std::expected<store::ReportDossier, std::string> freeze_report_dossier(
    const DaemonControl& control, const dto::GoalStatusDto& status) {
    const auto& runs = control.run_store();
    // Only a control built for handler tests lacks the run store.
    if (!runs) return std::unexpected(std::string("dossier persist: no run store"));
    return control.tables().freeze_or_load_dossier(*runs, status);
}

bool store_and_publish(const DaemonControl& control, dto::GoalStatusDto& status) {
    return store_if_current(control, status);
}

std::string compact_error(std::string_view text) {
    return kivo_core::util::compact_text(text, kErrorLimit);
}

std::string reporter_error_text(std::string_view message) {
    std::string text = "final reporter: ";
    text += message;
    return kivo_core::util::compact_text(text, kErrorLimit);
}

namespace {

// With no generator installed the run's report phase is only closed and stored (ending the
// reporting of `claim`, when one is held).
void close_without_generator(const DaemonControl& control, const std::string& run_id,
                             ReportingClaim* claim) {
    std::optional<dto::GoalStatusDto> current = control.goal_slot().get_run(run_id);
    if (!current) return;
    finish_report_attempt(*current);
    (void)store_if_current(control, *current, std::nullopt, claim);
}

// Starts the reporter of `status.goal_id` with `generator`, for the holder of the run's claim.
void report_with_claim(const DaemonControl& control, const dto::GoalStatusDto& status,
                       std::shared_ptr<ReportGenerator> generator, ReportingClaim claim) {
    GoalSlot& slot = control.goal_slot();

    // Frozen only for a run still in the run map, under the slot lock: a run forgotten
    // meanwhile must not get its dossier back.
    using Frozen = std::expected<store::ReportDossier, std::string>;
    std::optional<Frozen> frozen = slot.with_lock([&](GoalSlotState& s) -> std::optional<Frozen> {
        if (!s.runs.contains(status.goal_id)) return std::nullopt;
        return freeze_report_dossier(control, status);
    });
    if (!frozen) return;  // the claim ends the reporting
    Frozen& dossier = *frozen;
    if (dossier) {
        // The task gets the claim only when it starts: a refusal (the daemon is stopping)
        // leaves the report open for the next start and ends the reporting here.
        auto task = std::make_shared<ReporterTask>(ReporterTask{.control = control,
                                                                .generator = std::move(generator),
                                                                .run_id = status.goal_id,
                                                                .dossier = std::move(*dossier),
                                                                .claim = std::move(claim)});
        (void)slot.reporters().start("kivo_daemon", [task](std::stop_token stop) {
            final_reporter_task(std::move(*task), stop);
        });
        return;
    }

    std::optional<dto::GoalStatusDto> current = slot.get_run(status.goal_id);
    if (!current) return;  // the claim ends the reporting
    if (current->final_report) {
        dto::FinalReportDto& report = *current->final_report;
        const bool previous_stands = report.refreshing && !report.summary.empty();
        report.error = compact_error(dossier.error());
        report.refreshing = false;
        report.requested_provider.reset();
        report.requested_model.reset();
        if (!previous_stands) report.state = "failed";
    }
    finish_report_attempt(*current);
    (void)store_if_current(control, *current, std::nullopt, &claim);
}

}  // namespace

void run_final_reporter(const DaemonControl& control, const dto::GoalStatusDto& status) {
    if (!wants_report(status)) return;
    // No agent is started while disarmed: the report says it waits, and POST /arm starts it.
    if (!control.is_armed()) {
        mark_waiting_for_arm(control, status.goal_id);
        return;
    }
    std::shared_ptr<ReportGenerator> generator = control.report_generator();
    if (!generator) {
        close_without_generator(control, status.goal_id, nullptr);
        return;
    }
    std::optional<ReportingClaim> claim = ReportingClaim::take(control.goal_slot(), status.goal_id);
    if (!claim) return;
    report_with_claim(control, status, std::move(generator), std::move(*claim));
}

void resume_interrupted_report(const DaemonControl& control, const std::string& run_id,
                               std::string_view interrupted_error) {
    GoalSlot& slot = control.goal_slot();
    // Holding the claim first keeps the copy below current until it is stored: a report asked
    // for meanwhile finds it held and changes nothing, and a reporter already writing this
    // report (asked for since the daemon started serving) keeps its live attempt.
    std::optional<ReportingClaim> claim = ReportingClaim::take(slot, run_id);
    if (!claim) return;
    std::optional<dto::GoalStatusDto> status = slot.get_run(run_id);
    if (!status || !wants_report(*status)) return;

    dto::FinalReportDto& report = *status->final_report;
    bool changed = false;
    if (control.is_armed() && report.error == kReportWaitsForArm) {
        report.error.reset();
        changed = true;
    }
    for (auto& attempt : report.attempts) {
        if (attempt.generation != report.generation || attempt.state != "running") continue;
        attempt.state = "failed";
        attempt.error = std::string(interrupted_error);
        changed = true;
    }
    if (changed) {
        report.error = std::string(interrupted_error);
        // Stored only while the run is still in the run map: one forgotten since the copy
        // stays forgotten.
        if (!store_if_current(control, *status, report.generation)) return;
    }
    if (!control.is_armed()) {
        mark_waiting_for_arm(control, run_id);
        return;
    }
    std::shared_ptr<ReportGenerator> generator = control.report_generator();
    if (!generator) {
        close_without_generator(control, run_id, &*claim);
        return;
    }
    report_with_claim(control, *status, std::move(generator), std::move(*claim));
}

void resume_waiting_reports(const DaemonControl& control, std::string_view interrupted_error) {
    std::vector<std::string> run_ids = control.goal_slot().with_lock([](GoalSlotState& s) {
        std::vector<std::string> out;
        for (const auto& [run_id, status] : s.runs) {
            if (wants_report(status)) out.push_back(run_id);
        }
        return out;
    });
    for (const std::string& run_id : run_ids) {
        resume_interrupted_report(control, run_id, interrupted_error);
    }
}

}  // namespace kivo_daemon::final_report
