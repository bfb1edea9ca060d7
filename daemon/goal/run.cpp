#include "daemon/goal/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "core/linear/state.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/issue_pipeline.h"
#include "core/scheduler/rate_window.h"
#include "core/scheduler/status_publish.h"
#include "core/util/log.h"
#include "core/util/redact.h"
#include "core/verify/manifest.h"
#include "core/verify/path_component.h"
#include "core/verify/run_git.h"
#include "core/util/text.h"

namespace kivo_daemon {

namespace linear = kivo_core::linear;
namespace scheduler = kivo_core::scheduler;
namespace log = kivo_core::log;

std::unique_ptr<scheduler::SweepSteps> goal_sweep_steps(
    const linear::LinearClient& /*stage_tracker*/,
    std::vector<std::filesystem::path> checkout_paths) {
    return std::make_unique<scheduler::GoalSweepSteps>(std::move(checkout_paths));
}

std::optional<linear::ResolvedTarget> preflight_goal_target(const linear::LinearClient& tracker,
                                                            std::string_view target,
                                                            const kivo_core::util::Sleeper& sleep,
                                                            std::stop_token stop) {
    for (;;) {
        auto resolved = linear::resolve_goal_target(tracker, target, stop);
        if (resolved) return std::move(*resolved);
        const auto* limited =
            std::get_if<linear::LinearError::RateLimited>(&resolved.error().value());
        if (limited == nullptr || stop.stop_requested()) return std::nullopt;
        const auto pause = scheduler::rate_limit_pause(limited->retry_after);
        log::warn("kivo_daemon", "linear rate limit на пре-флайте цели — ждём окно",
                  {{"secs", std::chrono::duration_cast<std::chrono::seconds>(pause).count()}});
        if (!sleep(pause, stop)) return std::nullopt;
    }
}

std::expected<void, std::string> check_goal_repositories(
    const scheduler::CheckoutContext& checkouts, const std::vector<linear::LinearIssue>& issues) {
    const scheduler::Fanout fanout = scheduler::group_fanout(issues);
    // Why each repository without a manifest has none, the issues that wait for one (each with
    // its repository), and the issues the refusal holds back beside them.
    std::vector<std::string> reasons;
    std::vector<std::string> needing;
    std::vector<std::string> beside;
    // A name from the product table is joined to the base as given: one that is not a single
    // path component would lead out of it, and no manifest is looked for there.
    for (const auto& group : fanout.groups) {
        if (!scheduler::is_path_component(group.repo)) {
            return std::unexpected(fmt::format(
                "отказ запуска цели: имя репозитория не годится для пути: \"{}\"", group.repo));
        }
    }
    for (const auto& group : fanout.groups) {
        auto manifest = kivo_core::verify::load_verify_manifest(
            scheduler::repo_checkout_path(checkouts, group.repo));
        if (manifest) {
            for (const auto& issue : group.issues) beside.push_back(issue.identifier);
            continue;
        }
        reasons.push_back(manifest.error());
        for (const auto& issue : group.issues) {
            needing.push_back(fmt::format("{} (репозиторий {})", issue.identifier, group.repo));
        }
    }
    if (reasons.empty()) return {};
    // Which issues are held back, and where each needs its manifest: the run's plan and issue
    // list stay empty, so this is the one place the operator learns it.
    std::string text = fmt::format(
        "отказ запуска цели: {} — не запущены задачи, которым нужен .kivo/verify.toml в их "
        "репозитории: {}",
        fmt::join(reasons, "; "), fmt::join(needing, ", "));
    if (!beside.empty()) {
        text += fmt::format("; с ними не запущены и {} — цель запускается, только когда манифест "
                            "есть в каждом её репозитории",
                            fmt::join(beside, ", "));
    }
    return std::unexpected(std::move(text));
}

std::expected<void, std::string> check_commit_identities(
    const scheduler::CheckoutContext& checkouts, const std::vector<linear::LinearIssue>& issues,
    std::stop_token stop) {
    for (const auto& group : scheduler::group_fanout(issues).groups) {
        const auto checkout = scheduler::repo_checkout_path(checkouts, group.repo);
        auto ident = scheduler::run_git(checkout.native(), {"var", "GIT_COMMITTER_IDENT"}, stop);
        if (ident || stop.stop_requested()) continue;
        // git's own words end with the line that says what it lacked.
        std::string_view said = kivo_core::util::trim(ident.error());
        if (const auto last = said.rfind('\n'); last != std::string_view::npos) {
            said.remove_prefix(last + 1);
        }
        return std::unexpected(fmt::format(
            "отказ запуска цели: git в репозитории {} не знает, от чьего имени коммитить ({}) — "
            "задайте git config user.name и git config user.email (для всех репозиториев: "
            "git config --global user.name …, git config --global user.email …)",
            group.repo, kivo_core::util::trim(said)));
    }
    return {};
}

std::expected<void, std::string> check_team_states(const linear::LinearClient& tracker,
                                                   const std::vector<linear::LinearIssue>& issues,
                                                   std::stop_token stop) {
    constexpr std::string_view kMoved[] = {linear::kWorkState, linear::kReleaseState};
    std::vector<std::string_view> asked;
    for (const linear::LinearIssue& issue : issues) {
        const std::string_view id = issue.identifier;
        const std::string_view team = id.substr(0, std::min(id.rfind('-'), id.size()));
        if (std::ranges::find(asked, team) != asked.end()) continue;
        asked.push_back(team);
        auto missing = linear::missing_team_states(tracker, id, kMoved, stop);
        if (stop.stop_requested()) return {};
        if (!missing) {
            log::warn("kivo_daemon",
                      "состояния команды не прочитаны на пре-флайте цели — проверка пропущена",
                      {{"team", team},
                       {"e", kivo_core::util::text_or_notice(
                                 missing.error().to_string(),
                                 kivo_core::util::kCheckDetailsHiddenNotice)}});
            continue;
        }
        if (missing->empty()) continue;
        std::vector<std::string> quoted;
        for (const std::string& name : *missing) quoted.push_back(fmt::format("\"{}\"", name));
        return std::unexpected(fmt::format(
            "отказ запуска цели: в команде {} нет {} {} — задачи двигаются по состояниям с "
            "точными именами \"{}\" и \"{}\"",
            team, quoted.size() == 1 ? "состояния" : "состояний", fmt::join(quoted, ", "),
            linear::kWorkState, linear::kReleaseState));
    }
    return {};
}

namespace {

// Why a run ended early, and whether it is the runner's failure, which is logged (a refused
// target or a stop is not).
struct RunFailure {
    std::string text;
    bool runner_failed = false;
};

// The launch's checks of the resolved target: a target the tracker does not know as an issue,
// project or cycle, a repository the goal cannot work in, or a team without the states issues
// are moved to, refuses the goal.
std::expected<void, RunFailure> check_goal_target(GoalRun& run,
                                                  const linear::ResolvedTarget& resolved) {
    if (resolved.kind == linear::TargetKind::Unrecognized && resolved.issues.empty()) {
        return std::unexpected(RunFailure{
            fmt::format("target '{}' не распознан как issue/project/cycle — LOOP не поддерживает "
                        "initiative и произвольные строки",
                        run.context.target)});
    }
    if (auto checked = check_goal_repositories(run.context, resolved.issues); !checked) {
        return std::unexpected(RunFailure{std::move(checked.error())});
    }
    if (auto checked = check_commit_identities(run.context, resolved.issues, run.context.stop);
        !checked) {
        return std::unexpected(RunFailure{std::move(checked.error())});
    }
    // Watched as the resolve is: a read of the states that is retried shows in the status.
    std::expected<void, std::string> states;
    (void)scheduler::call_watched(run.context, scheduler::GoalProgress{}, /*only_in_trouble=*/true,
                                  [&](std::stop_token call_stop) {
                                      states = check_team_states(run.tracker, resolved.issues,
                                                                 call_stop);
                                  });
    if (!states) return std::unexpected(RunFailure{std::move(states.error())});
    return {};
}

std::expected<void, RunFailure> run_goal_steps(GoalRun& run, std::stop_token stop) {
    auto& context = run.context;
    context.stop = stop;
    const std::string target = context.target;

    // Beside the pre-flight and its check of the team's states, the status says so while the
    // tracker's requests fail and are retried; the first status a run publishes otherwise comes
    // after them.
    std::optional<linear::ResolvedTarget> resolved;
    (void)scheduler::call_watched(context, scheduler::GoalProgress{}, /*only_in_trouble=*/true,
                                  [&](std::stop_token call_stop) {
                                      resolved = preflight_goal_target(
                                          run.tracker, target, run.preflight_sleep, call_stop);
                                  });
    if (resolved) {
        if (auto checked = check_goal_target(run, *resolved); !checked) return checked;
    }
    if (stop.stop_requested()) {
        return std::unexpected(RunFailure{
            scheduler::SchedulerError::of(scheduler::SchedulerError::Kind::Stopped).to_string()});
    }

    scheduler::GoalProgress progress;
    scheduler::publish_goal_status(context, progress, {}, std::nullopt);

    std::vector<std::filesystem::path> checkout_paths;
    if (auto items = scheduler::wait_linear_window(context, run.tracker, progress)) {
        // A pre-flight the tracker did not answer checked nothing: the first answer is
        // checked instead, before anything is planned or started.
        if (!resolved) {
            if (auto checked = check_goal_target(run, items->target); !checked) return checked;
        }
        checkout_paths = scheduler::fanout_checkout_paths(context, items->target.issues);
    }

    if (!run.steps) return std::unexpected(RunFailure{std::string(kNoSweepSteps), true});
    auto steps = run.steps(run.stage_tracker, std::move(checkout_paths));
    auto ran = scheduler::run_scheduler(context, run.tracker, *run.board, progress, *steps);
    if (!ran) {
        // An abort is the caller's doing, not a failure of the run.
        const bool stopped = ran.error().kind == scheduler::SchedulerError::Kind::Stopped;
        return std::unexpected(RunFailure{ran.error().to_string(), !stopped});
    }
    return {};
}

}  // namespace

GoalRunResult run_goal(GoalRun run, std::stop_token stop) {
    auto ran = run_goal_steps(run, stop);
    if (ran) return {};
    // The one way out of a run's failure, to the log and to the stored status: a tracker or git
    // text may quote the tracker's key (which is masked, its value being known) or another
    // credential (the whole text is then replaced).
    std::string text = kivo_core::util::text_or_notice(
        kivo_core::util::mask_secret(ran.error().text, run.tracker.api_key()),
        kivo_core::util::kCheckDetailsHiddenNotice);
    if (ran.error().runner_failed) log::error("kivo_daemon", "прогон цели упал", {{"e", text}});
    return std::unexpected(std::move(text));
}

}  // namespace kivo_daemon
