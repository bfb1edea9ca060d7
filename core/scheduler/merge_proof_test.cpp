#include "core/scheduler/merge_proof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/merge_rebase.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/runner_texts.h"
#include "core/util/semaphore.h"
#include "core/util/watch.h"
#include "core/verify/run_git.h"
#include "tests/support/git_repos.h"
#include "tests/support/process_group.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/tracker_answers.h"
#include "tests/support/verify_repo_rig.h"

namespace kivo_core::scheduler {

void PrintTo(const MergeOutcome& o, std::ostream* os) {
    *os << static_cast<int>(o.kind) << "/" << verify::verify_verdict_name(o.verdict) << "/"
        << o.reason;
}

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using verify::VerifyProfile;
using verify::VerifyVerdict;
using Rig = kivo_test::VerifyRepoRig;

using ProofResult = std::expected<MergeOutcome, SchedulerError>;

const std::string kBranch = "kivo/ENG-1";

using kivo_test::issue_in;
using kivo_test::script_rate_limit;
using kivo_test::script_state_change;

// A merge proof over real repositories ("repo" with its work item's worktree on "kivo/ENG-1"),
// the real verification of the repository's manifest, the fake tracker, the scripted
// orchestrator and a manual clock. The test thread plays the orchestrator: every merge-fix
// spawn runs `on_fix` (round number from 1) in the worktree and ends in the next of
// `fix_ends` (Done when none is left).
struct Proof {
    explicit Proof(const std::string& suite = "true") {
        r.commit_manifest("version = 1\nsuite = [" + Rig::sh(suite) +
                          "]\n[profiles.docs_content]\nsuite = [" + Rig::sh(suite) + "]\n");
        wire(context);
        auto [tx, rx] = util::watch(GoalProgress{});
        context.status = std::move(tx);
        status = std::move(rx);
        item.issue = "ENG-1";
        item.repo = "repo";
    }

    // A context of the run on this rig.
    void wire(RunnerContext& c) {
        c.ops = orch.ops_sender();
        c.snapshots = orch.snapshots();
        c.clock = &clock;
        c.stop = stop.get_token();
        c.store = r.rig.store;
        c.run_id = r.rig.board.run_id;
        c.repo_base = r.repos.dir().path();
        c.coverage_enabled = false;
    }

    std::string work_item() { return (item.worktree = r.work_item("ENG-1")).string(); }
    const std::string& base() const { return r.repos.repo(); }
    std::string git(const std::string& dir, const std::vector<std::string>& args) {
        return r.repos.git(dir, args);
    }

    ProofResult run() {
        return kivo_test::play_orchestrator(
            orch, [this] { return run_merge_proof(context, r.rig.board, progress, item); },
            [this](orchestrator::OrchestratorOp& op) { handle(op); });
    }

    void handle(orchestrator::OrchestratorOp& op) {
        if (auto line = kivo_test::wave_event_line(op)) {
            events.push_back(std::move(*line));
            return;
        }
        auto* spawn = std::get_if<orchestrator::SpawnOp>(&op);
        if (!spawn) return;
        if (spawn->spec.key == "ENG-1:coverage") {
            EXPECT_TRUE(context.store->insert_stream_event(
                context.run_id, spawn->spec.key, kivo_test::result_event(judge_answer)));
            orch.set_session(spawn->spec.key, ++gen, SessionState::done);
            return;
        }
        EXPECT_EQ(spawn->spec.key, "ENG-1:merge-fix");
        EXPECT_EQ(spawn->spec.dir, item.worktree);
        prompts.push_back(spawn->spec.prompt);
        published_at_spawn.push_back(status.version());
        const std::size_t n = prompts.size() - 1;
        if (on_fix) on_fix(n + 1);
        orch.set_session(spawn->spec.key, ++gen,
                         n < fix_ends.size() ? fix_ends[n] : SessionState::done);
    }

    std::vector<std::string> rows(std::string_view kind) const { return r.rig.rows_of(kind); }

    Rig r;
    util::ManualClock clock;
    kivo_test::ScriptedOrchestrator orch;
    std::stop_source stop;
    RunnerContext context;
    GoalProgress progress;
    MergeProofItem item;
    std::string judge_answer;  // the coverage judge's stored answer
    std::function<void(std::size_t)> on_fix;
    std::vector<SessionState> fix_ends;
    std::vector<std::string> prompts;
    std::vector<std::string> events;
    std::uint64_t gen = 0;
    util::WatchReceiver<GoalProgress> status;
    std::vector<std::uint64_t> published_at_spawn;  // the status versions each fix spawn saw
};

TEST(MergeProof, AVerifiedBranchIsFastForwardedIntoTheBaseAndPassIsPublished) {
    for (const std::string base_branch : {"main", "master"}) {
        SCOPED_TRACE(base_branch);
        Proof p;
        const std::string wt = p.work_item();
        if (base_branch == "master") p.git(p.base(), {"branch", "-m", "main", "master"});
        // The base moves on after the branch was made: the proof rebases onto it.
        p.r.repos.write(p.base(), "other.txt", "base\n");
        p.r.repos.commit(p.base(), "base moves");
        script_state_change(p.r.rig.linear);

        EXPECT_EQ(p.run(), MergeOutcome::merged());

        const std::string tree = p.git(p.base(), {"rev-parse", "HEAD^{tree}"});
        EXPECT_EQ(p.git(wt, {"rev-parse", "HEAD^{tree}"}), tree);
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), p.git(wt, {"rev-parse", "HEAD"}));
        EXPECT_THAT(p.rows("merge-pass"),
                    ElementsAre("ENG-1: kivo/ENG-1 влита в " + base_branch + ", tree=" + tree));
        EXPECT_THAT(p.rows("merge-escalation"), IsEmpty());
        EXPECT_EQ(p.events.front(),
                  "merge | Merge-proof: fresh rebase → verify → ff-merge → tree equality");
        EXPECT_EQ(p.events.back(), "merge-pass | Merge-proof: kivo/ENG-1 влита в " + base_branch +
                                       ", tree equality PASS");
        // The verification ran in its own phase between two "merge" phases.
        std::vector<std::string> phases;
        for (const ProofPhaseTiming& t : p.progress.proof_phases) {
            phases.push_back(t.phase + (t.duration_ms ? " closed" : " open"));
        }
        EXPECT_THAT(phases, ElementsAre("verify closed", "merge open"));
        EXPECT_EQ(util::merge_waiters().load(), 0u);
    }
}

TEST(MergeProof, EachGuardEscalatesWithItsReasonAndLeavesTheRepositoriesAsTheyWere) {
    struct Case {
        std::string name;
        std::function<void(Proof&, const std::string& wt)> setup;
        std::string reason;  // a prefix where the rest quotes git
        bool branch_rebased = false;
    };
    const std::vector<Case> cases = {
        {"base on another branch",
         [](Proof& p, const std::string&) {
             p.git(p.base(), {"checkout", "-q", "-b", "develop"});
         },
         "base-чекаут не на main (HEAD=develop) — merge отменён, ветка kivo/ENG-1 осталась"},
        {"base unreadable", [](Proof& p, const std::string&) { p.item.repo = "missing"; },
         "base-чекаут не читается: git [\"rev-parse\", \"--abbrev-ref\", \"HEAD\"]: "},
        {"worktree is no repository",
         [](Proof& p, const std::string&) { p.item.worktree = p.r.repos.dir() / "not-a-repo"; },
         "clean guard упал: git [\"diff\", \"--quiet\", \"--\"]"},
        {"a git error that may quote a credential",
         [](Proof& p, const std::string&) {
             // The files then leave the base's branch to git.
             p.git(p.base(), {"config", "core.warnAmbiguousRefs", "true"});
             p.r.repos.isolated().put_git_shim(
                 "if [ \"$2\" = --abbrev-ref ]; then echo 'password=hunter2' >&2; exit 1; fi");
         },
         "base-чекаут не читается: Подробности проверки скрыты: строка может содержать секрет"},
        {"a rebase error with a credential after a line break",
         [](Proof& p, const std::string&) {
             p.r.repos.isolated().put_git_shim(
                 "case \"$*\" in *' rebase main') printf 'fatal: Bearer\\nsk-live-123\\n' >&2; "
                 "exit 1;; esac");
         },
         "rebase упал: Подробности проверки скрыты: строка может содержать секрет"},
        {"a rebase stopped without a conflict",
         [](Proof& p, const std::string& wt) {
             // The rebase cannot commit its pick: no committer identity.
             p.git(wt, {"config", "user.useConfigOnly", "true"});
             p.r.repos.isolated().put_git_shim(
                 "unset GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL EMAIL");
         },
         "rebase упал: git [\"-c\", \"maintenance.auto=false\", \"rebase\", \"main\"]: "},
        {"dirty base checkout",
         [](Proof& p, const std::string&) { p.r.repos.write(p.base(), "README.md", "dirty\n"); },
         "base-чекаут содержит staged/unstaged tracked state — merge отменён", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p;
        const std::string wt = p.work_item();
        p.r.repos.write(p.base(), "other.txt", "base\n");
        p.r.repos.commit(p.base(), "base moves");
        const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});
        const std::string wt_head = p.git(wt, {"rev-parse", "HEAD"});
        c.setup(p, wt);

        const ProofResult got = p.run();

        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind, MergeOutcome::Kind::Escalated);
        EXPECT_THAT(got->reason, StartsWith(c.reason));
        EXPECT_THAT(p.rows("merge-escalation"), ElementsAre("ENG-1: " + got->reason));
        EXPECT_EQ(p.events.back(), "merge-fail | Merge-гейт: эскалация — " + got->reason);
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
        EXPECT_EQ(p.git(wt, {"rev-parse", "HEAD"}) != wt_head, c.branch_rebased);
        EXPECT_THAT(p.rows("merge-pass"), IsEmpty());
        // No fix session is asked to resolve what is no conflict, and no rebase is left over.
        EXPECT_THAT(p.prompts, IsEmpty());
        EXPECT_FALSE(rebase_in_progress(wt));
    }
}

TEST(MergeProof, AVerifyFailureOrTimeOutIsNotPassedAndLeavesTheBaseUnmerged) {
    struct Case {
        std::string name;
        std::string suite;
        std::optional<std::chrono::seconds> timeout;
        VerifyVerdict verdict;
        std::vector<std::string> timeout_rows;
    };
    const std::vector<Case> cases = {
        {"fail", "exit 1", std::nullopt, VerifyVerdict::Fail, {}},
        {"time-out",
         "exec sleep 30",
         1s,
         VerifyVerdict::Error,
         {"ENG-1: authoritative verify завис дольше 1s — ERROR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p(c.suite);
        p.work_item();
        p.context.verify_timeout = c.timeout;
        if (c.verdict == VerifyVerdict::Fail) script_state_change(p.r.rig.linear);
        const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});

        EXPECT_EQ(p.run(), MergeOutcome::not_passed(c.verdict));

        EXPECT_EQ(p.rows("verify-timeout"), c.timeout_rows);
        EXPECT_THAT(p.rows("merge-verify-fail"),
                    ElementsAre(fmt::format("ENG-1: authoritative verify {} — merge не выполнен",
                                            verify::verify_verdict_name(c.verdict))));
        EXPECT_EQ(p.events.back(), "merge-fail | Authoritative verify не дал PASS — merge отменён");
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
        // An Error is never published.
        if (c.verdict == VerifyVerdict::Error) {
            EXPECT_EQ(p.r.rig.linear.fake.request_count(), 0u);
        }
    }
}

TEST(MergeProof, TheRateLimitedPassPublicationParksEachMinuteUntilAcceptedOrHalfAnHour) {
    struct Case {
        std::string name;
        int limited_attempts;
        bool accepted;
        bool stale_flag = false;  // an earlier attempt left the rate-limit flag set
        int parks;
        bool merged;
        std::string cause{};  // the tracker's answer the escalation ends with
    };
    const std::vector<Case> cases = {
        {"accepted after two parks", 2, true, false, 2, true},
        {"still limited after 1800 s", 31, false, false, 30, false,
         "статус в Linear не сменён на \"Ready to Release\": часовой лимит Linear исчерпан"},
        {"a failure that is no rate limit", 0, false, true, 0, false,
         "статус задачи в Linear не прочитан: linear: unauthorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p;
        p.work_item();
        for (int i = 0; i < c.limited_attempts; ++i) script_rate_limit(p.r.rig.linear);
        if (c.accepted) script_state_change(p.r.rig.linear);
        if (c.stale_flag) {
            record_verify_rate_limited(p.r.rig.board, "ENG-1", true);
            p.r.rig.linear.fake.push(kivo_test::FakeReply::json("", 401));
        }
        const auto started = p.clock.mono_now();

        const ProofResult got = p.run();

        ASSERT_TRUE(got.has_value());
        if (c.merged) {
            EXPECT_EQ(*got, MergeOutcome::merged());
            EXPECT_THAT(p.rows("publish-failed"), IsEmpty());
        } else {
            // Told as a publication given up, with the tracker's answer, never as a conflict.
            const std::string reason =
                "tree слит, но guarded publish PASS не завершился — Linear не двигаем вслепую: " +
                c.cause;
            EXPECT_EQ(*got, MergeOutcome::escalated(reason));
            EXPECT_THAT(p.rows("publish-failed"), ElementsAre("ENG-1: " + reason));
            EXPECT_THAT(p.rows("merge-escalation"), IsEmpty());
            EXPECT_EQ(p.events.back(), "merge-fail | Merge-гейт: эскалация — " + reason);
        }
        EXPECT_EQ(p.rows("rate-limit-park"),
                  std::vector<std::string>(
                      c.parks, "ENG-1: ветка уже в base, публикация PASS ждёт окно Linear (60 с)"));
        EXPECT_EQ(p.clock.mono_now() - started, std::chrono::minutes(c.parks));
        // Either way the branch is in the base.
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}),
                  p.git(p.item.worktree, {"rev-parse", "HEAD"}));
    }
}

// A work item whose branch and the base both rewrote README.md.
std::string conflicting_item(Proof& p) {
    const std::string wt = p.work_item();
    p.r.repos.write(wt, "README.md", "branch\n");
    p.r.repos.commit(wt, "branch edits readme");
    p.r.repos.write(p.base(), "README.md", "base\n");
    p.r.repos.commit(p.base(), "base edits readme");
    return wt;
}

// What a fix agent does when it resolves: takes the branch's side and finishes the rebase.
void resolve(Proof& p, const std::string& wt) {
    p.r.repos.write(wt, "README.md", "resolved\n");
    p.git(wt, {"add", "-A"});
    p.git(wt, {"-c", "core.editor=true", "rebase", "--continue"});
}

TEST(MergeProof, AFixSessionThatCompletesTheRebaseResolvesTheConflictWhateverItsEnd) {
    Proof p;
    const std::string wt = conflicting_item(p);
    p.context.fix_cap = 3;
    p.fix_ends = {SessionState::failed};
    p.on_fix = [&](std::size_t) { resolve(p, wt); };
    script_state_change(p.r.rig.linear);

    EXPECT_EQ(p.run(), MergeOutcome::merged());

    ASSERT_EQ(p.prompts.size(), 1u);
    EXPECT_EQ(p.prompts[0],
              "В этом рабочем дереве идёт `git rebase main` с конфликтами по задаче ENG-1.\n"
              "Разреши конфликты по смыслу задачи — как, сказано ниже у каждого, — `git add` "
              "разрешённое и доведи `git rebase --continue` до конца (повторяй разрешение для "
              "всех шагов rebase).\n"
              "НЕ делай `git rebase --abort` и не переписывай смысл чужих коммитов из main.\n"
              "\n"
              "конфликтные файлы (правь их: убери маркеры <<<<<<< / ======= / >>>>>>>):\n"
              "README.md\n\nдифф конфликтов (усечён):\n" +
                  p.prompts[0].substr(p.prompts[0].find("diff --cc README.md")));
    EXPECT_THAT(p.rows("merge-conflict"), ElementsAre("ENG-1: rebase-конфликт с main (раунд 1/3)"));
    EXPECT_THAT(p.rows("merge-fix-incomplete"),
                ElementsAre("ENG-1: fix-сессия merge-конфликта не доиграла (Some(Failed))"));
    EXPECT_THAT(p.rows("merge-conflict-resolved"),
                ElementsAre("ENG-1: rebase доведён fix-сессией (раунд 1)"));
    EXPECT_EQ(p.git(p.base(), {"show", "HEAD:README.md"}), "resolved");
}

TEST(MergeProof, AnUnresolvedConflictGivesUpAfterItsRoundsWithTheRebaseAborted) {
    struct Case {
        std::uint32_t cap;
        std::vector<std::string> rounds;
    };
    const std::vector<Case> cases = {
        {0, {"ENG-1: rebase-конфликт с main (раунд 1/1)"}},
        {3,
         {"ENG-1: rebase-конфликт с main (раунд 1/3)", "ENG-1: rebase-конфликт с main (раунд 2/3)",
          "ENG-1: rebase-конфликт с main (раунд 3/3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        Proof p;
        const std::string wt = conflicting_item(p);
        const std::string wt_head = p.git(wt, {"rev-parse", "HEAD"});
        p.context.fix_cap = c.cap;
        const std::size_t rounds = c.rounds.size();
        // After the first round the base edits src/lib.sh too, so the next rebase stops on
        // another file, which the next prompt shows.
        p.on_fix = [&](std::size_t round) {
            if (round != 1 || rounds == 1) return;
            p.r.repos.write(p.base(), "src/lib.sh", "base again\n");
            p.r.repos.commit(p.base(), "base edits lib");
        };

        const ProofResult got = p.run();

        const std::string reason =
            fmt::format("rebase-конфликт с main не разрулен за {} fix-попыток", rounds);
        EXPECT_EQ(got, MergeOutcome::escalated(reason));
        EXPECT_EQ(p.rows("merge-conflict"), c.rounds);
        ASSERT_EQ(p.prompts.size(), rounds);
        EXPECT_THAT(p.prompts[0], HasSubstr(">>>>>>>):\nREADME.md\n\n"));
        if (rounds > 1) {
            EXPECT_THAT(p.prompts[1], HasSubstr(">>>>>>>):\nsrc/lib.sh\n\n"));
        }
        EXPECT_FALSE(rebase_in_progress(wt));
        EXPECT_EQ(p.git(wt, {"rev-parse", "HEAD"}), wt_head);
        EXPECT_THAT(p.rows("merge-escalation"), ElementsAre("ENG-1: " + reason));
        // Every fix session's end is published before the next round starts, and the last one
        // before the proof gives up.
        for (std::size_t i = 1; i < p.published_at_spawn.size(); ++i) {
            EXPECT_GT(p.published_at_spawn[i], p.published_at_spawn[i - 1]) << "round " << i + 1;
        }
        EXPECT_GT(p.status.version(), p.published_at_spawn.back());
    }
}

TEST(MergeProof, AProfileMadeStrongerByTheRebaseIsRecordedAndReviewedAgain) {
    Proof p;
    p.work_item();
    p.item.profile = VerifyProfile::docs_content;
    script_state_change(p.r.rig.linear);

    EXPECT_EQ(p.run(), MergeOutcome::merged());

    EXPECT_THAT(p.events, testing::Contains("profile-escalate | Proof-профиль усилен docs-content "
                                            "→ full после fresh rebase"));
    ASSERT_EQ(p.progress.proof_issues.size(), 1u);
    EXPECT_EQ(p.progress.proof_issues[0].profile, "full");
    EXPECT_THAT(p.progress.proof_issues[0].full_run_reason.value_or(""),
                StartsWith("post-rebase escalation: "));
    // The verification's cache answer reaches the issue's telemetry.
    const std::optional<std::string> cache = proof_cache_status(p.r.rig.board, "ENG-1");
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(p.progress.proof_issues[0].cache, *cache);
    EXPECT_NE(*cache, "not_applicable");
    std::vector<std::string> phases;
    for (const ProofPhaseTiming& t : p.progress.proof_phases) phases.push_back(t.phase);
    EXPECT_THAT(phases, ElementsAre("review", "coverage", "verify", "merge"));
    // The escalated proof's own review and coverage are shown as they start and end: with the
    // verification's and the merge's changes, eight publications.
    EXPECT_EQ(p.status.version(), 8u);
}

// The coverage stage of a profile the rebase made stronger escalates the item as its own: no
// verification runs, and nothing is merged.
TEST(MergeProof, ACoverageEscalationOfAStrongerProfileIsTheCoverageStagesAndVerifiesNothing) {
    Proof p;
    p.work_item();
    p.item.profile = VerifyProfile::docs_content;
    p.context.coverage_enabled = true;
    p.judge_answer = "покрытие в порядке";
    const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});

    EXPECT_EQ(p.run(), MergeOutcome::coverage_escalated(
                           "отчёт судьи не парсится (не JSON по контракту)"));

    EXPECT_THAT(p.rows("profile-escalate-coverage-error"),
                ElementsAre("ENG-1: отчёт судьи не парсится (не JSON по контракту)"));
    EXPECT_FALSE(proof_cache_status(p.r.rig.board, "ENG-1").has_value());
    EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
    EXPECT_EQ(p.r.rig.linear.fake.request_count(), 0u);
}

TEST(MergeProof, TwoProofsOfOneRepositoryRunOneAfterTheOther) {
    // Each verification logs its start and end with a pause between: without the lock the two
    // would interleave.
    Proof p;
    const std::string suite = "echo start >> " + p.r.log + "; sleep 1; echo end >> " + p.r.log;
    p.r.commit_manifest("version = 1\nsuite = [" + Rig::sh(suite) + "]\n");
    p.work_item();
    const std::string second = p.r.repos.add_worktree("ENG-2", "kivo/ENG-2");
    p.r.repos.write(second, "src/two.sh", "echo two\n");
    p.r.repos.commit(second, "second");
    script_state_change(p.r.rig.linear);
    script_state_change(p.r.rig.linear);
    MergeProofItem other = p.item;
    other.issue = "ENG-2";
    other.worktree = second;
    RunnerContext other_context;
    p.wire(other_context);
    GoalProgress other_progress;

    auto parallel = std::async(std::launch::async, [&] {
        return run_merge_proof(other_context, p.r.rig.board, other_progress, other);
    });
    const ProofResult got = p.run();
    for (;;) {
        const bool ready = parallel.wait_for(5ms) == std::future_status::ready;
        p.orch.take_queued();
        if (ready) break;
    }

    EXPECT_EQ(got, MergeOutcome::merged());
    EXPECT_EQ(parallel.get(), MergeOutcome::merged());
    EXPECT_THAT(p.r.log_lines(), ElementsAre("start", "end", "start", "end"));
    // The later proof rebased onto the base that held the earlier one: both are in it.
    EXPECT_EQ(p.git(p.base(), {"show", "HEAD:src/lib.sh"}), "echo implemented");
    EXPECT_EQ(p.git(p.base(), {"show", "HEAD:src/two.sh"}), "echo two");
}

TEST(MergeProof, AStopMidRebaseFreesTheLockAndTheNextProofFindsTheLeftoverRebase) {
    Proof p;
    const std::string wt = conflicting_item(p);
    // The fix agent is still at work when the run is stopped.
    p.on_fix = [&](std::size_t) { p.stop.request_stop(); };
    p.fix_ends = {SessionState::running};

    EXPECT_EQ(p.run(), std::unexpected(SchedulerError::of(SchedulerError::Kind::Stopped)));
    EXPECT_TRUE(rebase_in_progress(wt));
    EXPECT_TRUE(merge_lock_for(p.base()).try_acquire().has_value());

    std::stop_source fresh;
    p.context.stop = fresh.get_token();
    // The conflicted file is a change of a tracked file left uncommitted: the issue goes back
    // to a fix, which is told so, and nothing runs on the tree.
    const ProofResult next = p.run();
    EXPECT_EQ(next, MergeOutcome::refused(uncommitted_refusal({"README.md"})));
    EXPECT_TRUE(rebase_in_progress(wt));
}

TEST(CleanTreeGuard, TellsCleanDirtyAndGitFailuresApart) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    EXPECT_EQ(clean_tree_guard(repo), true);
    repos.write(repo, "README.md", "unstaged\n");
    EXPECT_EQ(clean_tree_guard(repo), false);
    repos.git(repo, {"add", "README.md"});
    EXPECT_EQ(clean_tree_guard(repo), false);

    const std::string plain = repos.dir() / "plain";
    std::filesystem::create_directories(plain);
    const auto outside = clean_tree_guard(plain);
    ASSERT_FALSE(outside.has_value());
    EXPECT_THAT(outside.error(), StartsWith("git [\"diff\", \"--quiet\", \"--\"] exit Some(1"));
    EXPECT_THAT(outside.error(), testing::Not(testing::EndsWith("\n")));

    const auto missing = clean_tree_guard(repos.dir() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), StartsWith("git [\"diff\", \"--quiet\", \"--\"]: subprocess: "));
}

// The guard's answer for each state of a tree is what its two diffs say (worktree against the
// index, then the index against HEAD), also when it is read with the untracked files listed,
// and a clean tree costs one git process.
TEST(CleanTreeGuard, AnswersAsItsTwoDiffsForEachStateOfTheTree) {
    struct Case {
        const char* name;
        std::function<void(kivo_test::GitRepos&, const std::string&)> make;
    };
    const Case cases[] = {
        {"committed", [](auto&, const auto&) {}},
        {"untracked file only", [](auto& r, const auto& d) { r.write(d, "new.txt", "x\n"); }},
        {"ignored file only",
         [](auto& r, const auto& d) {
             r.write(d, ".gitignore", "*.log\n");
             r.commit(d, "ignore");
             r.write(d, "a.log", "x\n");
         }},
        {"touched, same content",
         [](auto& r, const auto& d) {
             r.write(d, "README.md", "start\n");
             std::filesystem::last_write_time(d + "/README.md",
                                              std::filesystem::file_time_type::clock::now() +
                                                  std::chrono::hours(1));
         }},
        {"unstaged change", [](auto& r, const auto& d) { r.write(d, "README.md", "changed\n"); }},
        {"staged change",
         [](auto& r, const auto& d) {
             r.write(d, "README.md", "changed\n");
             r.git(d, {"add", "README.md"});
         }},
        {"staged change, worktree back as committed",
         [](auto& r, const auto& d) {
             r.write(d, "README.md", "changed\n");
             r.git(d, {"add", "README.md"});
             r.write(d, "README.md", "start\n");
         }},
        {"staged new file",
         [](auto& r, const auto& d) {
             r.write(d, "new.txt", "x\n");
             r.git(d, {"add", "new.txt"});
         }},
        {"intent to add",
         [](auto& r, const auto& d) {
             r.write(d, "new.txt", "x\n");
             r.git(d, {"add", "-N", "new.txt"});
         }},
        {"tracked file deleted",
         [](auto&, const auto& d) { std::filesystem::remove(d + "/README.md"); }},
        {"mode changed",
         [](auto&, const auto& d) {
             std::filesystem::permissions(d + "/README.md", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         }},
        {"unmerged path",
         [](auto& r, const auto& d) {
             r.git(d, {"checkout", "-q", "-b", "side"});
             r.write(d, "README.md", "side\n");
             r.commit(d, "side");
             r.git(d, {"checkout", "-q", "main"});
             r.write(d, "README.md", "main\n");
             r.commit(d, "main");
             (void)kivo_core::scheduler::run_git(d, {"merge", "-q", "side"});
         }},
        {"untracked file in a submodule",
         [](auto& r, const auto& d) {
             const std::string lib = r.dir() / "lib";
             std::filesystem::create_directories(lib);
             r.git(lib, {"init", "-q", "-b", "main"});
             r.git(lib, {"commit", "-q", "--allow-empty", "-m", "lib"});
             r.git(d, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "sub"});
             r.commit(d, "sub");
             r.write(d, "sub/new.txt", "x\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::GitRepos repos;
        const std::string repo = repos.repo();
        c.make(repos, repo);
        // Read with the untracked files listed, the guard answers the same, and its status
        // lists nothing exactly where git's own status finds nothing.
        const GuardReading reading = clean_tree_guard_listing_untracked(repo);
        EXPECT_EQ(reading.clean, clean_tree_guard(repo));
        ASSERT_TRUE(reading.status.has_value());
        EXPECT_EQ(reading.status->empty(),
                  run_git(repo, {"status", "--porcelain", "--untracked-files=normal"}) == "");
        const std::string calls = repos.dir() / "calls";
        repos.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
        auto quiet = [&](std::vector<std::string> args) {
            auto ran = kivo_core::scheduler::run_git(repo, args);
            if (ran) return true;
            EXPECT_THAT(ran.error(), testing::EndsWith("]: ")) << "not an exit 1 of diff";
            return false;
        };
        const bool expected = quiet({"diff", "--quiet", "--"}) &&
                              quiet({"diff", "--cached", "--quiet", "--"});
        std::filesystem::remove(calls);
        EXPECT_EQ(clean_tree_guard(repo), expected);
        if (expected) {
            const std::string log = kivo_test::read_text_file(calls);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
        std::filesystem::remove(calls);
        EXPECT_EQ(clean_tree_guard_listing_untracked(repo).clean, expected);
    }
}

// One status reads the base checkout's branch and its tracked state. In each state it gives
// the branch `rev-parse --abbrev-ref HEAD` gives (empty where that fails) and, with the diffs
// it leaves an unclean answer to, the guard's answer; a clean checkout costs one git.
TEST(ReadBaseCheckout, AnswersAsTheBranchReadAndTheCleanGuardForEachStateOfTheCheckout) {
    struct Case {
        const char* name;
        std::function<void(kivo_test::GitRepos&, const std::string&)> make;
        bool one_git = false;
    };
    auto unstaged = [](auto& r, const auto& d) { r.write(d, "README.md", "changed\n"); };
    const Case cases[] = {
        {"on main, committed", [](auto&, const auto&) {}, true},
        {"untracked file only", [](auto& r, const auto& d) { r.write(d, "new.txt", "x\n"); }, true},
        {"unstaged change", unstaged},
        {"staged change",
         [&](auto& r, const auto& d) {
             unstaged(r, d);
             r.git(d, {"add", "README.md"});
         }},
        {"ahead of its upstream",
         [](auto& r, const auto& d) {
             r.add_origin();
             r.git(d, {"branch", "-q", "--set-upstream-to=origin/main"});
             r.write(d, "x.txt", "x\n");
             r.commit(d, "ahead");
         },
         true},
        {"another branch",
         [](auto& r, const auto& d) {
             r.git(d, {"checkout", "-q", "-b", "dev"});
         },
         true},
        {"detached",
         [](auto& r, const auto& d) {
             r.git(d, {"checkout", "-q", "--detach"});
         },
         true},
        {"detached, unstaged change",
         [&](auto& r, const auto& d) {
             r.git(d, {"checkout", "-q", "--detach"});
             unstaged(r, d);
         }},
        {"unborn branch",
         [](auto& r, const auto& d) {
             r.git(d, {"symbolic-ref", "HEAD", "refs/heads/none"});
         }},
        {"unborn branch, nothing staged",
         [](auto& r, const auto& d) {
             r.git(d, {"symbolic-ref", "HEAD", "refs/heads/none"});
             r.git(d, {"rm", "-q", "--cached", "-r", "."});
         }},
        {"no repository", [](auto&, const auto& d) { std::filesystem::remove_all(d + "/.git"); }},
        {"no directory", [](auto&, const auto& d) { std::filesystem::remove_all(d); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::GitRepos repos;
        const std::string repo = repos.repo();
        c.make(repos, repo);
        const std::string branch =
            run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");
        const auto guard = clean_tree_guard(repo);
        const std::string calls = repos.dir() / "calls";
        repos.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");

        const BaseCheckout got = read_base_checkout(repo);
        const std::string log = kivo_test::read_text_file(calls);
        EXPECT_EQ(got.branch, branch);
        const auto clean =
            got.found_clean ? std::expected<bool, std::string>(true) : tracked_diffs_clean(repo);
        EXPECT_EQ(clean, guard);
        if (c.one_git) {
            EXPECT_TRUE(got.found_clean);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

// The merge proof's successful path runs each git it needs once, in this order.
TEST(MergeProof, ASuccessfulProofRunsTheseGitsOnly) {
    Proof p;
    const std::string wt = p.work_item();
    p.r.repos.write(p.base(), "other.txt", "base\n");
    p.r.repos.commit(p.base(), "base moves");
    script_state_change(p.r.rig.linear);
    const std::string calls = p.r.repos.dir() / "calls";
    // The base's HEAD is plain in its files: its tree comes with the worktree's read.
    const std::string tree_read = "rev-parse HEAD HEAD^{tree} " +
                                  p.git(p.base(), {"rev-parse", "HEAD"}) +
                                  "^{tree} --path-format=absolute --git-common-dir";
    // The guard after the permit waits until the lookup's read has begun (it runs beside it);
    // alone, it gives up after a generous while and says so. The first guard lists alone.
    const std::string started = p.r.repos.dir() / "started-";
    p.r.repos.isolated().put_git_shim(
        "echo \"$*\" >> '" + calls + "'\n" +  //
        "case \"$*\" in\n" +                   //
        "'" + tree_read + "') touch '" + started + "tree';;\n" +
        "'--no-optional-locks status --porcelain=v2 -z --untracked-files=normal')\n"
        "  if [ ! -e '" + started + "first' ]; then touch '" + started + "first'; exit 0; fi\n"
        "  i=0; while [ ! -e '" + started + "tree' ]; do\n"
        "    i=$((i+1)); if [ $i -gt 600 ]; then echo 'the guard ran alone' >> '" + calls +
        "'; break; fi; sleep 0.05; done;;\n"
        "esac");

    EXPECT_EQ(p.run(), MergeOutcome::merged());
    const std::string log = kivo_test::read_text_file(calls);
    const std::string verified = p.git(wt, {"rev-parse", "HEAD"});
    EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), verified);

    // Each step in order; the gits of one step run side by side, in any order among them.
    const std::string guard = "--no-optional-locks status --porcelain --untracked-files=no";
    const std::string listing =
        "--no-optional-locks status --porcelain=v2 -z --untracked-files=normal";
    const std::vector<std::vector<std::string>> steps{
        // the base's branch is read from its files; the first guard lists untracked files
        {listing},
        {"-c maintenance.auto=false rebase main"},
        // the guard after the rebase, and the diff of the post-rebase profile beside it
        {guard, "diff --name-only --no-renames -z main...HEAD"},
        // with the permit held, the last guard answers the verification's first status too,
        // and the cache lookup's one read (the worktree's ids and the base's) runs beside it
        {listing, tree_read},
        // the verification: the suite, then the status that finds nothing to reset, which is
        // the guard's own
        {guard},
        // the worktree's HEAD is still the commit the lookup's read named: its tree is known
        {"--no-optional-locks status --porcelain=v2 --branch --no-ahead-behind "
         "--untracked-files=no"},
        // the base goes to the verified commit by its id; the merged tree is that commit's,
        // which the base's HEAD now names
        {"-c maintenance.auto=false merge --ff-only " + verified},
    };
    std::vector<std::string> ran;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) ran.push_back(line);
    std::vector<std::vector<std::string>> ran_steps;
    std::size_t at = 0;
    for (const auto& step : steps) {
        std::vector<std::string> taken;
        for (std::size_t i = 0; i < step.size() && at < ran.size(); ++i) taken.push_back(ran[at++]);
        std::ranges::sort(taken);
        ran_steps.push_back(std::move(taken));
    }
    std::vector<std::vector<std::string>> expected = steps;
    for (auto& step : expected) std::ranges::sort(step);
    EXPECT_EQ(ran_steps, expected);
    EXPECT_EQ(at, ran.size()) << "more gits than the steps name";
}

// Where the base's files cannot say that HEAD is now the verified commit, git reads the merged
// tree as before, and a tree other than the verified one still stops the proof.
TEST(MergeProof, TheMergedTreeIsReadByGitWhereTheBasesHeadIsNotPlainlyTheVerifiedCommit) {
    struct Case {
        std::string name;
        std::function<void(Proof&)> setup;
        std::string after_merge;  // shell code run in the base right after the merge's git
        bool moved;
    };
    const Case cases[] = {
        {"a configuration that leaves the base's HEAD to git",
         [](Proof& p) {
             p.git(p.base(), {"config", "core.repositoryFormatVersion", "1"});
             p.git(p.base(), {"config", "extensions.objectFormat", "sha1"});
         },
         "", false},
        {"another git user commits on the base right after the merge", [](Proof&) {},
         "echo moved > moved.txt && git add moved.txt && git commit -q -m moved", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p;
        const std::string wt = p.work_item();
        script_state_change(p.r.rig.linear);
        c.setup(p);
        const std::string calls = p.r.repos.dir() / "calls";
        std::string shim = "echo \"$*\" >> '" + calls + "'";
        if (!c.after_merge.empty()) {
            // The shim's own git calls go through it again, and on to the real git.
            shim += "\ncase \"$KIVO_SHIM_INNER:$*\" in :*'merge --ff-only'*) "
                    "KIVO_SHIM_INNER=1 git \"$@\" || exit $?; " +
                    c.after_merge + "; exit $?;; esac";
        }
        p.r.repos.isolated().put_git_shim(shim);

        const MergeOutcome got = p.run().value();
        p.r.repos.isolated().put_git_shim("");
        if (c.moved) {
            EXPECT_EQ(got, MergeOutcome::escalated(fmt::format(
                               "tree mismatch после ff-merge: verified={}, merged={}",
                               p.git(wt, {"rev-parse", "HEAD^{tree}"}),
                               p.git(p.base(), {"rev-parse", "HEAD^{tree}"}))));
        } else {
            EXPECT_EQ(got, MergeOutcome::merged());
            EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), p.git(wt, {"rev-parse", "HEAD"}));
        }
        const std::string log = kivo_test::read_text_file(calls);
        EXPECT_TRUE(log.ends_with("\nrev-parse HEAD^{tree}\n")) << log;
    }
}

// A suite that commits in the worktree leaves a tree the proof never covered: the branch is
// not merged, whether the proof's profile was the one planned or an escalated one.
TEST(MergeProof, ATreeThatMovedDuringTheVerificationIsNotMerged) {
    for (const bool escalated : {false, true}) {
        SCOPED_TRACE(escalated ? "escalated profile" : "planned profile");
        Proof p("echo x > suite.txt && git add suite.txt && "
                "git -c user.name=suite -c user.email=suite@example.com commit -q -m suite");
        const std::string wt = p.work_item();
        if (escalated) p.item.profile = VerifyProfile::docs_content;
        script_state_change(p.r.rig.linear);
        const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});
        const std::string proved = p.git(wt, {"rev-parse", "HEAD^{tree}"});

        const MergeOutcome got = p.run().value();

        EXPECT_EQ(got, MergeOutcome::escalated(fmt::format(
                           "tree ветки сменился во время verify: verified={}, now={} — merge "
                           "отменён",
                           proved, p.git(wt, {"rev-parse", "HEAD^{tree}"}))));
        EXPECT_NE(p.git(wt, {"rev-parse", "HEAD^{tree}"}), proved);
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
    }
}

// What the merge proof makes of what a worktree holds beside its commit, and of a commit left
// off the issue's branch. Files that are not in the commit take no part in the verdict: the
// suite judges the commit, they are given back afterwards, and a failure names them. Ignored
// files are the suite's environment. A change of tracked files, or a HEAD the issue's branch
// cannot fast-forward to, is refused before anything runs; a commit the branch fast-forwards
// to is taken onto it, and that commit is what the base receives. A branch with no commit of
// its own, whatever the worktree holds, is refused too: the base would receive nothing.
TEST(MergeProof, WhatTheWorktreeHoldsBesideItsCommitIsJudgedByItsOwnRule) {
    enum class End { merged, failed, refused };
    struct Case {
        std::string name;
        std::string suite;
        std::function<void(Proof&, const std::string& wt)> setup;
        End end;
        // The refusal's reason, or the first line of the failure's text.
        std::function<std::string(Proof&, const std::string& wt)> text = {};
        std::vector<std::pair<std::string, std::string>> kept = {};  // worktree files after
        bool by_merge_fix = false;  // `setup` is the merge-fix session's, after it resolves
    };
    auto write = [](std::string file, std::string text) {
        return [=](Proof& p, const std::string& wt) { p.r.repos.write(wt, file, text); };
    };
    auto fixed = [](std::string move) {
        return [=](Proof& p, const std::string& wt) {
            if (move == "--detach") {
                p.git(wt, {"checkout", "-q", "--detach"});
            } else {
                p.git(wt, {"checkout", "-q", "-b", "side"});
            }
            p.r.repos.write(wt, "fix.txt", "fix\n");
            p.r.repos.commit(wt, "fix");
        };
    };
    // The executor committed nothing: the issue's branch is where the base's branch is.
    auto nothing_committed = [](std::function<void(Proof&, const std::string&)> then) {
        return [=](Proof& p, const std::string& wt) {
            p.git(wt, {"reset", "-q", "--hard", "main"});
            then(p, wt);
        };
    };
    auto no_own_commit = [](std::string left) {
        return [=](Proof&, const std::string&) {
            return fmt::format(texts::kNoOwnCommit, "kivo/ENG-1", left);
        };
    };
    const std::string uncommitted_lib = uncommitted_refusal({"src/lib.sh"});
    const Case cases[] = {
        {"no commit of its own and a new file left untracked", "true",
         nothing_committed(write("notes.txt", "notes\n")), End::refused,
         no_own_commit(", в worktree не закоммичены: notes.txt"), {{"notes.txt", "notes\n"}}},
        {"no commit of its own and a tracked file changed", "true",
         nothing_committed(write("README.md", "changed\n")), End::refused,
         [](Proof&, const std::string&) { return uncommitted_refusal({"README.md"}); },
         {{"README.md", "changed\n"}}},
        {"no commit of its own and a base that went on", "true",
         nothing_committed([](Proof& p, const std::string&) {
             p.r.repos.write(p.base(), "other.txt", "another issue\n");
             p.r.repos.commit(p.base(), "another issue");
         }),
         End::refused, no_own_commit("")},
        {"an untracked file the suite does not need", "test ! -e notes.txt",
         write("notes.txt", "notes\n"), End::merged, {}, {{"notes.txt", "notes\n"}}},
        {"an untracked file the suite needs", "test -e needed.txt",
         write("needed.txt", "needed\n"), End::failed,
         [](Proof&, const std::string&) { return std::string("not committed: needed.txt"); },
         {{"needed.txt", "needed\n"}}},
        {"an untracked directory the suite needs", "test -e data/a.txt",
         write("data/a.txt", "a\n"), End::failed,
         [](Proof&, const std::string&) { return std::string("not committed: data/"); },
         {{"data/a.txt", "a\n"}}},
        {"an untracked file the merge-fix session leaves", "test -e needed.txt",
         write("needed.txt", "needed\n"), End::failed,
         [](Proof&, const std::string&) { return std::string("not committed: needed.txt"); },
         {{"needed.txt", "needed\n"}}, true},
        {"a report the suite writes where an untracked one lies", "echo ran >> report.txt",
         write("report.txt", "before\n"), End::merged, {}, {{"report.txt", "before\n"}}},
        {"an ignored file the suite needs", "test -e .env",
         [](Proof& p, const std::string& wt) {
             p.r.repos.write(wt, ".gitignore", ".env\n");
             p.r.repos.commit(wt, "ignore .env");
             p.r.repos.write(wt, ".env", "KEY=1\n");
         },
         End::merged, {}, {{".env", "KEY=1\n"}}},
        {"an unstaged change", "true", write("src/lib.sh", "changed\n"), End::refused,
         [&](Proof&, const std::string&) { return uncommitted_lib; },
         {{"src/lib.sh", "changed\n"}}},
        {"a staged change", "true",
         [](Proof& p, const std::string& wt) {
             p.r.repos.write(wt, "src/lib.sh", "changed\n");
             p.git(wt, {"add", "src/lib.sh"});
         },
         End::refused, [&](Proof&, const std::string&) { return uncommitted_lib; },
         {{"src/lib.sh", "changed\n"}}},
        {"a deleted tracked file", "true",
         [](Proof&, const std::string& wt) { std::filesystem::remove(wt + "/src/lib.sh"); },
         End::refused, [&](Proof&, const std::string&) { return uncommitted_lib; }},
        {"a change the merge-fix session leaves", "true", write("src/lib.sh", "changed\n"),
         End::refused, [&](Proof&, const std::string&) { return uncommitted_lib; },
         {{"src/lib.sh", "changed\n"}}, true},
        {"a fix committed on a side branch", "test -e fix.txt", fixed("-b"), End::merged},
        {"a fix committed on a detached HEAD", "test -e fix.txt", fixed("--detach"),
         End::merged},
        {"a fix committed on a branch made from the base", "test -e fix.txt",
         [](Proof& p, const std::string& wt) {
             p.git(wt, {"checkout", "-q", "-b", "side", "main"});
             p.r.repos.write(wt, "fix.txt", "fix\n");
             p.r.repos.commit(wt, "fix");
         },
         End::refused,
         [](Proof& p, const std::string& wt) {
             return fmt::format(texts::kHeadOffBranch, "kivo/ENG-1",
                                p.git(wt, {"rev-parse", "HEAD"}), "ветке side");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p(c.suite);
        const std::string wt = c.by_merge_fix ? conflicting_item(p) : p.work_item();
        if (c.by_merge_fix) {
            p.on_fix = [&](std::size_t) {
                resolve(p, wt);
                c.setup(p, wt);
            };
        } else {
            c.setup(p, wt);
        }
        if (c.end != End::refused) script_state_change(p.r.rig.linear);
        const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});
        const std::string head_before = p.git(wt, {"rev-parse", "HEAD"});

        const ProofResult got = p.run();

        switch (c.end) {
            case End::merged:
                EXPECT_EQ(got, MergeOutcome::merged());
                // The base holds the commit the suite judged, and no file beside it.
                EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), p.git(wt, {"rev-parse", "HEAD"}));
                EXPECT_EQ(p.git(wt, {"symbolic-ref", "HEAD"}), "refs/heads/kivo/ENG-1");
                for (const auto& [file, text] : c.kept) {
                    const std::string merged =
                        "\n" + p.git(p.base(), {"ls-tree", "-r", "--name-only", "HEAD"}) + "\n";
                    EXPECT_EQ(merged.find("\n" + file + "\n"), std::string::npos) << file;
                }
                break;
            case End::failed:
                EXPECT_EQ(got, MergeOutcome::not_passed(VerifyVerdict::Fail));
                EXPECT_THAT(verify_verdict_text(p.r.rig.board, "ENG-1").value_or(""),
                            StartsWith(c.text(p, wt) + "\n`sh -c " + c.suite + "` exit Some(1)"));
                EXPECT_EQ(p.events.back(),
                          "merge-fail | Authoritative verify не дал PASS — merge отменён");
                EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
                EXPECT_THAT(p.r.cache_names("entries"), IsEmpty());
                break;
            case End::refused:
                EXPECT_EQ(got, MergeOutcome::refused(c.text(p, wt)));
                // Nothing ran on the tree and nothing was told to the tracker.
                EXPECT_THAT(p.rows("verify-cache-miss"), IsEmpty());
                EXPECT_THAT(p.rows("verify-cache-bypass"), IsEmpty());
                EXPECT_THAT(p.rows("merge-escalation"), IsEmpty());
                EXPECT_EQ(p.r.rig.linear.fake.request_count(), 0u);
                EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
                EXPECT_THAT(p.r.cache_names("entries"), IsEmpty());
                break;
        }
        for (const auto& [file, text] : c.kept) {
            EXPECT_EQ(kivo_test::read_text_file(wt + "/" + file), text) << file;
        }
        // What the proof set aside is all back: nothing is left where it held it.
        EXPECT_FALSE(std::filesystem::exists(*verify::aside_dir(wt)));
        if (c.name.starts_with("a fix committed on a")) {
            const std::string taken = c.end == End::merged ? head_before : "";
            if (c.end == End::merged) {
                EXPECT_THAT(p.rows("issue-branch-taken"),
                            ElementsAre(fmt::format(
                                "ENG-1: коммит {} ({}) взят на ветку kivo/ENG-1 "
                                "fast-forward'ом — проверяется и вливается он",
                                taken,
                                c.name.ends_with("detached HEAD") ? "detached HEAD"
                                                                  : "ветке side")));
            } else {
                EXPECT_THAT(p.rows("issue-branch-taken"), IsEmpty());
            }
        }
    }
}

// The proof waits for its verify permit behind other verifications: what is done in the
// worktree meanwhile is judged as the tree then is, never verified away or stored as proven.
TEST(MergeProof, AnEditMadeWhileTheProofWaitsForItsPermitIsJudgedAndKept) {
    struct Case {
        std::string name;
        bool tracked;
    };
    for (const Case& c : {Case{"a tracked edit", true}, Case{"an untracked file", false}}) {
        SCOPED_TRACE(c.name);
        Proof p(c.tracked ? "true" : "test -e needed.txt");
        const std::string wt = p.work_item();
        script_state_change(p.r.rig.linear);
        const std::string base_head = p.git(p.base(), {"rev-parse", "HEAD"});

        std::vector<util::Semaphore::Permit> held;
        while (auto permit = util::verify_semaphore().try_acquire()) {
            held.push_back(std::move(*permit));
        }
        ASSERT_FALSE(held.empty());
        std::thread editor([&] {
            EXPECT_TRUE(kivo_test::eventually([] { return util::merge_waiters().load() > 0; },
                                              60s));
            if (c.tracked) {
                p.r.repos.write(wt, "src/lib.sh", "edited while waiting\n");
            } else {
                p.r.repos.write(wt, "needed.txt", "needed\n");
            }
            held.clear();
        });
        const ProofResult got = p.run();
        editor.join();

        if (c.tracked) {
            EXPECT_EQ(got, MergeOutcome::refused(uncommitted_refusal({"src/lib.sh"})));
            EXPECT_EQ(kivo_test::read_text_file(wt + "/src/lib.sh"), "edited while waiting\n");
        } else {
            // The suite judged the commit without the file, and the fix is told it is missing.
            EXPECT_EQ(got, MergeOutcome::not_passed(VerifyVerdict::Fail));
            EXPECT_THAT(verify_verdict_text(p.r.rig.board, "ENG-1").value_or(""),
                        StartsWith("not committed: needed.txt\n"));
            EXPECT_EQ(kivo_test::read_text_file(wt + "/needed.txt"), "needed\n");
        }
        EXPECT_EQ(p.git(p.base(), {"rev-parse", "HEAD"}), base_head);
        EXPECT_THAT(p.r.cache_names("entries"), IsEmpty());
    }
}

// The hooks of the repository (shared by its worktrees) are an agent's to write: the daemon's
// own rebase, its abort, the take-over of a commit onto the issue's branch and the
// fast-forward merge never run them, whether the proof merges or gives up on a conflict.
TEST(MergeProof, TheProofsOwnGitRunsNoHookOfTheRepository) {
    for (const std::string variant : {"merged", "conflict", "detached"}) {
        SCOPED_TRACE(variant);
        const bool conflict = variant == "conflict";
        Proof p;
        std::string wt;
        if (conflict) {
            wt = conflicting_item(p);
            p.context.fix_cap = 0;
        } else {
            wt = p.work_item();
            p.r.repos.write(p.base(), "other.txt", "base\n");
            p.r.repos.commit(p.base(), "base moves");
        }
        if (variant == "detached") {
            p.git(wt, {"checkout", "-q", "--detach"});
            p.r.repos.write(wt, "fix.txt", "fix\n");
            p.r.repos.commit(wt, "fix");
        }
        script_state_change(p.r.rig.linear);
        const std::string ran = p.r.repos.dir() / "hooks-ran";
        for (const char* hook : {"pre-rebase", "post-rewrite", "post-checkout", "post-merge",
                                 "pre-merge-commit", "reference-transaction"}) {
            kivo_test::write_file(p.base() + "/.git/hooks/" + hook,
                                  std::string("#!/bin/sh\necho ") + hook + " >> '" + ran + "'\n",
                                  0755);
        }

        const MergeOutcome got = p.run().value();

        EXPECT_EQ(got, conflict ? MergeOutcome::escalated(
                                      "rebase-конфликт с main не разрулен за 1 fix-попыток")
                                : MergeOutcome::merged());
        EXPECT_FALSE(std::filesystem::exists(ran)) << kivo_test::read_text_file(ran);
        if (conflict) EXPECT_FALSE(rebase_in_progress(wt));
    }
}

// What the repository names for git to show a conflicted file (an agent can write its
// attributes and configuration) is not run by the daemon's conflict diff, whose text the fix
// prompt quotes: a text conversion (here it would hide the conflict altogether) under a
// conflict of contents, an external diff program under one of a removal and an edit.
TEST(MergeProof, TheConflictDiffOfTheFixPromptRunsNoProgramOfTheRepository) {
    struct Case {
        std::string name;
        std::string config;   // the setting that names the planted program
        bool removed_in_base;  // else both sides rewrite README.md
        std::string shown;     // in the prompt's diff
    };
    const Case cases[] = {
        {"text conversion", "diff.planted.textconv", false, "++<<<<<<< "},
        {"external diff", "diff.external", true, "* Unmerged path README.md"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proof p;
        std::string wt;
        if (c.removed_in_base) {
            wt = p.work_item();
            p.r.repos.write(wt, "README.md", "branch\n");
            p.r.repos.commit(wt, "branch edits readme");
            p.git(p.base(), {"rm", "-q", "README.md"});
            p.r.repos.commit(p.base(), "base removes readme");
        } else {
            wt = conflicting_item(p);
        }
        p.context.fix_cap = 1;
        p.on_fix = [&](std::size_t) { resolve(p, wt); };
        script_state_change(p.r.rig.linear);
        const std::string ran = p.r.repos.dir() / "planted-ran";
        const std::string planted = p.r.repos.dir() / "planted.sh";
        kivo_test::write_file(planted, "#!/bin/sh\necho ran >> '" + ran + "'\necho converted\n",
                              0755);
        kivo_test::write_file(p.base() + "/.git/info/attributes", "README.md diff=planted\n");
        p.git(p.base(), {"config", c.config, planted});

        EXPECT_EQ(p.run(), MergeOutcome::merged());

        ASSERT_EQ(p.prompts.size(), 1u);
        EXPECT_THAT(p.prompts[0], HasSubstr(c.shown));
        EXPECT_THAT(p.prompts[0], Not(HasSubstr("converted")));
        EXPECT_FALSE(std::filesystem::exists(ran)) << kivo_test::read_text_file(ran);
    }
}

TEST(ConflictText, KeepsTheFirst200LinesOfTheDiff) {
    std::string diff;
    for (int i = 1; i <= 500; ++i) diff += fmt::format("line {}\n", i);
    const std::string text = conflict_text("a.txt\nb.txt", diff);
    std::string kept;
    for (int i = 1; i <= 200; ++i) kept += fmt::format("{}line {}", i == 1 ? "" : "\n", i);
    const std::string files = "конфликтные файлы (правь их: убери маркеры <<<<<<< / ======= / >>>>>>>):\n";
    EXPECT_EQ(text, files + "a.txt\nb.txt\n\nдифф конфликтов (усечён):\n" + kept);
    EXPECT_EQ(conflict_text("", ""), files + "\n\nдифф конфликтов (усечён):\n");
    // A submodule pointer among them is named apart, with its two commits.
    EXPECT_EQ(conflict_text("a.txt\nsub\nb.txt", "d", {{.path = "sub", .base = "b1", .issue = "i1"}}),
              files + "a.txt\nb.txt\n\nдифф конфликтов (усечён):\nd\n\n" +
                  "конфликт указателя сабмодуля sub: маркеров в нём нет — основная ветка "
                  "записывает коммит b1, коммит задачи — i1; выбери один из двух (или слей их "
                  "внутри сабмодуля и возьми коммит слияния): git -C sub checkout <коммит>, затем "
                  "git add sub");
}

// Both sides of a rebase moved a submodule's pointer: git stops on it with nothing to edit,
// and the fix session is told it is a pointer, which commit each side records and how to pick.
TEST(RebaseOntoMain, ASubmodulePointerMovedOnBothSidesIsNamedWithBothCommits) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "v0\n");
    repos.add_submodule(repo, lib, "sub");
    repos.commit(repo, "sub");
    repos.write(lib, "data.txt", "issue\n");
    const std::string issue_commit = repos.commit(lib, "issue's");
    repos.git(lib, {"checkout", "-q", "-b", "other", "HEAD~1"});
    repos.write(lib, "data.txt", "base\n");
    const std::string base_commit = repos.commit(lib, "base's");
    repos.git(repo + "/sub", {"fetch", "-q", "origin", "main", "other"});

    repos.git(repo, {"checkout", "-q", "-b", "kivo/ENG-1"});
    repos.git(repo + "/sub", {"checkout", "-q", issue_commit});
    repos.commit(repo, "issue moves sub");
    repos.git(repo, {"checkout", "-q", "main"});
    repos.git(repo + "/sub", {"checkout", "-q", base_commit});
    repos.commit(repo, "base moves sub");
    repos.git(repo, {"checkout", "-q", "kivo/ENG-1"});
    repos.git(repo + "/sub", {"checkout", "-q", issue_commit});

    const RebaseResult rebased = rebase_onto_main(repo, "main", repo);

    ASSERT_EQ(rebased.kind, RebaseResult::Kind::Conflict) << rebased.text;
    EXPECT_EQ(rebased.text,
              "конфликт указателя сабмодуля sub: маркеров в нём нет — основная ветка "
              "записывает коммит " + base_commit + ", коммит задачи — " + issue_commit +
                  "; выбери один из двух (или слей их внутри сабмодуля и возьми коммит "
                  "слияния): git -C sub checkout <коммит>, затем git add sub");
    EXPECT_THAT(merge_fix_prompt("main", "ENG-1", rebased.text), Not(HasSubstr("<<<<<<<")));
}

// A change inside a submodule, or a commit of it the tree does not record, is committed or
// reverted inside the submodule: the refusal says so for it, beside the plain advice for the
// tree's own files.
TEST(UncommittedRefusal, ASubmodulesChangeIsCommittedOrRevertedInsideIt) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "v0\n");
    repos.add_submodule(repo, lib, "sub");
    repos.add_submodule(repo, lib, "moved");
    repos.commit(repo, "subs");
    repos.write(repo + "/sub", "data.txt", "changed inside\n");
    repos.write(repo + "/moved", "data.txt", "committed inside\n");
    repos.commit(repo + "/moved", "inside");

    EXPECT_EQ(uncommitted_refusal_of(std::nullopt, repo),
              fmt::format(texts::kUncommittedSubmodule, ": moved, sub"));
    EXPECT_THAT(uncommitted_refusal_of(std::nullopt, repo),
                HasSubstr("закоммить их внутри сабмодуля (git -C <сабмодуль> add <файлы> + git -C "
                          "<сабмодуль> commit) и запиши его новый коммит в задаче (git add "
                          "<сабмодуль> + git commit)"));

    repos.write(repo, "README.md", "changed\n");
    EXPECT_EQ(uncommitted_refusal_of(std::nullopt, repo),
              uncommitted_refusal({"README.md"}) + "; " +
                  fmt::format(texts::kUncommittedSubmodule, ": moved, sub"));
}

}  // namespace
}  // namespace kivo_core::scheduler
