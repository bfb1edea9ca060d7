/*
 * Runs verify and verify_profile end to end on a scratch repository, with shell commands as suites
 * and a fake tracker. A test commits its manifest, makes a work item, sets the board's deadline if
 * it needs one and only then starts the run, since the deadline is read once at the start. The
 * outcome is then read from the verdict, the journal, the board, the cache directories, the
 * suite's process and the tracker's requests.
 */
#include "core/verify/verify_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "core/util/redact.h"
#include "core/verify/verify_history.h"
#include "tests/support/process_group.h"
#include "tests/support/tracker_answers.h"
#include "tests/support/verify_repo_rig.h"

namespace kivo_core::verify {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Rig = kivo_test::VerifyRepoRig;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Gives an empty string for a file that does not exist yet, so it can be polled until a suite has
// written its pid.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A manifest whose suites (full and docs-content) run `suite`, and a work item.
std::string work_item_with_suite(Rig& r, const std::string& suite) {
    // The same command stands under both profiles, so one script serves a case whichever profile
    // it runs.
    r.commit_manifest("version = 1\nsuite = [" + Rig::sh(suite) +
                      "]\n[profiles.docs_content]\nsuite = [" + Rig::sh(suite) + "]\n");
    return r.work_item();
}

using kivo_test::script_state_change;

// Covers both entry points, because each words the row of a passed deadline in its own way.
TEST(VerifyEntry, ADeadlinePassingStopsTheBusyRunBeforeItsOneRow) {
    struct Case {
        std::optional<VerifyProfile> profile;  // none: verify
        std::string row;
    };
    const Case cases[] = {
        {std::nullopt,
         "verify-error|verify timeout: общий дедлайн 2000 мс исчерпан (prepare + red-on-revert + "
         "suite)"},
        {VerifyProfile::docs_content,
         "verify-error|verify timeout: профиль docs-content исчерпал общий дедлайн 2000 мс"},
    };
    for (const auto& c : cases) {
        Rig r;
        const std::string pid_file = r.outside / "pid";
        // The shell writes its own pid and exec then turns that same process into the sleep, so
        // the file names the process that must be killed.
        const std::string wt = work_item_with_suite(r, "echo $$ > " + pid_file + "; exec sleep 30");
        // Far below the 30 s of the sleep, yet long enough for the run to reach the suite, which
        // the pid file proves below.
        r.rig.board.verify_deadline = 2000ms;

        const VerifyVerdict verdict =
            c.profile ? verify_profile(r.rig.board, "ENG-1", "repo", wt, {}, *c.profile)
                      : verify(r.rig.board, "ENG-1", "repo", wt, {});

        EXPECT_EQ(verdict, VerifyVerdict::Error);
        const auto journal = r.rig.journal();
        ASSERT_FALSE(journal.empty()) << c.row;
        // The row is last because run_under_deadline writes it only after the stopped run has
        // unwound.
        EXPECT_EQ(journal.back(), c.row);
        EXPECT_THAT(r.rig.rows_of("verify-error"), testing::SizeIs(1));
        // False and not none: the time-out path records the flag itself, as no verdict waits for
        // the tracker here.
        EXPECT_EQ(scheduler::pass_published(r.rig.board, "ENG-1"), false);
        EXPECT_EQ(r.rig.linear.fake.request_count(), 0u);  // nothing published
        EXPECT_THAT(r.cache_names("locks"), IsEmpty());
        EXPECT_EQ(r.repos.git(wt, {"status", "--porcelain"}), "");
        const std::string pid = read_text(pid_file);
        ASSERT_FALSE(pid.empty()) << "the suite never started";
        // Signal 0 delivers nothing and only asks whether the pid exists. ESRCH means that it is
        // gone, not merely that it may not be signalled.
        EXPECT_NE(::kill(std::stoi(pid), 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(VerifyEntry, TheWaitForAnotherHoldersCacheLockIsInsideTheDeadline) {
    Rig r;
    const std::string wt = work_item_with_suite(r, r.logs("suite"));
    // This first run stores a proof, and the name of its entry gives the key that the second run
    // will look up.
    ASSERT_EQ(verify_profile(r.rig.board, "ENG-1", "repo", wt, {}, VerifyProfile::full),
              VerifyVerdict::Pass);
    const auto entries = r.cache_names("entries");
    ASSERT_EQ(entries.size(), 1u);
    // The proof is gone and a live process (this one) holds the key's lock.
    std::filesystem::remove_all(r.cache_root() / "entries" / entries[0]);
    // The lock bears the same name as the entry, so the second run, whose inputs have not changed,
    // meets exactly this lock.
    const auto lock = r.cache_root() / "locks" / entries[0];
    std::filesystem::create_directories(lock);
    std::ofstream(lock / "pid") << ::getpid();
    r.rig.board.verify_deadline = 1500ms;

    EXPECT_EQ(verify_profile(r.rig.board, "ENG-1", "repo", wt, {}, VerifyProfile::full),
              VerifyVerdict::Error);
    const auto journal = r.rig.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(),
              "verify-error|verify timeout: профиль full исчерпал общий дедлайн 1500 мс");
    // A miss is journalled only once the lock is held, so the second run, still waiting for it,
    // adds none.
    EXPECT_THAT(r.rig.rows_of("verify-cache-miss"), testing::SizeIs(1));  // the first run's
    EXPECT_THAT(r.log_lines(), ElementsAre("suite"));
    EXPECT_TRUE(std::filesystem::exists(lock / "pid"));  // not the run's to remove
}

// Tries no limit and the largest one. Adding the latter to the present time would overflow the
// clock, so overall_deadline treats it as no deadline.
TEST(VerifyEntry, WithoutAReachableDeadlineASlowRunFinishes) {
    for (std::optional<std::chrono::milliseconds> limit :
         {std::optional<std::chrono::milliseconds>{},
          std::optional{std::chrono::milliseconds::max()}}) {
        Rig r;
        // The sleep keeps the run busy for a second, so a deadline wrongly taken as already passed
        // would show as an Error.
        const std::string wt = work_item_with_suite(r, "sleep 1; " + r.logs("suite"));
        r.rig.board.verify_deadline = limit;

        EXPECT_EQ(verify_profile(r.rig.board, "ENG-1", "repo", wt, {}, VerifyProfile::full),
                  VerifyVerdict::Pass);
        EXPECT_THAT(r.log_lines(), ElementsAre("suite"));
        EXPECT_THAT(r.rig.rows_of("verify-error"), IsEmpty());
    }
}

TEST(VerifyEntry, ACallersStopEndsTheRunWithoutARowOrAPublication) {
    Rig r;
    const std::string pid_file = r.outside / "pid";
    const std::string wt = work_item_with_suite(r, "echo $$ > " + pid_file + "; exec sleep 30");
    // Too long to pass during the test, so only the caller's stop can end the run.
    r.rig.board.verify_deadline = 900s;

    std::stop_source stop;
    std::optional<VerifyVerdict> verdict;
    std::thread caller(
        [&] { verdict = verify(r.rig.board, "ENG-1", "repo", wt, {}, stop.get_token()); });
    // The stop must come while the suite is running; a pid in the file shows that it has started.
    ASSERT_TRUE(kivo_test::eventually([&] { return !read_text(pid_file).empty(); }));
    stop.request_stop();
    // The verdict is written on the other thread and may be read only after this join.
    caller.join();

    EXPECT_EQ(verdict, VerifyVerdict::Error);
    // Both rows precede the suite. No verify-error row follows, since run_under_deadline returns
    // Error without journalling when the caller's stop ended the run.
    EXPECT_THAT(r.rig.journal(), ElementsAre(StartsWith("verify-cache-miss|"),
                                             StartsWith("verify-revert-skipped|")));
    EXPECT_EQ(r.rig.linear.fake.request_count(), 0u);
    EXPECT_NE(::kill(std::stoi(read_text(pid_file)), 0), 0);
    EXPECT_THAT(r.cache_names("locks"), IsEmpty());
}

TEST(VerifyEntry, APassIsPublishedAsReadyToRelease) {
    Rig r;
    const std::string wt = work_item_with_suite(r, r.logs("suite"));
    // The tracker's answers must be in place before the run, which publishes as its last step.
    script_state_change(r.rig.linear);

    EXPECT_EQ(verify(r.rig.board, "ENG-1", "repo", wt, {}), VerifyVerdict::Pass);
    const auto journal = r.rig.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "verify-pass|Детерминированная проверка пройдена");
    ASSERT_EQ(r.rig.linear.bodies().size(), 3u);
    // The last of the three requests carries the id of the state to set; a Fail sends "s-prog"
    // there instead, as the next test shows.
    EXPECT_EQ(r.rig.linear.bodies()[2]["variables"]["sid"], "s-rtr");
}

// A failing suite's output quotes a credential: the board, the journal and the history all
// keep the notice instead.
TEST(VerifyEntry, AFailThatMayQuoteACredentialIsStoredAndPublishedAsTheNotice) {
    Rig r;
    const std::string wt = work_item_with_suite(r, "echo 'Authorization: Bearer x' >&2; exit 1");
    script_state_change(r.rig.linear);
    const std::string notice(util::kCheckDetailsHiddenNotice);

    EXPECT_EQ(verify(r.rig.board, "ENG-1", "repo", wt, {}), VerifyVerdict::Fail);
    const auto text = scheduler::verify_verdict_text(r.rig.board, "ENG-1");
    EXPECT_EQ(text, notice);
    EXPECT_EQ(r.rig.rows_of("verify-fail"), std::vector<std::string>{notice});
    ASSERT_EQ(r.rig.linear.bodies().size(), 3u);
    EXPECT_EQ(r.rig.linear.bodies()[2]["variables"]["sid"], "s-prog");

    std::vector<scheduler::VerifyAttempt> history;
    // The text is already the notice at this point, and a second pass must leave it unchanged.
    redact_secret_lines(history, "ENG-1", 1, 1, VerifyVerdict::Fail, text.value_or(""),
                        std::nullopt, std::nullopt);
    EXPECT_EQ(history.at(0).reason, notice);
    // Searches every row and not just verify-fail, so a quote slipping into another kind of row is
    // caught too.
    for (const auto& row : r.rig.journal()) EXPECT_EQ(row.find("Bearer"), std::string::npos) << row;
}

}  // namespace
}  // namespace kivo_core::verify
