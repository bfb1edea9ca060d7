/*
 * Turns a goal request into a running task. It builds the tracker clients, reads the settings,
 * checks the requested models, gathers everything into one run object and hands that to a spawned
 * task which calls run_goal. An unusable tracker or model comes back as error text before the
 * spawn, so an error means that no task was started. The factory at the end binds the long-lived
 * parts, leaving the request and its context to be given per launch.
 */
#include "daemon/goal/launcher.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/agent_env/spawn.h"
#include "core/scheduler/reviewer.h"
#include "core/scheduler/worktree.h"
#include "core/util/task.h"
#include "daemon/goal/settings.h"
#include "daemon/goal/tracker_client.h"

namespace kivo_daemon {

namespace linear = kivo_core::linear;
namespace scheduler = kivo_core::scheduler;

namespace {

// The limit of one codex review.
constexpr std::chrono::seconds kReviewTimeout{600};

// Both clients of a run come through here, so they are built over the same shared tracker state
// when the launcher has one, and from the configuration alone otherwise.
std::expected<linear::LinearClient, linear::LinearError> client_from(
    const linear::LinearConfig& config, const GoalLauncherParts& parts) {
    if (parts.tracker_shared) return linear::LinearClient::create(config, *parts.tracker_shared);
    return linear::LinearClient::create(config);
}

}  // namespace

std::expected<GoalRunTask, std::string> launch_goal(const dto::GoalRequestDto& request,
                                                    GoalLaunchContext context,
                                                    const GoalLauncherParts& parts) {
    const linear::LinearConfig config = tracker_config();
    auto tracker = client_from(config, parts);
    if (!tracker) {
        return std::unexpected(fmt::format(
            "linear недоступен: {} (нужен KIVO_LINEAR_API_KEY или ключница kivo:linear:api_key)",
            tracker.error().to_string()));
    }
    auto stage_tracker = client_from(config, parts);
    if (!stage_tracker) {
        return std::unexpected(
            fmt::format("linear недоступен: {}", stage_tracker.error().to_string()));
    }

    const GoalRunSettings settings = read_goal_settings(request, parts.env);
    // Stays at its defaults when the request names no models; otherwise it is replaced as a whole
    // by the checked set.
    GoalSlotModels models;
    if (request.models) {
        auto checked = check_goal_models(*request.models);
        if (!checked) return std::unexpected(std::move(checked.error()));
        models = std::move(*checked);
    }

    // Every tracker client of the run tells its failing requests to one place, which the run's
    // status shows while they are retried.
    auto trouble = std::make_shared<linear::TrackerTrouble>();
    *tracker = tracker->reporting_to(trouble);
    *stage_tracker = stage_tracker->reporting_to(trouble);
    // The board's tracker client is a copy of the run's: one rate budget for the whole run.
    auto board = std::make_unique<scheduler::VerifyBoard>(context.run_id, parts.runs, *tracker);
    // The same timeout also goes into the run's context below, so the board and the stages work to
    // one limit.
    board->verify_deadline = settings.verify_timeout;
    // The tracker is moved away here, so the board must already have taken its copy, and that copy
    // must come after the trouble reporting was attached.
    GoalRun run{
        .context = {},
        .tracker = std::move(*tracker),
        .stage_tracker = std::move(*stage_tracker),
        .board = std::move(board),
        .preflight_sleep = parts.preflight_sleep,
        .steps = parts.steps,
    };
    // Refers into the run itself, so every field has to be set before the run is moved into the
    // task.
    auto& c = run.context;
    c.status = std::move(context.status);
    c.tracker_trouble = std::move(trouble);
    c.worktrees = std::make_shared<scheduler::GitWorktrees>();
    c.target = settings.target;
    c.executor_model = std::move(models.executor);
    c.judge_model = std::move(models.judge);
    c.gate_wait = settings.gate_wait;
    c.verify_timeout = settings.verify_timeout;
    c.idle_timeout = settings.idle_timeout;
    c.fix_cap = settings.fix_cap;
    c.no_progress_cap = settings.no_progress_cap;
    c.review_max_rounds = settings.review_max_rounds;
    c.review_enabled = settings.review_enabled;
    c.autonomy = settings.autonomy;
    c.store = parts.runs;
    // The run's sessions and worktrees are named under its id, and MarkAuto files their
    // events under it too, which is where the stages read an agent's answer back.
    c.key_prefix = context.run_id;
    // Moving the id empties the context's own, so this has to follow the board's construction and
    // the key prefix, which both read it.
    c.run_id = std::move(context.run_id);
    // Copied, not moved: the request is const and still belongs to the caller.
    c.resumed_from = request.resumed_from;
    c.earlier_runs = std::move(context.earlier_runs);
    c.queued_runs = std::move(context.queued_runs);
    c.claim_issue = std::move(context.claim_issue);
    c.ops = std::move(context.ops);
    c.snapshots = std::move(context.snapshots);
    c.reviewer = std::make_shared<scheduler::CodexReviewer>(
        kivo_core::spawn::resolve_codex_bin(), std::move(models.review), kReviewTimeout);
    c.approval = std::move(context.approval);
    c.coverage_enabled = settings.coverage_enabled;
    c.fingerprint_guard = settings.fingerprint_guard;
    c.merge_enabled = settings.merge_enabled;

    // The run owns its board through a unique pointer and can't be copied, so it is moved into the
    // lambda. The lambda is mutable because it moves the run out again, which also means that it
    // can do its work only once.
    auto task =
        kivo_core::util::spawn("kivo_daemon", [run = std::move(run)](std::stop_token stop) mutable {
            return run_goal(std::move(run), std::move(stop));
        });
    return GoalRunTask(std::move(task));
}

// The returned launcher owns the parts and passes them on as const, so one launcher can start many
// runs. Each call uses up its own context.
GoalLauncher make_goal_launcher(GoalLauncherParts parts) {
    return
        [parts = std::move(parts)](const dto::GoalRequestDto& request, GoalLaunchContext context) {
            return launch_goal(request, std::move(context), parts);
        };
}

}  // namespace kivo_daemon
