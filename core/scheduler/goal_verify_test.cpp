/*
 * Verifies a small repository's suite for real and checks what each run leaves behind: the
 * verdict, history lines, proof phases, journal rows and queued ops. Item ties one repository,
 * board store and scripted orchestrator to a RunnerContext, and its suite() has to run before
 * args() or verify_plain(), which use the worktree it makes. The permit semaphore and the count of
 * waiting merge proofs live outside Item and are shared between tests, so a test that raises the
 * count lowers it again. The status line tests need no repository and call verify_status_line on a
 * bare board.
 */
#include "core/scheduler/goal_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "core/orchestrator/op.h"
#include "core/util/semaphore.h"
#include "core/verify/publication.h"
#include "tests/support/process_group.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/verify_board_rig.h"
#include "tests/support/verify_repo_rig.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using Links = std::map<std::string, std::string>;

// A file that was never written gives an empty list, since getline fails at once on a stream that
// did not open.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The tracker shows the issue released already: a verdict is published as "no downgrade".
void script_released_issue(kivo_test::FakeLinear& linear) {
    linear.push_data({{"issue",
                       {{"id", "uuid-1"},
                        {"identifier", "ENG-1"},
                        {"state", {{"name", "Released"}, {"type", "completed"}}}}}});
}

// A work item "ENG-1" of a repository whose suite runs a script, and the runner context of its
// goal run journalling into the board's store and talking to a scripted orchestrator.
struct Item {
    Item() {
        // The context shares the board's store and run id, so the rows a verification journals are
        // the ones rows_of reads back.
        context.store = r.rig.store;
        context.run_id = r.rig.board.run_id;
        context.ops = orch.ops_sender();
        context.key_prefix = "P";
    }

    // Commits a manifest whose suite runs `suite` and makes the work item's worktree.
    void suite(const std::string& script) {
        // The commit comes first, so that the worktree made after it holds this manifest.
        r.commit_manifest("version = 1\nsuite = [" + kivo_test::VerifyRepoRig::sh(script) + "]\n");
        worktree = r.work_item();
    }

    // Before suite() has run, the worktree is an empty path rather than none.
    VerifyArgs args() { return {.board = r.rig.board, .repo = "repo", .worktree = worktree}; }

    std::expected<Verdict, SchedulerError> verify_plain(std::uint32_t wave = 4) {
        // The qualifier is needed: inside Item the bare name finds this member, which hides the
        // function under test.
        return scheduler::verify_plain(context, progress, "ENG-1", wave, args(), {}, {});
    }

    // The verify rows of the history as "attempt verdict reason".
    std::vector<std::string> history() const {
        std::vector<std::string> out;
        for (const auto& h : progress.verify_history) {
            out.push_back(std::to_string(h.attempt) + " " +
                          std::string(verify::verify_verdict_name(h.verdict)) + " " + h.reason);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the context goes before the rig and the
    // orchestrator that its store and ops sender come from.
    kivo_test::VerifyRepoRig r;
    kivo_test::ScriptedOrchestrator orch;
    std::string worktree;
    RunnerContext context;
    GoalProgress progress;
};

TEST(GoalVerify, AHangingVerificationIsStoppedAtTheTimeOutAndRetriedExactlyOnce) {
    // On a loaded machine a suite may be stopped at the time-out before its shell has even
    // written its pid: such an attempt shows nothing about the kill, and is made again with a
    // longer time-out, until one shows it.
    for (const auto limit : {1s, 5s, 25s, 125s}) {
        // Each limit starts on a fresh item, so the pids, rows and history of a shorter try are
        // not counted again.
        Item item;
        const std::string pids = item.r.outside / "pids";
        // exec puts sleep in the shell's place under the same pid, so the pid written is that of
        // the process that hangs. Appending keeps the pids of both attempts. The sleep outlasts
        // even the longest limit, so no attempt ends by itself.
        item.suite("echo $$ >> " + pids + "; exec sleep 300");
        item.context.verify_timeout = limit;
        const auto free_permits = util::verify_semaphore().available();

        EXPECT_EQ(item.verify_plain(), Verdict::Error);

        // With a limit of 1s the row ends in "1s — ERROR". It is expected twice, once for each
        // attempt, while the retry row stands once.
        const std::string timeout =
            "ENG-1: verify завис дольше " + std::to_string(limit.count()) + "s — ERROR";
        EXPECT_THAT(item.r.rig.rows_of("verify-timeout"), ElementsAre(timeout, timeout));
        EXPECT_THAT(item.r.rig.rows_of("verify-error-retry"),
                    ElementsAre("ENG-1: verify ERROR — одна повторная попытка"));
        EXPECT_THAT(item.history(), ElementsAre("1 Error Проверку не удалось выполнить",
                                                "2 Error Проверку не удалось выполнить"));
        EXPECT_EQ(item.progress.verify_history.at(0).sweep, 1u);
        EXPECT_EQ(item.progress.verify_history.at(1).wave, 4u);
        ASSERT_EQ(item.progress.proof_phases.size(), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(item.progress.proof_phases[i].phase, "verify");
            EXPECT_EQ(item.progress.proof_phases[i].attempt, i + 1);
            // A duration is set only on a finished phase, so the retry opened a second phase after
            // the first was closed.
            EXPECT_TRUE(item.progress.proof_phases[i].duration_ms.has_value());
        }
        // Exactly two suites ran, and neither outlived its verification.
        const auto started = lines_of(pids);
        // Fewer than two pids means that an attempt was stopped before its echo, so the next limit
        // is tried. At 125s there is none left, and the assertion below fails instead of the test
        // ending without proof.
        if (started.size() < 2 && limit != 125s) continue;
        ASSERT_EQ(started.size(), 2u);
        for (const auto& pid : started) {
            // Signal 0 is never delivered and only asks whether the process exists. One that was
            // killed but not yet reaped would still be found, so ESRCH shows that it was reaped
            // too.
            EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
            EXPECT_EQ(errno, ESRCH);
        }
        EXPECT_THAT(item.r.cache_names("locks"), IsEmpty());
        EXPECT_EQ(util::verify_semaphore().available(), free_permits);
        EXPECT_EQ(item.r.rig.linear.fake.request_count(), 0u);  // nothing published
        // The single queued op is the event of the retry; its key carries the prefix "P" set in
        // Item.
        const auto ops = item.orch.queued_ops();
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_THAT(ops[0], testing::StartsWith("RecordEvent P:ENG-1 "));
        EXPECT_THAT(ops[0],
                    testing::HasSubstr(
                        R"("stage":"verify-retry","text":"Verify ERROR — повторная попытка 1 из 1")"));
        return;
    }
}

TEST(GoalVerify, AJudgementIsFinalAndAFailingSuiteIsToldWithTheBoardsText) {
    struct Case {
        std::string suite;
        Verdict verdict;
    };
    // Neither verdict may lead to a retry: one history line, one phase, no retry row and no queued
    // event.
    for (const Case& c :
         {Case{"true", Verdict::Pass}, Case{"echo broken >&2; exit 3", Verdict::Fail}}) {
        SCOPED_TRACE(c.suite);
        Item item;
        item.suite(c.suite);
        // Far longer than either suite takes, so the time-out plays no part here.
        item.context.verify_timeout = 600s;
        script_released_issue(item.r.rig.linear);

        EXPECT_EQ(item.verify_plain(), c.verdict);
        ASSERT_EQ(item.progress.verify_history.size(), 1u);
        const auto reason = verify::verify_verdict_reason(item.r.rig.board, "ENG-1", c.verdict);
        EXPECT_EQ(item.progress.verify_history[0].reason, reason);
        if (c.verdict == Verdict::Fail) {
            // The fixed words are used when the board has no text, so a different reason shows
            // that the suite's failure reached the board.
            EXPECT_NE(reason, "Детерминированная проверка не прошла");  // the board had a text
        }
        EXPECT_THAT(item.r.rig.rows_of("verify-error-retry"), IsEmpty());
        EXPECT_THAT(item.r.rig.rows_of("verify-timeout"), IsEmpty());
        EXPECT_EQ(item.progress.proof_phases.size(), 1u);
        EXPECT_THAT(item.orch.queued_ops(), IsEmpty());
    }
}

// A merge proof that waits for a permit holds a ready plain verification back even while a
// permit is free; the verification starts once no merge proof waits.
TEST(GoalVerify, AWaitingMergeProofHoldsBackAPlainVerification) {
    Item item;
    item.suite(item.r.logs("suite"));
    script_released_issue(item.r.rig.linear);
    util::ManualClock clock;
    item.context.clock = &clock;
    item.context.verify_timeout = 900s;  // real time: the manual clock's moves do not count
    // With a permit free, only the waiting merge proof can be what holds the verification back.
    ASSERT_GT(util::verify_semaphore().available(), 0u);
    const auto opened = clock.mono_now();

    // Counted before the thread starts; otherwise the verification could take its permit first.
    util::merge_waiters().fetch_add(1);
    auto running = std::async(std::launch::async, [&] { return item.verify_plain(); });
    // Ten looks at the permit (the manual clock moves by each 25 ms pause) find it held back.
    const bool polled = kivo_test::eventually([&] { return clock.mono_now() - opened >= 250ms; });
    EXPECT_TRUE(item.r.log_lines().empty());
    // Lowered before the assertion, which returns from the test on failure: the future's
    // destructor waits for the thread, and that would still be held back by this count.
    util::merge_waiters().fetch_sub(1);
    ASSERT_TRUE(polled);

    EXPECT_EQ(running.get(), Verdict::Pass);
    EXPECT_THAT(item.r.log_lines(), ElementsAre("suite"));
    ASSERT_EQ(item.progress.proof_phases.size(), 1u);
    // The phase opens before the wait for a permit, so its duration includes the 250 ms the manual
    // clock moved.
    EXPECT_GE(item.progress.proof_phases[0].duration_ms.value_or(0), 250u);
}

TEST(GoalVerify, AStopWhileWaitingForAPermitLeavesThePhaseOpen) {
    Item item;
    item.suite(item.r.logs("suite"));
    std::stop_source stop;
    item.context.stop = stop.get_token();
    // The stop is requested up front, so the wait ends without a second thread. The merge waiter
    // counted below keeps the free permit from being taken, which leaves the stop as the only way
    // out.
    stop.request_stop();
    util::merge_waiters().fetch_add(1);
    const auto result = item.verify_plain();
    util::merge_waiters().fetch_sub(1);

    EXPECT_EQ(result, std::unexpected(SchedulerError::of(SchedulerError::Kind::Stopped)));
    EXPECT_TRUE(item.r.log_lines().empty());
    EXPECT_THAT(item.progress.verify_history, IsEmpty());
    ASSERT_EQ(item.progress.proof_phases.size(), 1u);
    EXPECT_FALSE(item.progress.proof_phases[0].duration_ms.has_value());
}

TEST(GoalVerify, StatusLineReasonsAndLinks) {
    struct Case {
        std::string issue;
        Verdict verdict;
        std::optional<std::string> board_text;
        std::string reason;
        std::optional<std::string> source, repair;
    };
    // One repair seen from both ends: ENG-9 repairs ENG-1, so a line of ENG-9 names its source and
    // a line of ENG-1 names its repair.
    const Links source_of = {{"ENG-9", "ENG-1"}};
    const Links repair_of = {{"ENG-1", "ENG-9"}};
    // Only a Fail takes the board's text, with runs of spaces reduced to one; an Error keeps its
    // fixed words even when a text is there.
    const Case cases[] = {
        {"ENG-2", Verdict::Pass, std::nullopt, "Детерминированная проверка пройдена", {}, {}},
        {"ENG-2", Verdict::Fail, "suite красный:  тест   упал", "suite красный: тест упал", {}, {}},
        {"ENG-2", Verdict::Fail, std::nullopt, "Детерминированная проверка не прошла", {}, {}},
        {"ENG-2", Verdict::Error, "лишний текст", "Проверку не удалось выполнить", {}, {}},
        {"ENG-9", Verdict::Fail, std::nullopt, "Детерминированная проверка не прошла", "ENG-1", {}},
        {"ENG-1", Verdict::Pass, std::nullopt, "Детерминированная проверка пройдена", {}, "ENG-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        kivo_test::VerifyBoardRig rig;
        if (c.board_text) record_verify_verdict_text(rig.board, c.issue, *c.board_text);
        GoalProgress progress;
        progress.sweep = 2;

        verify_status_line(progress, rig.board, c.issue, 7, c.verdict, source_of, repair_of);
        // The second call shows the numbering: the attempt goes from 1 to 2 for the same issue,
        // while the wave is the one passed in.
        verify_status_line(progress, rig.board, c.issue, 8, c.verdict, source_of, repair_of);

        ASSERT_EQ(progress.verify_history.size(), 2u);
        const auto& line = progress.verify_history[1];
        EXPECT_EQ(line.issue, c.issue);
        EXPECT_EQ(line.verdict, c.verdict);
        EXPECT_EQ(line.reason, c.reason);
        EXPECT_EQ(line.source_issue, c.source);
        EXPECT_EQ(line.repair_issue, c.repair);
        // progress.sweep is 2 here, and the line bears the sweep under way, 2 + 1 = 3.
        EXPECT_EQ(line.sweep, 3u);
        EXPECT_EQ(line.wave, 8u);
        EXPECT_EQ(line.attempt, 2u);
    }
}

// A board whose verdict texts were spoiled by a failed write tells a Fail with the fixed words.
TEST(GoalVerify, ASpoiledVerdictTextMapGivesTheFixedFailReason) {
    kivo_test::VerifyBoardRig rig;
    record_verify_verdict_text(rig.board, "ENG-1", "suite красный");
    // The text was recorded before the failed update, so the fixed words below show that even an
    // earlier entry is no longer told.
    EXPECT_THROW(rig.board.verdict_text.update([](auto&) { throw std::runtime_error("half"); }),
                 std::runtime_error);
    GoalProgress progress;
    verify_status_line(progress, rig.board, "ENG-1", 1, Verdict::Fail, {}, {});
    ASSERT_EQ(progress.verify_history.size(), 1u);
    EXPECT_EQ(progress.verify_history[0].reason, "Детерминированная проверка не прошла");
}

TEST(GoalVerify, ATimeOutBeyondTheClockMeansNone) {
    Item item;
    // The pause gives a deadline that had wrapped into the past time to cut the suite short before
    // it logs.
    item.suite("sleep 1; " + item.r.logs("suite"));
    // This many seconds overflow a 64-bit count of nanoseconds, so no deadline can be computed
    // from it.
    item.context.verify_timeout = std::chrono::seconds::max();
    script_released_issue(item.r.rig.linear);

    EXPECT_EQ(verify_with_timeout(item.context, "ENG-1", item.args()), Verdict::Pass);
    EXPECT_THAT(item.r.log_lines(), ElementsAre("suite"));
    EXPECT_THAT(item.r.rig.rows_of("verify-timeout"), IsEmpty());
}

}  // namespace
}  // namespace kivo_core::scheduler
