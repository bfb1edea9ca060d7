/*
 * Writes through the journal functions and reads the rows back from a database in a temporary
 * directory. The fixture's context ties together the store, the run id and a clock that moves only
 * when told to. Tests then vary one condition, such as no store, a requested stop or a store that
 * refuses writes, and compare the rows and log lines left behind. The session key test needs no
 * store and builds its own contexts.
 */
#include "core/scheduler/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// A failed load is recorded as a test failure before the empty list is returned, so a test that
// expects no rows cannot pass by accident.
std::vector<store::ActionRow> rows_of(const store::RunStore& runs, const std::string& run_id) {
    auto state = runs.load_run_state(run_id);
    if (!state) {
        ADD_FAILURE() << state.error().text();
        return {};
    }
    return state->actions;
}

class JournalTest : public testing::Test {
  protected:
    JournalTest() {
        context.store = kivo_test::open_run_store(dir / "core.db");
        context.run_id = "goal-1";
        context.clock = &clock;
    }

    // Members are destroyed in reverse order: the context lets go of its store and its pointer to
    // the clock before the clock and the directory go away.
    kivo_test::TempDir dir;
    util::ManualClock clock;  // 1 700 000 000 s after the epoch
    RunnerContext context;
};

TEST_F(JournalTest, EveryCallAppendsOneRowOfTheRunInCallOrder) {
    record_journal(context, "sweep", "свип 1: терминалов 0/0, прогресс=false");
    // The clock now stands at 1700000001.5 s; the rows keep whole seconds, so the later ones read
    // 1700000001.
    clock.advance(std::chrono::milliseconds(1500));
    record_issue_journal(context, "repair-created", "ABC-1", "kivo-repair:local:ABC-1",
                         R"({"repair_issue":"ABC-9"})");
    record_journal(context, "sweep", "свип 1: терминалов 0/0, прогресс=false");  // no dedup

    // Shares the store and the clock with the first run, so the run id alone keeps the two sets of
    // rows apart.
    RunnerContext other_run;
    other_run.store = context.store;
    other_run.run_id = "goal-2";
    other_run.clock = &clock;
    record_journal(other_run, "converged", "цель достигнута за 0 свипов");

    EXPECT_THAT(
        rows_of(*context.store, "goal-1"),
        ElementsAre(store::ActionRow{"1700000000", "", "", "", "sweep",
                                     "свип 1: терминалов 0/0, прогресс=false", "scheduler"},
                    store::ActionRow{"1700000001", "", "ABC-1", "kivo-repair:local:ABC-1",
                                     "repair-created", R"({"repair_issue":"ABC-9"})", "scheduler"},
                    store::ActionRow{"1700000001", "", "", "", "sweep",
                                     "свип 1: терминалов 0/0, прогресс=false", "scheduler"}));
    EXPECT_THAT(rows_of(*context.store, "goal-2"), SizeIs(1));
}

TEST_F(JournalTest, ARunWithoutAStoreWritesAndLogsNothing) {
    kivo_test::LogCapture log;
    RunnerContext storeless;
    storeless.run_id = "goal-1";
    record_journal(storeless, "sweep", "x");
    record_issue_journal(storeless, "repair-intent", "ABC-1", "k", "{}");
    // Read through the fixture's store, since the context under test has none to ask.
    EXPECT_THAT(rows_of(*context.store, "goal-1"), IsEmpty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(JournalTest, AStoppedRunWritesNothingMore) {
    record_journal(context, "sweep", "до остановки");
    std::stop_source stop;
    // The token shares its state with `stop`, so the request on the next line is visible through
    // the context without setting it again.
    context.stop = stop.get_token();
    stop.request_stop();
    // What a stage still says on its way out, cut short by the stop, is no decision of the run.
    record_journal(context, "proof-profile", "ENG-1: full [] — committed diff не читается");
    // Both entry points are tried after the stop, with and without an issue, since each must hold
    // back its row.
    record_issue_journal(context, "merge-verify-fail", "ENG-1", "", "FAIL");
    EXPECT_THAT(rows_of(*context.store, "goal-1"), ElementsAre(testing::Field(
                                                       &store::ActionRow::decision, "sweep")));
}

TEST_F(JournalTest, AFailedInsertIsOneWarningAndTheCallerGoesOn) {
    // This row goes in through the writable store and is the one the final count expects.
    record_journal(context, "sweep", "written");
    // The same database opened read-only refuses every insert.
    auto read_only = store::RunStore::open_read_only(dir / "core.db");
    ASSERT_TRUE(read_only) << read_only.error().text();
    RunnerContext refused;
    refused.store = std::move(*read_only);
    refused.run_id = "goal-1";

    kivo_test::LogCapture log;
    // Neither call returns a result, so the log is the only place where a lost row shows.
    record_journal(refused, "gate-timeout-park", "lost");
    record_issue_journal(refused, "repair-created", "ABC-1", "k", "lost too");

    const auto warnings = log.lines_with("запись журнала прогона не сохранена");
    // Two refused rows give two warnings: repeated failures are not merged into one.
    ASSERT_THAT(warnings, SizeIs(2));
    EXPECT_THAT(warnings[0], HasSubstr("WARN"));
    EXPECT_THAT(warnings[0], HasSubstr("kind=gate-timeout-park"));
    EXPECT_THAT(warnings[0], HasSubstr("e="));
    EXPECT_THAT(warnings[0], HasSubstr("readonly"));
    EXPECT_THAT(warnings[1], HasSubstr("kind=repair-created"));
    // Still one row: neither refused call left anything behind.
    ASSERT_THAT(rows_of(*context.store, "goal-1"), SizeIs(1));
}

TEST(RunSessionKeys, SessionKeysFollowTheRunsKeyPrefix) {
    struct Case {
        std::optional<std::string> prefix;
        std::string key;
        bool is_run_key;
    };
    // "P:" is two characters long and needs a third to count as a key. "PX:ABC-1" starts with the
    // prefix but has "X" where the colon belongs. Further colons after the first are allowed, and
    // without a prefix even the empty key is accepted.
    const Case cases[] = {
        {"P", "P:ABC-1", true},
        {"P", "P:x", true},
        {"P", "P:", false},
        {"P", "P", false},
        {"P", "PX:ABC-1", false},
        {"P", "P/ABC-1", false},
        {"P", "ABC-1", false},
        {"P", "", false},
        {"goal-7", "goal-7:ABC-1:review-fix", true},
        {std::nullopt, "ABC-1", true},
        {std::nullopt, "P:ABC-1", true},
        {std::nullopt, "", true},
    };
    for (const Case& c : cases) {
        RunnerContext context;
        context.key_prefix = c.prefix;
        EXPECT_EQ(is_run_session_key(context, c.key), c.is_run_key)
            << c.prefix.value_or("<none>") << " " << c.key;
    }

    RunnerContext prefixed;
    prefixed.key_prefix = "P";
    EXPECT_EQ(session_key_for(prefixed, "ABC-1"), "P:ABC-1");
    // The two functions must agree on the format: a key built for a run has to be recognised as
    // its own.
    EXPECT_TRUE(is_run_session_key(prefixed, session_key_for(prefixed, "ABC-1")));
    EXPECT_EQ(session_key_for(RunnerContext{}, "ABC-1"), "ABC-1");
}

}  // namespace
}  // namespace kivo_core::scheduler
