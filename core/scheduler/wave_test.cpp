/*
 * Waves are started against real git repositories, and the tests check what reaches the
 * orchestrator, in which order, and what the run records about it. Most of them read the
 * operations back from the rig's queue, so no agent runs. The last one connects the same run to a
 * live orchestrator with a scripted agent and lets run_wave_items both start and watch the wave.
 * The fixture offers one repository with a docs manifest and one plain directory, which a test
 * either turns into a repository or leaves as it is to make the worktree fail.
 */
#include "core/scheduler/wave.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/executor_prompt.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/worktree.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_repos.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"
#include "tests/support/wave_rig.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::IsEmpty;

// A wave 0 item with the fields these tests need. The description matters: a docs path named there
// as the only scope is what selects the docs profile.
PlanItem item(const std::string& identifier, const std::string& repo,
              const std::string& description = "") {
    PlanItem p;
    p.issue.identifier = identifier;
    p.issue.title = "Задача " + identifier;
    p.issue.description = description;
    p.repository = repo;
    p.wave = 0;
    return p;
}

// The exact text of a journalled wave event. The time is a constant, so an event recorded at any
// other clock time does not match.
std::string wave_event(const std::string& key, const std::string& stage, const std::string& text) {
    return "RecordEvent " + key + R"( {"at":1700000000000,"kind":"wave","stage":")" + stage +
           R"(","text":")" + text + R"("})";
}

// A checkout with a verify manifest whose docs-content scope names an executor model, and a
// second repository directory that is neither a git checkout nor has a manifest.
struct WaveStart : testing::Test {
    WaveStart() {
        repos.write(repos.repo(), ".kivo/verify.toml",
                    "version = 1\nsuite = [[\"make\", \"test\"]]\n"
                    "[profiles.docs_content]\ninclude = [\"docs/**\"]\n"
                    "executor_model = \"sonnet\"\n");
        // Committed, not just written, because a git worktree made from this checkout contains
        // committed files only.
        repos.commit(repos.repo(), "manifest");
        fs::create_directories(repos.dir() / "plain");
        // Makes the repository names "repo" and "plain" of the items resolve to the directories of
        // this fixture.
        rig.context.repo_base = repos.dir().path();
        rig.context.worktrees = std::make_shared<GitWorktrees>();
        // The run's own model, which an item gets unless its docs profile names another.
        rig.context.executor_model = "claude-opus-4-1";
    }

    kivo_test::GitRepos repos;
    kivo_test::WaveRig rig;
};

// One item for each way a wave can take it up: a docs task that is spawned, a repeated task that
// carries its last failure, and a task whose hibernated session is restored without a spawn.
TEST_F(WaveStart, AnnouncesSpawnsWithComposedPromptsAndRestoresAHibernatedSession) {
    // A repository without a verify manifest.
    repos.isolated().init_repo(repos.dir() / "plain");
    // A-2 was already spawned in this run and has a verify failure waiting, so it is announced as
    // a fix wave and its prompt ends with the failure text.
    rig.run.records.spawned.insert("A-2");
    rig.run.records.verify_feedback["A-2"] = FixFeedback{.text = "тест упал"};
    rig.orch.set_session("P:A-3", 2, SessionState::hibernated);
    const std::vector<PlanItem> items = {
        item("A-1", "repo", "Правки только в `docs/a.md`"),
        item("A-2", "repo"),
        item("A-3", "plain", "only `docs/a.md`"),
    };

    auto spawned = start_wave(rig.run, items);
    ASSERT_TRUE(spawned) << spawned.error().to_string();

    // The last number is the baseline generation, and the watch accepts only sessions above it.
    // A-1 and A-2 had no session, so 0 lets their first generation through. A-3 comes back in its
    // existing generation 2, so its baseline is 1: 2 > 1 holds, while a baseline of 2 would hide
    // the restored session from the watch.
    EXPECT_THAT(*spawned, ElementsAre(SpawnedSession{"A-1", "repo", 0},
                                      SpawnedSession{"A-2", "repo", 0},
                                      SpawnedSession{"A-3", "plain", 1}));

    std::vector<std::string> lines;
    std::vector<orchestrator::SpawnOp> spawns;
    while (rig.orch.wait_queued(1)) {
        auto op = rig.orch.next_op();
        if (!op) break;
        lines.push_back(kivo_test::op_text(*op));
        if (auto* spawn = std::get_if<orchestrator::SpawnOp>(&*op)) spawns.push_back(*spawn);
        // Twelve is the expected number of operations. Stopping there leaves a surplus one in the
        // queue, where the emptiness check after the comparison finds it.
        if (lines.size() == 12) break;
    }
    // All announcements come before the first session operation. Then the items follow one by one,
    // with mode and auto mark queued ahead of the Spawn. A-3 gets the same two but ends with the
    // restore event in place of a Spawn.
    EXPECT_THAT(lines,
                ElementsAre(wave_event("P:A-1", "spawn", "Волна 1"),
                            wave_event("P:A-2", "fix-wave", "Фикс-волна 1"),
                            wave_event("P:A-3", "spawn", "Волна 1"), "SetMode P:A-1 All",
                            "MarkAuto P:A-1 Some(P)", "Spawn P:A-1 repo=repo issue=A-1",
                            "SetMode P:A-2 All", "MarkAuto P:A-2 Some(P)",
                            "Spawn P:A-2 repo=repo issue=A-2", "SetMode P:A-3 All",
                            "MarkAuto P:A-3 Some(P)",
                            wave_event("P:A-3", "human-blocker-restored",
                                       "Контекст восстановлен · ждём действия оператора")));
    EXPECT_THAT(rig.orch.queued_ops(), IsEmpty());

    // Each item works in its own worktree; the docs item gets the docs prompt and the
    // profile's model, the other the command, the ship control and the last verify failure.
    ASSERT_EQ(spawns.size(), 2u);
    const fs::path a1_dir = worktree_path(repos.repo(), "P/A-1");
    store::SessionSpec a1 = spawns[0].spec;
    EXPECT_EQ(a1.key, "P:A-1");
    EXPECT_EQ(a1.dir, a1_dir);
    EXPECT_EQ(a1.permission_prompt_tool, "stdio");
    // The manifest says just "sonnet"; the spec must carry the full model id.
    EXPECT_EQ(a1.model, "claude-sonnet-4-6");
    EXPECT_EQ(a1.prompt, executor_prompt(items[0].issue, a1_dir,
                                         {.docs_content = true, .merge_enabled = true}));
    // The directory has to exist once the Spawn is queued, since it is the session's working
    // directory.
    EXPECT_TRUE(fs::is_directory(a1_dir));
    // Where the session starts: the floor of a watchdog rollback of its worktree.
    EXPECT_EQ(spawns[0].start_commit, repos.git(a1_dir.string(), {"rev-parse", "HEAD"}));
    store::SessionSpec a2 = spawns[1].spec;
    EXPECT_EQ(a2.dir, worktree_path(repos.repo(), "P/A-2"));
    EXPECT_EQ(a2.model, "claude-opus-4-1");
    EXPECT_EQ(a2.prompt, "/linear:work A-2" + std::string(kAutonomyParagraph) +
                             std::string(kShipControlParagraph) +
                             "\n\nПрошлый verify FAIL:\nтест упал\nСначала устрани причину "
                             "провала — не повторяй ту же ошибку.");
    // None of these optional settings may be filled in by a wave start; a single one that is set
    // fails the check.
    EXPECT_FALSE(a2.mcp_config || a2.permission_mode || a2.effort || a2.fallback_model ||
                 a2.resume_session_id);
    EXPECT_THAT(a2.extra_args, IsEmpty());
    // The feedback is used up by the prompt it went into, so a later start does not repeat it.
    EXPECT_FALSE(rig.run.records.verify_feedback.contains("A-2"));

    // The run's records: wave numbers, open executor phases, profiles with their reasons,
    // baseline fingerprints of the worktrees.
    const GoalProgress& progress = rig.progress;
    // The counter moves once per started wave, not once per item. These numbers begin at 1, as in
    // the announced text, while the plan's waves begin at 0.
    EXPECT_EQ(rig.run.records.spawn_wave_counter, 1u);
    EXPECT_EQ(progress.spawn_waves, (std::map<std::string, std::uint32_t>{
                                        {"A-1", 1}, {"A-2", 1}, {"A-3", 1}}));
    ASSERT_EQ(progress.proof_phases.size(), 3u);
    for (const ProofPhaseTiming& phase : progress.proof_phases) {
        EXPECT_EQ(phase.phase, "executor");
        EXPECT_EQ(phase.attempt, 1u);
        // A phase without a duration is still open; the executors have only been started here.
        EXPECT_FALSE(phase.duration_ms);
    }
    ASSERT_EQ(progress.proof_issues.size(), 3u);
    EXPECT_EQ(progress.proof_issues[0].profile, "docs-content");
    EXPECT_EQ(progress.proof_issues[0].full_run_reason, "явный docs-content scope: docs/a.md");
    EXPECT_EQ(progress.proof_issues[1].profile, "full");
    EXPECT_EQ(progress.proof_issues[1].full_run_reason, "нет явного exclusive docs-content scope");
    EXPECT_EQ(progress.proof_issues[2].profile, "full");
    // A-3 names a docs path too, but without a readable manifest it falls back to the full
    // profile. Only the prefix is compared, because the reader's own error text follows it.
    EXPECT_TRUE(progress.proof_issues[2].full_run_reason->starts_with(
        "verify manifest не прочитан для pre-profile: "));
    EXPECT_TRUE(rig.run.records.baseline_fingerprints.contains("A-1"));
    EXPECT_TRUE(rig.run.records.baseline_fingerprints.contains("A-2"));
    EXPECT_TRUE(rig.run.records.baseline_fingerprints.contains("A-3"));
    EXPECT_EQ(rig.run.records.declared_scopes.at("A-1").paths, std::vector<std::string>{"docs/a.md"});
    EXPECT_EQ(rig.context.stage, Stage::Waves);
}

// "plain" is no repository, so no worktree can be made there: that item drops out with git's
// reason instead of being worked in the shared directory, and the rest of the wave starts.
TEST_F(WaveStart, AnItemWhoseWorktreeCannotBeMadeDropsOutAndTheRestOfTheWaveStarts) {
    auto spawned = start_wave(rig.run, {item("A-1", "plain"), item("A-2", "repo")});
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    EXPECT_THAT(*spawned, ElementsAre(SpawnedSession{"A-2", "repo", 0}));

    std::vector<std::string> spawns;
    while (rig.orch.wait_queued(1)) {
        auto op = rig.orch.next_op();
        if (!op) break;
        if (auto* spawn = std::get_if<orchestrator::SpawnOp>(&*op)) {
            spawns.push_back(spawn->spec.key + " " + spawn->spec.dir.string());
            // The first Spawn is enough: A-1 stands first in the wave, so a Spawn for it would
            // arrive before A-2's and fail the comparison.
            break;
        }
    }
    EXPECT_THAT(spawns, ElementsAre("P:A-2 " + worktree_path(repos.repo(), "P/A-2").string()));

    const GoalProgress& progress = rig.progress;
    ASSERT_THAT(progress.escalations, testing::SizeIs(1));
    // Only the beginning and the end of the message are fixed; git's own wording stands between
    // them.
    EXPECT_THAT(progress.escalations[0],
                testing::StartsWith(R"(A-1: worktree не создан — git ["worktree", "add", )"));
    EXPECT_THAT(progress.escalations[0],
                testing::EndsWith("; в общем чекауте задача не исполняется, нужен человек"));
    // Membership in this set is what keeps the issue out of later plans and parks the issues that
    // depend on it.
    EXPECT_TRUE(rig.run.records.failed_set.contains("A-1"));
    EXPECT_EQ(progress.outcomes.at("A-1"), IssueOutcome::failed_needs_human());
    // Its executor phase is closed, the spawned one's is open.
    ASSERT_EQ(progress.proof_phases.size(), 2u);
    EXPECT_TRUE(progress.proof_phases[0].duration_ms.has_value());
    EXPECT_FALSE(progress.proof_phases[1].duration_ms.has_value());
    // The failed start must not have turned the directory into a repository.
    EXPECT_FALSE(fs::exists(fs::path(repos.dir() / "plain") / ".git"));
}

TEST_F(WaveStart, AnInvalidDocsExecutorModelFallsBackToTheStandardPromptAndTheRunsModel) {
    // Overwritten without a commit, and still the changed model takes effect: the profile is
    // chosen from the checkout's working files, not from its last commit.
    repos.write(repos.repo(), ".kivo/verify.toml",
                "version = 1\nsuite = [[\"make\", \"test\"]]\n"
                "[profiles.docs_content]\ninclude = [\"docs/**\"]\n"
                "executor_model = \"gpt-9\"\n");
    // Without merging, the standard prompt has no ship control paragraph, so the command and the
    // autonomy paragraph are all that remains.
    rig.context.merge_enabled = false;
    auto spawned = start_wave(rig.run, {item("A-1", "repo", "only `docs/a.md`")});
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    std::optional<orchestrator::SpawnOp> spawn;
    // For a single item the Spawn is the fourth operation, after the announcement, the mode and
    // the auto mark.
    for (int i = 0; i < 4 && !spawn; ++i) {
        auto op = rig.orch.next_op();
        ASSERT_TRUE(op);
        if (auto* s = std::get_if<orchestrator::SpawnOp>(&*op)) spawn = *s;
    }
    ASSERT_TRUE(spawn);
    EXPECT_EQ(spawn->spec.prompt, "/linear:work A-1" + std::string(kAutonomyParagraph));
    EXPECT_EQ(spawn->spec.model, "claude-opus-4-1");
    EXPECT_EQ(rig.progress.proof_issues.at(0).full_run_reason,
              "executor_model профиля невалиден — standard/full");
}

// With 250 of 2500 requests left the budget is 90% used and the wave is held; with 400 left it is
// 84% used and starts at once. The hold ends by itself: sixty steps of 30 s make the expected 1800
// s.
TEST(WaveBackpressure, ANearlyUsedBudgetHoldsTheWaveSixtyStepsThenItStartsAnyway) {
    struct Case {
        std::uint32_t remaining;  // of 2500
        std::vector<std::string> journal;
        std::chrono::seconds held;
    };
    const std::vector<Case> cases = {
        {250, {"бюджет Linear на 90% исчерпан — новая волна ждёт запаса"}, 1800s},
        {400, {}, 0s},
    };
    for (const Case& c : cases) {
        kivo_test::WaveRig rig;
        // A budget on its own clock that the wave's sleeps do not move: it stays as used.
        kivo_test::FakeLinear tracker(0, /*budget_on=*/true);
        tracker.budget->observe_remaining(c.remaining);
        // Shares the rig's context, board and progress and replaces only the client, so the budget
        // is the one thing that differs between the cases.
        RunnerState run{.context = rig.context, .client = tracker.client, .board = rig.board,
                        .progress = rig.progress};
        const auto before = rig.clock.mono_now();
        auto spawned = start_wave(run, {item("A-1", "plain")});
        ASSERT_TRUE(spawned) << spawned.error().to_string();
        EXPECT_EQ(rig.journal_of("rate-limit-backpressure"), c.journal) << c.remaining;
        // Compared for equality: apart from the hold, nothing in the start may move the rig's
        // clock.
        EXPECT_EQ(rig.clock.mono_now() - before, c.held) << c.remaining;
    }
}

TEST(WaveStartErrors, AClosedOrchestratorEndsTheWaveAtItsFirstSend) {
    kivo_test::WaveRig rig;
    // Closed before the start, so the announcement, the first thing a wave sends, already fails
    // and the caller gets the error instead of a list of sessions.
    rig.orch.close_ops();
    auto spawned = start_wave(rig.run, {item("A-1", "plain")});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().kind, SchedulerError::Kind::OpsChannelClosed);
}

// A wave through the real orchestrator: the agent commits in the worktree it was started in,
// answers and exits; the watch sees the session end Done while the tracker shows it open.
TEST_F(WaveStart, ARealAgentCommitsInItsWorktreeAndItsSessionEndsDone) {
    kivo_test::OrchestratorRig live;
    live.agent_steps =
        "init s-1\nread\nshell-wait mkdir -p docs && echo готово > docs/a.md && git add -A && "
        "git -c user.name=agent -c user.email=agent@example.invalid commit -qm work\n"
        "result готово\nexit 0";
    // Channel, snapshots and clock are replaced together, so that the start and the watch talk to
    // the live orchestrator and measure time on its clock.
    rig.context.ops = live.ops_tx;
    rig.context.snapshots = live.snapshots;
    rig.context.clock = &live.clock;
    // An open state, so the tracker cannot resolve the item before the agent exits. With a closed
    // one the watch would release the session and report it as terminal.
    rig.tracker.set("A-1", "In Progress", "started");
    auto task = orchestrator::start_orchestrator(std::move(*live.init));

    // The call returns only when the session is resolved, so it runs on its own thread while this
    // one keeps the orchestrator publishing.
    auto running = std::async(std::launch::async, [&] {
        return run_wave_items(rig.run, {item("A-1", "repo", "Правки только в `docs/a.md`")});
    });
    // The orchestrator publishes only when something happens; a spare operation makes it
    // publish again.
    for (int i = 0; i < 600 && running.wait_for(50ms) != std::future_status::ready; ++i) {
        (void)live.ops_tx.send(orchestrator::RecordSummaryTokensOp{.tokens = 0}, {});
    }
    ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
    auto results = running.get();
    (void)live.ops_tx.send(orchestrator::ShutdownOp{}, {});
    (void)task.join({}, util::deadline_in(kivo_test::kReadyLimit));

    ASSERT_TRUE(results) << results.error().to_string();
    ASSERT_EQ(results->size(), 1u);
    const WaveResult& result = results->front();
    EXPECT_EQ(result.issue, "A-1");
    EXPECT_EQ(result.repo, "repo");
    EXPECT_EQ(result.state, SessionState::done);
    // No flag is set, which means the session ended through the agent's own exit and not through
    // the watch, a gate or the tracker.
    EXPECT_FALSE(result.terminal || result.parked || result.needs_human || result.watchdog);

    const fs::path dir = worktree_path(repos.repo(), "P/A-1");
    const auto record = kivo_test::read_fake_agent_record(live.agent_record);
    EXPECT_EQ(fs::path(record.cwd), dir);
    EXPECT_EQ(repos.git(dir.string(), {"log", "-1", "--format=%s"}), "work");
    // The baseline was taken when the wave started, so the agent's commit must make the worktree's
    // fingerprint differ from it.
    EXPECT_NE(worktree_fingerprint(dir.string()), rig.run.records.baseline_fingerprints.at("A-1"));
}

}  // namespace
}  // namespace kivo_core::scheduler
