/*
 * Starts goal runs through launch_goal against a fake tracker and a temporary repository base, and
 * checks what the run's steps receive and how the run ends. The fixture's constructor points the
 * environment and the launcher parts at the fakes, and a test then sets the tracker's answer and
 * calls launch. In place of the real sweep steps the run gets EndAtPlan, which copies the run
 * context into a shared RunnerView and stops the run with an error. Tests read that view after
 * outcome_of has returned, when the run has ended. A view with an empty run_id therefore means
 * that planning was never reached.
 */
#include "daemon/goal/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/reviewer.h"
#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
namespace scheduler = kivo_core::scheduler;
using kivo_test::FakeReply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The label web is what ties this issue to a checkout: the fixture's KIVO_PRODUCT_REPOS holds
// web=site, so ENG-1 leads to the site directory under the base.
constexpr std::string_view kIssueAnswer =
    R"({"data":{"issue":{"identifier":"ENG-1","state":{"name":"Todo","type":"unstarted"},"labels":{"nodes":[{"name":"web"}]}}}})";

// What the runner was handed, seen from inside its planning step.
struct RunnerView {
    // Filled by the steps factory when the steps are built, while the fields below are filled
    // later, in plan.
    std::vector<std::filesystem::path> checkout_paths;
    std::string run_id, target;
    std::optional<std::string> key_prefix, resumed_from;
    std::optional<std::string> executor_model, judge_model, review_model;
    std::uint32_t fix_cap = 0;
    bool has_approval = false, merge_enabled = true, has_worktrees = false;
    std::optional<std::chrono::seconds> verify_timeout;
};

// Sweep steps that record the run and end it at its first plan with a runner error.
class EndAtPlan final : public scheduler::SweepSteps {
  public:
    // The view is shared, not owned alone: the run destroys its steps, and the test still reads
    // the record afterwards.
    EndAtPlan(std::shared_ptr<RunnerView> view) : view_(std::move(view)) {}
    void restore_repair_links(scheduler::RunnerState&,
                              const std::vector<kivo_core::store::ActionRow>&,
                              const std::vector<kivo_core::store::ActionRow>&) override {}
    std::string probe_repositories(scheduler::RunnerState&) override { return "head:0"; }
    // An empty list is a success, so the run goes on to plan without any issue; an error here
    // would be a different ending from the one the tests expect.
    std::expected<std::vector<kivo_core::linear::LinearIssue>, std::string> refresh_issues(
        scheduler::RunnerState&) override {
        return std::vector<kivo_core::linear::LinearIssue>{};
    }
    // Copies the values out of the context instead of keeping a reference, since the runner's
    // state does not outlive the run.
    std::expected<scheduler::SweepPlan, scheduler::SchedulerError> plan(
        scheduler::RunnerState& run, std::vector<kivo_core::linear::LinearIssue>) override {
        const auto& c = run.context;
        view_->run_id = c.run_id;
        view_->key_prefix = c.key_prefix;
        view_->resumed_from = c.resumed_from;
        view_->target = c.target;
        view_->executor_model = c.executor_model;
        view_->judge_model = c.judge_model;
        view_->fix_cap = c.fix_cap;
        view_->has_approval = c.approval.has_value();
        view_->merge_enabled = c.merge_enabled;
        view_->has_worktrees = c.worktrees != nullptr;
        view_->verify_timeout = c.verify_timeout;
        // The model is read from the concrete reviewer type; with another reviewer, or none, the
        // cast gives null and review_model stays empty.
        if (auto* codex = dynamic_cast<const scheduler::CodexReviewer*>(c.reviewer.get())) {
            view_->review_model = codex->model();
        }
        // This error is the run's planned ending: it comes back as the outcome text "scheduler:
        // orchestrator ops channel closed", which the tests use as proof that the runner was
        // reached.
        return std::unexpected(
            scheduler::SchedulerError::of(scheduler::SchedulerError::Kind::OpsChannelClosed));
    }
    // Since plan returns an error, a call here means the runner went on without a plan.
    // ADD_FAILURE marks the test failed but does not stop it, so a value must still be returned.
    std::expected<void, scheduler::SchedulerError> await_approval(
        scheduler::RunnerState&, const scheduler::SweepPlan&) override {
        ADD_FAILURE() << "no plan reaches approval";
        return {};
    }
    std::expected<std::vector<scheduler::WaveResult>, scheduler::SchedulerError> run_wave(
        scheduler::RunnerState&, const scheduler::SweepPlan&) override {
        ADD_FAILURE() << "no plan reaches a wave";
        return {};
    }
    void close_executor_phase(scheduler::RunnerState&, const scheduler::WaveResult&) override {}
    std::expected<void, scheduler::SchedulerError> run_pipeline(
        scheduler::RunnerState&, const scheduler::WaveResult&) override {
        return {};
    }

  private:
    std::shared_ptr<RunnerView> view_;
};

// A launcher over a fake tracker, a temporary repository base and the steps above.
class GoalLauncherTest : public testing::Test {
  protected:
    // The environment is set in the body, after the members are built, because it needs the fake's
    // URL and the directory's path. The parts borrow the fake tracker's budget and cache, so
    // linear is declared before parts and is destroyed after them.
    GoalLauncherTest() : linear(0, /*budget_on=*/false) {
        // LINEAR_API_KEY and KIVO_CODEX_BIN are unset so that values from the machine running the
        // tests cannot change a launch.
        env.set("KIVO_LINEAR_API_KEY", "lin_api_test")
            .set("LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_BASE_URL", linear.fake.url())
            .set("KIVO_REPO_BASE", base.path())
            .set("KIVO_PRODUCT_REPOS", "web=site")
            .set("KIVO_CODEX_BIN", std::nullopt)
            .set("KIVO_VERIFY_TIMEOUT_SEC", "0");
        // The sleeper returns at once, and reports false once a stop was requested, so waits of
        // the tracker clients cost the tests no time.
        parts.tracker_shared = kivo_core::linear::LinearShared{
            .budget = linear.budget,
            .sleep = [](std::chrono::nanoseconds,
                        std::stop_token stop) { return !stop.stop_requested(); },
            .resolve_cache = linear.cache};
        // The init capture copies the shared pointer, so the factory keeps the view alive by
        // itself and does not refer to the fixture.
        parts.steps = [view = view](const kivo_core::linear::LinearClient&,
                                    std::vector<std::filesystem::path> paths) {
            view->checkout_paths = std::move(paths);
            return std::make_unique<EndAtPlan>(view);
        };
        // The checkout exists from the start but has no manifest; tests that need a start to
        // succeed add one with write_manifest.
        std::filesystem::create_directories(base / "site");
    }

    // Writes a minimal manifest whose suite is the single command true. It must be on disk before
    // launch, as the run reads it from its own task.
    void write_manifest() {
        std::filesystem::create_directories(base / "site/.kivo");
        kivo_test::write_file(base / "site/.kivo/verify.toml",
                              "version = 1\nsuite = [[\"true\"]]\n");
    }

    // Makes fresh channels for each launch and keeps the far ends in the fixture: the test reads
    // the status and holds the approval sender open. The context's other fields keep their
    // defaults, so there are no earlier or queued runs and no claim function.
    std::expected<GoalRunTask, std::string> launch(const dto::GoalRequestDto& request) {
        auto [status_tx, status_rx] = kivo_core::util::watch(scheduler::GoalProgress{});
        auto [approval_tx, approval_rx] = kivo_core::util::watch(false);
        status = std::move(status_rx);
        approval = std::move(approval_tx);
        return launch_goal(request,
                           {.run_id = "goal-7",
                            .status = std::move(status_tx),
                            .approval = std::move(approval_rx)},
                           parts);
    }

    // A missing outcome fails the test without stopping it; the default outcome returned then lets
    // the caller's own checks run and report too.
    static GoalRunOutcome outcome_of(GoalRunTask& task) {
        auto end = task.outcome({});
        EXPECT_TRUE(end);
        return end.value_or(GoalRunOutcome{});
    }

    kivo_test::ScopedEnv env;
    kivo_test::TempDir base;
    kivo_test::FakeLinear linear;
    std::shared_ptr<RunnerView> view = std::make_shared<RunnerView>();
    // Passed by reference at each launch, so a test can change a part up to its call of launch.
    GoalLauncherParts parts;
    kivo_core::util::WatchReceiver<scheduler::GoalProgress> status;
    kivo_core::util::WatchSender<bool> approval;
};

// A refusal is the error of launch_goal itself, in contrast to the tests below, where a task
// starts and then ends as failed.
TEST_F(GoalLauncherTest, RefusalsStartNothing) {
    struct Row {
        std::string name;
        std::function<void(kivo_test::ScopedEnv&)> setup;
        dto::GoalRequestDto request;
        std::string want;
    };
    // The first two rows break the tracker settings, the last two leave them valid and ask for a
    // provider that the role does not take. The endpoint row uses plain http to a host that is not
    // loopback; the fake's own loopback URL passes the same check.
    const Row rows[] = {
        {"no tracker key",
         [](auto& e) { e.set("KIVO_LINEAR_API_KEY", std::nullopt); },
         {.target = "ENG-1"},
         "linear недоступен: linear: no API key (set KIVO_LINEAR_API_KEY) (нужен "
         "KIVO_LINEAR_API_KEY "
         "или ключница kivo:linear:api_key)"},
        {"unsafe endpoint",
         [](auto& e) { e.set("LINEAR_BASE_URL", "http://tracker.example/graphql"); },
         {.target = "ENG-1"},
         "linear недоступен: linear: unsafe base URL http://tracker.example/graphql — only the "
         "official Linear endpoint (https) or loopback is allowed (нужен KIVO_LINEAR_API_KEY или "
         "ключница kivo:linear:api_key)"},
        {"executor on codex",
         [](auto&) {},
         {.target = "ENG-1",
          .models = dto::GoalModelsDto{.executor = dto::ModelSlotDto{"codex", "o3"}}},
         "слот executor: провайдер 'codex' не поддерживается (роль ведёт claude)"},
        {"review on claude",
         [](auto&) {},
         {.target = "ENG-1",
          .models = dto::GoalModelsDto{.review = dto::ModelSlotDto{"claude", "opus"}}},
         "слот review: провайдер 'claude' не поддерживается (ревью ведёт codex)"},
    };
    for (const auto& row : rows) {
        // Lives for one row, so that a broken setting does not carry over: with the key still
        // unset, the slot rows would get the tracker's refusal instead of their own.
        kivo_test::ScopedEnv local;
        row.setup(local);
        auto launched = launch(row.request);
        ASSERT_FALSE(launched) << row.name;
        EXPECT_EQ(launched.error(), row.want) << row.name;
    }
    // The refusals are decided from the settings and the request alone, before the tracker is
    // asked anything.
    EXPECT_EQ(linear.fake.request_count(), 0u);
}

TEST_F(GoalLauncherTest, ARepositoryWithoutManifestEndsTheRunBeforeAnyStatus) {
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(std::string(kIssueAnswer));
    });
    // The launch succeeds although the manifest is missing: it is looked for inside the task, once
    // the issue's label has led to the site checkout.
    auto task = launch({.target = "ENG-1"});
    ASSERT_TRUE(task) << task.error();

    const GoalRunOutcome end = outcome_of(*task);
    EXPECT_EQ(end.kind, GoalRunOutcome::Kind::failed);
    // Compared by its start, because the rest of the text is the reason why the file could not be
    // read.
    EXPECT_THAT(
        end.text.value_or(""),
        StartsWith("отказ запуска цели: " + (base / "site/.kivo/verify.toml") + " не читается: "));
    // Version 0 means that nothing was published after the channel was made, so watchers of the
    // status never see this run as begun.
    EXPECT_EQ(status.version(), 0u);
    EXPECT_TRUE(view->run_id.empty());  // the runner never started
}

TEST_F(GoalLauncherTest, ATargetThatNamesNothingEndsTheRun) {
    // A project search without a candidate: the resolver recognised nothing.
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(R"({"data":{"projects":{"nodes":[]}}})");
    });
    // This text does not have the form of an issue key, so the target is looked up by a project
    // search, unlike ENG-404 below.
    auto task = launch({.target = "что-нибудь"});
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(outcome_of(*task),
              (GoalRunOutcome{GoalRunOutcome::Kind::failed,
                              "target 'что-нибудь' не распознан как issue/project/cycle — LOOP не "
                              "поддерживает initiative и произвольные строки"}));
    EXPECT_EQ(status.version(), 0u);
    EXPECT_TRUE(view->run_id.empty());
}

// Follows each value of the request, the environment and the tracker's answer to the place where
// the runner sees it.
TEST_F(GoalLauncherTest, TheRunReachesTheRunnerWithEverythingTheLauncherBuilt) {
    write_manifest();
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(std::string(kIssueAnswer));
    });
    // Must exist before the launch, since the failure is logged while the task runs.
    kivo_test::LogCapture log;
    // The executor slot has an empty provider, which is accepted, and a short model name; the
    // judge slot is left out. The checks below show opus turned into claude-opus-4-8, o3 passed on
    // unchanged, and no judge model set.
    auto task = launch({.target = "ENG-1",
                        .fix_cap = 5,
                        .models = dto::GoalModelsDto{.executor = dto::ModelSlotDto{"", "opus"},
                                                     .review = dto::ModelSlotDto{"codex", "o3"}},
                        .resumed_from = "goal-6"});
    ASSERT_TRUE(task) << task.error();

    const GoalRunOutcome end = outcome_of(*task);
    EXPECT_EQ(end, (GoalRunOutcome{GoalRunOutcome::Kind::failed,
                                   "scheduler: orchestrator ops channel closed"}));
    EXPECT_THAT(log.lines_with("прогон цели упал"),
                ElementsAre(HasSubstr("e=\"scheduler: orchestrator ops channel closed\"")));
    // A lower bound, as the test does not fix how many updates a run publishes.
    EXPECT_GE(status.version(), 1u);  // the first status went out before the runner

    EXPECT_EQ(view->run_id, "goal-7");
    // The run's sessions are named, and their events stored, under the run id: that is where
    // the stages look for a judge's or a creator's answer.
    EXPECT_EQ(view->key_prefix, "goal-7");
    EXPECT_EQ(view->resumed_from, "goal-6");
    EXPECT_EQ(view->target, "ENG-1");
    EXPECT_EQ(view->executor_model, "claude-opus-4-8");
    EXPECT_EQ(view->judge_model, std::nullopt);
    EXPECT_EQ(view->review_model, "o3");
    EXPECT_EQ(view->fix_cap, 5u);
    EXPECT_TRUE(view->has_approval);
    EXPECT_TRUE(view->has_worktrees);
    // KIVO_VERIFY_TIMEOUT_SEC is "0" in the fixture, and zero arrives as no timeout, not as a
    // limit of zero seconds.
    EXPECT_EQ(view->verify_timeout, std::nullopt);
    // The product's checkout and the issue's worktree under it.
    ASSERT_EQ(view->checkout_paths.size(), 2u);
    // The size check above is an ASSERT so that these indexes stay in range.
    EXPECT_EQ(view->checkout_paths[0], std::filesystem::path(base / "site"));
    // The worktree path is built from the checkout, the run id and the issue: site, goal-7 and
    // ENG-1 give site.worktrees/goal-7/ENG-1.
    EXPECT_EQ(view->checkout_paths[1], std::filesystem::path(base / "site.worktrees/goal-7/ENG-1"));
}

// An issue the tracker answers with null does not end the start, unlike a target that is not
// recognised at all. Without the issue there is no label and so no checkout, which is why no
// manifest is written here.
TEST_F(GoalLauncherTest, ATargetTheTrackerCannotFindStillReachesTheRunner) {
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(R"({"data":{"issue":null}})");
    });
    auto task = launch({.target = "ENG-404"});
    ASSERT_TRUE(task) << task.error();
    const GoalRunOutcome end = outcome_of(*task);
    EXPECT_EQ(end.text, "scheduler: orchestrator ops channel closed");
    EXPECT_EQ(view->target, "ENG-404");
    EXPECT_THAT(view->checkout_paths, IsEmpty());
}

TEST_F(GoalLauncherTest, AnAbortEndsTheRunCancelled) {
    write_manifest();
    // The pre-flight waits on a rate limit until the abort.
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply{.status = 429, .headers = {{"Retry-After", "30"}}, .body = ""};
    });
    // This sleeper is separate from the tracker clients' one, which returns at once. It has to be
    // a real wait that a stop can cut, or the 30 seconds of Retry-After would not hold the run
    // until the abort.
    parts.preflight_sleep = kivo_core::util::sleep_unless_stopped;
    auto task = launch({.target = "ENG-1"});
    ASSERT_TRUE(task) << task.error();
    // The abort may land before the first request or during the wait; the outcome must be
    // cancelled in both cases, and the runner must not have started.
    task->abort();
    EXPECT_EQ(outcome_of(*task).kind, GoalRunOutcome::Kind::cancelled);
    EXPECT_TRUE(view->run_id.empty());
}

}  // namespace
}  // namespace kivo_daemon
