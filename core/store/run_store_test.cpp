/*
 * Checks the run store against a SQLite file in a temporary directory: rows go in through the
 * store's methods and come back through them or through raw SQL on the same handle. Raw SQL also
 * sets up what single calls would not give or would give slowly: values of a wrong type, dropped
 * tables, triggers that refuse a write, tens of thousands of rows. GoogleTest builds a new fixture
 * for each test, so each has its own database, and seqs and row ids can be written as literals
 * that count from 1. Errors are compared by kind, code, column or full text, so a change to any of
 * these shows up here.
 */
#include "core/store/run_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::store {
namespace {

using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::query_text;

// Holds one database file and one store on it per test. The helpers below are valid only once
// SetUp has filled `store_`.
class RunStoreTest : public testing::Test {
  protected:
    // Opens the file through the gate store first and then adds the run store's tables on the
    // handle that this answers. A fatal assertion here makes GoogleTest skip the test body, so the
    // tests need not check `store_` themselves.
    void SetUp() override {
        auto db = SqliteGateStore::open(path());
        ASSERT_TRUE(db) << db.error().text();
        // The handle is passed by copy and the local `db` ends with SetUp; the store's own copy
        // keeps the shared connection in use for the rest of the test.
        auto store = RunStore::create(*db);
        ASSERT_TRUE(store) << store.error().text();
        store_.emplace(std::move(*store));
    }
    std::string path() const { return dir_ / "core.db"; }
    const RunStore& store() const { return *store_; }
    const DbHandle& db() const { return store_->handle(); }

    // Reduces rows to their numbers in the order read, for checks where selection and order matter
    // and the text does not.
    std::vector<int64_t> seqs(const std::vector<StreamEventRow>& rows) {
        std::vector<int64_t> out;
        for (const auto& r : rows) out.push_back(r.seq);
        return out;
    }

    kivo_test::TempDir dir_;
    // Optional because a RunStore has no public constructor to build it empty before SetUp. It is
    // declared after `dir_` and so destroyed before it: the store lets go of its handle while the
    // directory still exists.
    std::optional<RunStore> store_;
};

// Both ends are included: range(2001, 7000) has 5000 numbers. A `first` above `last` gives an
// empty list.
std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// One numbering runs through all runs and sessions: "goal-1" takes 2 between two "daemon" events,
// so the daemon's own events are 1, 3 and 4, with a gap that readers must accept.
TEST_F(RunStoreTest, StreamEventsAreNumberedAndReadPerRunAndSession) {
    // Numbers start at 1, so the 0 that stands in for a failed insert cannot pass as a real seq.
    EXPECT_EQ(store().insert_stream_event("daemon", "A-1", R"({"kind":"init"})").value_or(0), 1);
    EXPECT_EQ(store().insert_stream_event("goal-1", "B-2", "b").value_or(0), 2);
    EXPECT_EQ(store().insert_stream_event("daemon", "A-2", "c").value_or(0), 3);
    EXPECT_EQ(store().insert_stream_event("daemon", "A-1", "d").value_or(0), 4);

    auto of_run = store().load_stream_events("daemon", std::nullopt);
    ASSERT_TRUE(of_run) << of_run.error().text();
    EXPECT_EQ(*of_run, (std::vector<StreamEventRow>{
                           {1, "A-1", R"({"kind":"init"})"}, {3, "A-2", "c"}, {4, "A-1", "d"}}));
    auto of_key = store().load_stream_events("daemon", "A-1");
    ASSERT_TRUE(of_key);
    EXPECT_EQ(seqs(*of_key), (std::vector<int64_t>{1, 4}));
    // An unknown run is an empty list and not an error; value() would throw, and so fail the test,
    // if the read had failed.
    EXPECT_EQ(store().load_stream_events("nobody", std::nullopt).value().size(), 0u);

    // A deleted number is never handed out again.
    exec_sql(db(), "DELETE FROM stream_events WHERE seq = 4");
    // Row 4 was the highest, the case in which a plain SQLite rowid would be given out a second
    // time. Getting 5 shows that the numbering remembers deleted rows, so a reader's cursor never
    // meets an old number with a new event.
    EXPECT_EQ(store().insert_stream_event("daemon", "A-1", "e").value_or(0), 5);
}

TEST_F(RunStoreTest, AGroupOfEventsIsStoredInOrderOrNotAtAll) {
    ASSERT_TRUE(store().insert_stream_event("daemon", "A-1", "first"));
    // The entries are string views, so the texts must outlive the call; here they are literals.
    // One group may mix runs and sessions.
    const std::vector<RunStore::NewStreamEvent> group = {
        {"daemon", "A-1", "a"}, {"goal-1", "B-2", "b"}, {"daemon", "A-1", "c"}};
    EXPECT_EQ(store().insert_stream_events(group), (std::vector<int64_t>{2, 3, 4}));
    // The group took 2, 3 and 4, but 3 went to "goal-1", so this session reads 1, 2 and 4.
    EXPECT_EQ(store().load_stream_events("daemon", "A-1").value(),
              (std::vector<StreamEventRow>{{1, "A-1", "first"}, {2, "A-1", "a"}, {4, "A-1", "c"}}));

    // A row that cannot be stored takes the whole group with it.
    exec_sql(db(), "CREATE TRIGGER no_b BEFORE INSERT ON stream_events WHEN NEW.event = 'b' "
                   "BEGIN SELECT RAISE(ABORT, 'b refused'); END");
    // The trigger lets "a" through and refuses "b", so the failure comes in the middle of the
    // group. The count stays at 4, the first event plus the earlier group of three, which shows
    // that "a" was taken back too.
    auto failed = store().insert_stream_events(group);
    ASSERT_FALSE(failed);
    // 1811 is SQLite's extended code for a constraint raised by a trigger; the text before it is
    // the trigger's own message.
    EXPECT_EQ(failed.error().text(), "store: b refused (code 1811)");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), 4);
    // Nothing is left open: the next insert commits on its own.
    EXPECT_EQ(store().insert_stream_event("daemon", "A-1", "after").value_or(0), 5);
}

// Would fail if the insert and the reading of its seq were two separate locks: another thread's
// insert could slip in between, and a caller would be told the number of someone else's row.
TEST_F(RunStoreTest, ConcurrentInsertsEachGetTheirOwnSeq) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::vector<int64_t>> got(kThreads);
    {
        // The block ends the life of the jthreads, which joins them; without that the checks below
        // could read `got` while it is still being filled.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop changes it while the threads run. The rest
            // is by reference: each thread appends to its own got[t], and the outer vector is
            // never resized, so no lock is needed around it.
            threads.emplace_back([&, t] {
                RunStore clone = store();  // copies share the one connection
                for (int i = 0; i < kEach; ++i) {
                    auto seq =
                        clone.insert_stream_event("daemon", "T" + std::to_string(t),
                                                  std::to_string(t) + ":" + std::to_string(i));
                    // -1 marks a failed insert; it matches no stored seq, so the comparison below
                    // reports it.
                    got[t].push_back(seq.value_or(-1));
                }
            });
        }
    }
    // A thread waits for each insert before it starts the next, so its rows in ascending seq are
    // in the order it wrote them, and index i means the same in the rows and in got[t].
    for (int t = 0; t < kThreads; ++t) {
        auto rows = store().load_stream_events("daemon", "T" + std::to_string(t));
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            // The seq a caller got back is the row holding that caller's event.
            EXPECT_EQ((*rows)[i].seq, got[t][i]);
            EXPECT_EQ((*rows)[i].event, std::to_string(t) + ":" + std::to_string(i));
        }
    }
}

TEST_F(RunStoreTest, EventTailsAreCappedAt5000Ascending) {
    // One recursive statement writes the 7000 rows; row i gets seq i and the text 'e' with i,
    // since the table is new.
    exec_sql(db(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7000) "
             "INSERT INTO stream_events (run_id, session_key, event) "
             "SELECT 'daemon', 'A-1', 'e' || i FROM n");
    auto recent = store().recent_stream_events();
    ASSERT_TRUE(recent) << recent.error().text();
    // The cap drops the oldest rows, 1 to 2000, and the answer is still ascending although the
    // newest rows are the ones chosen.
    EXPECT_EQ(seqs(*recent), range(2001, 7000));
    EXPECT_EQ(recent->back().event, "e7000");

    // With a cursor the cap works from the other end: the oldest rows above it come first, so a
    // reader that continues from the last seq it got misses nothing.
    auto first = store().stream_events_after(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(seqs(*first), range(1, 5000));
    // The cursor itself is excluded: 5000 as the cursor begins at 5001, and the 2000 rows left fit
    // in one answer.
    auto rest = store().stream_events_after(first->back().seq);
    ASSERT_TRUE(rest);
    EXPECT_EQ(seqs(*rest), range(5001, 7000));
    EXPECT_TRUE(store().stream_events_after(7000).value().empty());
}

TEST_F(RunStoreTest, SessionEventsPageBackwardsFromASeq) {
    // Seqs 1..10 alternate between two sessions; 11 belongs to the same key of another run.
    for (int i = 1; i <= 10; ++i) {
        // Odd numbers go to "A" and even ones to "B", so session "A" owns 1, 3, 5, 7 and 9.
        ASSERT_TRUE(store().insert_stream_event("daemon", i % 2 ? "A" : "B", "e" + std::to_string(i)));
    }
    ASSERT_TRUE(store().insert_stream_event("goal-1", "A", "other run"));

    // INT64_MAX lies above all seqs here, so the first page starts at the end of the history. Row
    // 11 is the newest with this key but belongs to another run and must not appear.
    auto newest = store().session_events_before("daemon", "A", INT64_MAX, 3);
    ASSERT_TRUE(newest) << newest.error().text();
    EXPECT_EQ(seqs(*newest), (std::vector<int64_t>{9, 7, 5}));
    EXPECT_EQ(newest->front().event, "e9");
    // Pages run newest first, so back() is the lowest seq read, 5. The bound is exclusive, so
    // passing it on gives 3 and 1 without repeating 5; a page shorter than the limit means the
    // start has been reached.
    auto older = store().session_events_before("daemon", "A", newest->back().seq, 3);
    ASSERT_TRUE(older);
    EXPECT_EQ(seqs(*older), (std::vector<int64_t>{3, 1}));
    EXPECT_TRUE(store().session_events_before("daemon", "A", 1, 3).value().empty());
}

// Builds a ledger entry with a fixed time and issue, so that two calls with the same arguments
// compare equal and can serve as the expected value of a read.
ActionRow action(std::string decision, std::string request_id = "", std::string why = "w") {
    return ActionRow{"1700000000",        "repo",         "ISS-1",   std::move(request_id),
                     std::move(decision), std::move(why), "watchdog"};
}

TEST_F(RunStoreTest, LedgerEntriesAreAppendedAndFoundByRequestAndDecision) {
    ASSERT_TRUE(store().insert_action("daemon", action("spawn", "req-1")));
    ASSERT_TRUE(store().insert_action("daemon", action("spawn", "req-1")));  // no de-duplication
    // An entry without a request id and with text outside ASCII, which must come back byte for
    // byte.
    ASSERT_TRUE(store().insert_action("goal-1", action("merge-conflict", "", "конфликт")));
    ASSERT_TRUE(store().insert_action("daemon", action("watchdog-escalate")));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions"), 4);

    struct Case {
        std::string run_id, request_id;
        bool expected;
    } cases[] = {
        {"daemon", "req-1", true},
        {"goal-1", "req-1", false},  // scoped to the run
        {"daemon", "req-2", false},
        {"daemon", "", false},  // rows with an empty request id exist, yet empty answers false
    };
    for (const auto& c : cases) {
        // The lookup goes by run and request id together: "req-1" was entered twice under
        // "daemon", and "goal-1" still answers false for it.
        auto has = store().has_action_for_request(c.run_id, c.request_id);
        ASSERT_TRUE(has) << has.error().text();
        EXPECT_EQ(*has, c.expected) << c.run_id << "/" << c.request_id;
    }

    // The search covers all runs, and a decision that no entry has adds nothing and is no error.
    // Ids 3 and 4 are the third and fourth inserts above.
    auto found = store().actions_by_decision({"merge-conflict", "watchdog-escalate", "absent"});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (std::vector<ActionRecord>{{3, "goal-1", "1700000000", "repo", "ISS-1", "",
                                                  "merge-conflict", "конфликт", "watchdog"},
                                                 {4, "daemon", "1700000000", "repo", "ISS-1", "",
                                                  "watchdog-escalate", "w", "watchdog"}}));
    auto one = store().actions_by_decision({"spawn"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[0].id, 1);
}

// Entries get ids 1 to 4. For "merge-ff" on "A-1" both 1 and 2 match and 2 wins; 3 is newer but
// has another decision, and 4 is about another issue.
TEST_F(RunStoreTest, TheNewestEntryOfAnIssueIsFoundAcrossRuns) {
    auto row = [](std::string issue, std::string decision, std::string why) {
        return ActionRow{"1700000000",   "repo", std::move(issue), "", std::move(decision),
                         std::move(why), "auto"};
    };
    ASSERT_TRUE(store().insert_action("goal-1", row("A-1", "merge-ff", "old")));
    ASSERT_TRUE(store().insert_action("goal-2", row("A-1", "merge-ff", "new")));
    ASSERT_TRUE(store().insert_action("goal-2", row("A-1", "verify-pass", "later")));
    ASSERT_TRUE(store().insert_action("goal-1", row("A-2", "merge-ff", "other issue")));

    auto newest = store().newest_action_of_issue("merge-ff", "A-1");
    ASSERT_TRUE(newest) << newest.error().text();
    // Two levels are checked: the outer value says that the query ran, the inner one that it found
    // an entry.
    ASSERT_TRUE(newest->has_value());
    EXPECT_EQ(**newest, (ActionRecord{2, "goal-2", "1700000000", "repo", "A-1", "", "merge-ff",
                                      "new", "auto"}));
    // Values are bound, never spliced: a quote in the issue is just a character.
    for (const char* absent : {"A-3", "A-1' OR '1'='1"}) {
        auto none = store().newest_action_of_issue("merge-ff", absent);
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(none->has_value()) << absent;
    }
    // Without the table the call must fail; answering "none" here would let a caller take a broken
    // database for an issue without entries.
    exec_sql(db(), "DROP TABLE actions");
    auto broken = store().newest_action_of_issue("merge-ff", "A-1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "no such table: actions");
}

// The table is dropped first, so any query on it would fail; an answer for the empty id proves
// that none was made. The second call, with a real id, shows that the table is indeed gone.
TEST_F(RunStoreTest, EmptyRequestIdAnswersFalseWithoutTouchingTheDatabase) {
    exec_sql(db(), "DROP TABLE actions");
    auto empty = store().has_action_for_request("daemon", "");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_FALSE(*empty);
    auto asked = store().has_action_for_request("daemon", "req-1");
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().message, "no such table: actions");
}

// Each case puts in the rows of `before`, makes one upsert for run 'r' and compares all tabs of
// that run. The session id is looked up first and moves its row; the repo decides only when the
// session id is empty or has no row yet.
TEST_F(RunStoreTest, TabRules) {
    struct Case {
        const char* name;
        const char* before;  // rows of run 'r' as SQL values
        TabRow tab;
        std::vector<TabRow> after;
    } cases[] = {
        {"new repo is inserted", "", {"api", "s1", "I-1", "10"}, {{"api", "s1", "I-1", "10"}}},
        {"session's row moves to the new repo and issue",
         "('r', 'api', 's1', 'I-1', '10')",
         {"web", "s1", "I-2", "20"},
         {{"web", "s1", "I-2", "20"}}},
        {"empty session id never moves another row",
         "('r', 'api', '', 'I-1', '10')",
         {"web", "", "I-2", "20"},
         {{"api", "", "I-1", "10"}, {"web", "", "I-2", "20"}}},
        {"empty session id upserts its repo",
         "('r', 'api', 's1', 'I-1', '10')",
         {"api", "", "I-2", "20"},
         {{"api", "", "I-2", "20"}}},
        {"a repo row of another session is taken over",
         "('r', 'api', 's1', 'I-1', '10')",
         {"api", "s2", "I-3", "30"},
         {{"api", "s2", "I-3", "30"}}},
        {"rows of other runs are not moved",
         "('other', 'api', 's1', 'I-1', '10')",
         {"web", "s1", "I-2", "20"},
         {{"web", "s1", "I-2", "20"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_sql(db(), "DELETE FROM tabs");
        // An empty `before` means no rows to start with; an INSERT ending in VALUES with nothing
        // after it would be a syntax error.
        if (*c.before) {
            exec_sql(db(),
                     std::string(
                         "INSERT INTO tabs (run_id, repo, session_id, issue, updated_at) VALUES ") +
                         c.before);
        }
        auto r = store().upsert_tab("r", c.tab);
        ASSERT_TRUE(r) << r.error().text();
        auto state = store().load_run_state("r");
        ASSERT_TRUE(state);
        // load_run_state answers tabs by repo, so `after` has to list them in that order, "api"
        // before "web".
        EXPECT_EQ(state->tabs, c.after);
    }
    // Reads the row left by the last case, since the clean-up runs at the start of a case and not
    // at its end. The case with the 'other' run must therefore stay last in the table.
    EXPECT_EQ(query_text(db(), "SELECT session_id || '@' || repo FROM tabs WHERE run_id = 'other'"),
              "s1@api");
}

// Session "s1" holds "api" and asks for "web", which "s2" holds. The move runs into the key on the
// run's repo, and the call reports that instead of deleting the tab of either session.
TEST_F(RunStoreTest, MovingATabOntoAnotherRowsRepoFailsAndChangesNothing) {
    exec_sql(db(),
             "INSERT INTO tabs (run_id, repo, session_id, issue, updated_at) VALUES "
             "('r', 'api', 's1', 'I-1', '10'), ('r', 'web', 's2', 'I-2', '20')");
    auto r = store().upsert_tab("r", {"web", "s1", "I-9", "99"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_EQ(store().load_run_state("r").value().tabs,
              (std::vector<TabRow>{{"api", "s1", "I-1", "10"}, {"web", "s2", "I-2", "20"}}));
    // The rolled-back transaction leaves the connection usable.
    EXPECT_TRUE(store().upsert_tab("r", {"db", "s3", "I-3", "30"}));
}

// A second ask replaces all fields except a time already recorded: "req-1" keeps 100 although 200
// is offered, while "req-2", stored with 0, takes 300.
TEST_F(RunStoreTest, ReAskingAPendingQuestionKeepsTheFirstNonZeroTime) {
    PendingRequest first{"req-1", "A-1", "I-1", "вопрос?", "проверка", 1, 100};
    ASSERT_TRUE(store().upsert_pending_question("r", first));
    PendingRequest again{"req-1", "A-2", "I-2", "ещё раз?", "иначе", 7, 200};
    ASSERT_TRUE(store().upsert_pending_question("r", again));
    PendingRequest zero{"req-2", "A-1", "", "p", "v", 2, 0};
    ASSERT_TRUE(store().upsert_pending_question("r", zero));
    zero.requested_at = 300;
    zero.seq = 8;
    ASSERT_TRUE(store().upsert_pending_question("r", zero));
    // The same request id in another run is a row of its own; the last check below shows that
    // deleting it from "r" leaves this one alone.
    ASSERT_TRUE(store().upsert_pending_question("other", first));

    auto state = store().load_run_state("r");
    ASSERT_TRUE(state) << state.error().text();
    // Turns `again` into the expected row: everything of the second ask with the time of the
    // first. Its seq is 7 and that of `zero` is 8, which gives the order of the comparison.
    again.requested_at = 100;
    EXPECT_EQ(state->pending, (std::vector<PendingRequest>{again, zero}));  // by seq

    ASSERT_TRUE(store().delete_pending_question("r", "req-1"));
    ASSERT_TRUE(store().delete_pending_question("r", "req-1"));  // missing row: no error
    EXPECT_EQ(store().load_run_state("r").value().pending, (std::vector<PendingRequest>{zero}));
    EXPECT_EQ(store().load_run_state("other").value().pending.size(), 1u);
}

// Tabs, ledger and questions can exist before the run has a row in `runs`; the state then has
// empty strings and cursor 0 for it and must still carry the other rows.
TEST_F(RunStoreTest, RunStateDefaultsWithoutARunsRowAndReadsOneWhenPresent) {
    ASSERT_TRUE(store().upsert_tab("r", {"api", "s1", "I-1", "10"}));
    ASSERT_TRUE(store().insert_action("r", action("a")));
    ASSERT_TRUE(store().insert_action("r", action("b")));
    ASSERT_TRUE(store().upsert_pending_question("r", {"q", "A-1", "", "p", "v", 1, 5}));

    auto state = store().load_run_state("r");
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->target, "");
    EXPECT_EQ(state->auto_, "");
    EXPECT_EQ(state->cursor, 0);
    EXPECT_EQ(state->tabs.size(), 1u);
    EXPECT_EQ(state->actions, (std::vector<ActionRow>{action("a"), action("b")}));
    EXPECT_EQ(state->pending.size(), 1u);
    // The ledger alone reads the same rows, and only this run's.
    ASSERT_TRUE(store().insert_action("other", action("c")));
    EXPECT_EQ(store().load_actions("r").value(), state->actions);
    EXPECT_EQ(store().load_actions("nobody").value(), std::vector<ActionRow>{});

    exec_sql(db(), "INSERT INTO runs (run_id, target, auto, cursor) VALUES ('r', 'T-1', 'on', 42)");
    state = store().load_run_state("r");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->target, "T-1");
    EXPECT_EQ(state->auto_, "on");
    EXPECT_EQ(state->cursor, 42);
}

// A NULL or a value of another type in any decoded column fails the whole read.
TEST_F(RunStoreTest, ListReadsAreAllOrNothing) {
    ASSERT_TRUE(store().upsert_tab("r", {"api", "s1", "I-1", "10"}));
    ASSERT_TRUE(store().insert_action("r", action("a")));
    ASSERT_TRUE(store().upsert_pending_question("r", {"q", "A-1", "", "p", "v", 1, 5}));
    ASSERT_TRUE(store().insert_stream_event("r", "A-1", "e"));

    // SQLite can keep a blob, a text or a fraction in a column meant for something else, so the
    // decoders have to check types. `restore` undoes the damage, so that each case has exactly one
    // bad value.
    struct Case {
        const char* corrupt;
        const char* restore;
    } cases[] = {
        {"INSERT INTO tabs VALUES ('r', 'web', 's2', X'49', '1')",
         "DELETE FROM tabs WHERE repo = 'web'"},
        {"UPDATE actions SET why = X'00'", "UPDATE actions SET why = 'w'"},
        {"UPDATE pending_questions SET seq = 'soon'", "UPDATE pending_questions SET seq = 1"},
        {"UPDATE pending_questions SET requested_at = 1.5",
         "UPDATE pending_questions SET requested_at = 5"},
        {"UPDATE runs SET target = 't'; INSERT INTO runs (run_id, cursor) VALUES ('r', 'x')",
         "DELETE FROM runs"},
    };
    // The read works before any damage, so the failures in the loop come from the case itself.
    ASSERT_TRUE(store().load_run_state("r"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.corrupt);
        exec_sql(db(), c.corrupt);
        auto state = store().load_run_state("r");
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind, Error::Kind::invalid_column_type);
        exec_sql(db(), c.restore);
        EXPECT_TRUE(store().load_run_state("r"));
    }

    exec_sql(db(), "UPDATE actions SET auto = X'00'");
    auto by_decision = store().actions_by_decision({"a"});
    ASSERT_FALSE(by_decision);
    // The column is the zero-based place in the SELECT, not in the table. `auto` is ninth after id
    // and run_id, so 8 here, and seventh in the ledger read without those two, so 6 below.
    EXPECT_EQ(by_decision.error().column, 8);
    auto ledger = store().load_actions("r");
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().column, 6);
    exec_sql(db(), "UPDATE stream_events SET event = X'00'");
    EXPECT_FALSE(store().recent_stream_events());
    EXPECT_FALSE(store().load_stream_events("r", std::nullopt));
    EXPECT_FALSE(store().stream_events_after(0));
}

// Builds a session whose fields are all fixed except run, key and blocking time, so that order and
// replacement can be tested by these alone.
HibernatedSession hibernated(std::string run_id, std::string key, int64_t blocked_at) {
    HibernatedSession h;
    h.run_id = std::move(run_id);
    // Copied here and moved into the spec further down; the other way round this field would get a
    // moved-from string.
    h.key = key;
    h.repo = "api";
    h.issue = "I-1";
    h.action = "Нужен токен";
    h.verification = "проверить вход";
    h.spec.key = std::move(key);
    h.spec.dir = "/w";
    h.spec.prompt = "go";
    h.spec.resume_session_id = "sess-1";
    h.state = "hibernated";
    h.blocked_at = blocked_at;
    return h;
}

// Sessions go in as B, A, C and must come out as C (100), A (200), B (200): the oldest block
// first, and the key where times are equal, whatever the run.
TEST_F(RunStoreTest, HibernatedSessionsRoundTripOldestFirstKeepingTheEarliestBlock) {
    auto a = hibernated("g1", "B", 200);
    a.task = "напиши \"README\"";
    auto b = hibernated("g2", "A", 200);
    auto c = hibernated("g1", "C", 100);
    for (const auto& h : {a, b, c}) ASSERT_TRUE(store().hibernate_session(h));
    EXPECT_EQ(
        query_text(db(), "SELECT checkpoint_json FROM hibernated_sessions WHERE key = 'C'"),
        R"({"key":"C","dir":"/w","prompt":"go","permission_prompt_tool":null,"mcp_config":null,)"
        R"("permission_mode":null,"effort":null,"model":null,"fallback_model":null,)"
        R"("resume_session_id":"sess-1","extra_args":[]})");
    // The task is one more key, which the spec's own reader passes over.
    const std::string with_task =
        query_text(db(), "SELECT checkpoint_json FROM hibernated_sessions WHERE key = 'B'");
    // The task is written into the same JSON after the spec's last key, with its quotes escaped. A
    // session without a task, like "C" above, has no such key at all.
    EXPECT_TRUE(with_task.ends_with(R"("extra_args":[],"task":"напиши \"README\""})")) << with_task;
    EXPECT_EQ(read_session_spec(with_task), a.spec);

    // Claimed, then hibernated again later with a new spec: state and fields are replaced,
    // the earlier blocking time stays.
    ASSERT_TRUE(store().claim_hibernated_session("g1", "B").value_or(false));
    auto again = a;
    again.blocked_at = 900;
    again.action = "другой вопрос";
    again.spec.model = "opus";
    ASSERT_TRUE(store().hibernate_session(again));
    // Now the expected row: the earlier of the stored 200 and the offered 900 stays, everything
    // else is from the second call.
    again.blocked_at = 200;

    auto loaded = store().load_hibernated_sessions();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, (std::vector<HibernatedSession>{c, b, again}));  // blocked_at, then key

    // A later block time never moves it forward; an earlier one does.
    again.blocked_at = 50;
    // The earlier of 200 and 50 is kept, so the time can still go down.
    ASSERT_TRUE(store().hibernate_session(again));
    EXPECT_EQ(query_int(db(), "SELECT blocked_at FROM hibernated_sessions WHERE key = 'B'"), 50);
}

TEST_F(RunStoreTest, ASpecThatCannotBeWrittenHibernatesNothing) {
    auto h = hibernated("g1", "A", 10);
    // The byte 0xFF occurs nowhere in valid UTF-8, so the path has no JSON form. The spec is
    // turned into text before the insert, so the failure leaves the table empty.
    h.spec.dir = "/w/\xff";
    auto r = store().hibernate_session(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::to_sql_conversion);
    EXPECT_NE(r.error().text().find("path contains invalid UTF-8 characters"), std::string::npos);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hibernated_sessions"), 0);
}

// Damages the middle one of three rows, so that the row-by-row read has to go on after an error
// and not merely stop in front of it.
TEST_F(RunStoreTest, OneUndecodableHibernatedRowFailsTheListButNotTheRowByRowRead) {
    ASSERT_TRUE(store().hibernate_session(hibernated("g1", "A", 10)));
    ASSERT_TRUE(store().hibernate_session(hibernated("g1", "B", 20)));
    ASSERT_TRUE(store().hibernate_session(hibernated("g2", "C", 30)));
    exec_sql(db(), "UPDATE hibernated_sessions SET checkpoint_json = 'not json' WHERE key = 'B'");

    auto all = store().load_hibernated_sessions();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, Error::Kind::from_sql_conversion);
    EXPECT_EQ(all.error().column, 7);
    EXPECT_EQ(all.error().text(),
              "store: conversion of column 7 (Text) failed: expected ident at line 1 column 2");

    auto rows = store().load_hibernated_session_rows();
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 3u);
    // A row that failed to decode would become the empty session here and differ from the expected
    // one, which fails the check without an exception.
    EXPECT_EQ((*rows)[0].session.value_or(HibernatedSession{}), hibernated("g1", "A", 10));
    // Run id and key are read apart from the spec, so a caller can still say which session it had
    // to skip.
    EXPECT_EQ((*rows)[1].run_id, "g1");
    EXPECT_EQ((*rows)[1].key, "B");
    ASSERT_FALSE((*rows)[1].session);
    EXPECT_EQ((*rows)[1].session.error().column, 7);
    EXPECT_EQ((*rows)[2].session.value_or(HibernatedSession{}), hibernated("g2", "C", 30));
    // The row itself stays for a later, fixed daemon.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hibernated_sessions"), 3);

    // A bad plain column fails its row the same way.
    exec_sql(db(), "UPDATE hibernated_sessions SET issue = X'00' WHERE key = 'C'");
    rows = store().load_hibernated_session_rows();
    ASSERT_TRUE(rows);
    // Blocking times 10, 20 and 30 put "C" at index 2. "B" is still damaged, so two of the three
    // rows now fail, each with its own error.
    ASSERT_FALSE((*rows)[2].session);
    EXPECT_EQ((*rows)[2].session.error().kind, Error::Kind::invalid_column_type);
    EXPECT_EQ((*rows)[2].key, "C");
}

TEST_F(RunStoreTest, ClaimsAreWonOnceAndDeletingAMissingRowIsNoError) {
    // No state is given, so the first claim can succeed only if the table's default is
    // 'hibernated'.
    exec_sql(db(),
             "INSERT INTO hibernated_sessions (run_id, key, blocked_at, checkpoint_json) "
             "VALUES ('g', 'A-1', 10, '{}')");
    // The fallback is the opposite of the expected answer in each of the three checks, so a
    // database error cannot pass for a won or a lost claim.
    EXPECT_EQ(store().claim_hibernated_session("g", "A-1").value_or(false), true);
    EXPECT_EQ(store().claim_hibernated_session("g", "A-1").value_or(true), false);
    EXPECT_EQ(store().claim_hibernated_session("g", "nobody").value_or(true), false);
    EXPECT_EQ(query_text(db(), "SELECT state FROM hibernated_sessions"), "resuming");
    ASSERT_TRUE(store().delete_hibernated_session("g", "A-1"));
    ASSERT_TRUE(store().delete_hibernated_session("g", "A-1"));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hibernated_sessions"), 0);
}

TEST_F(RunStoreTest, VacuumCompactsTheFile) {
    // Writes about a megabyte and deletes it again. SQLite keeps the emptied pages in the file for
    // reuse, and these free pages are what the vacuum has to remove.
    exec_sql(db(),
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO stream_events (run_id, session_key, event) "
             "SELECT 'daemon', 'A-1', printf('%.500c', 'x') FROM n; DELETE FROM stream_events;");
    // Makes sure there is something to compact; otherwise the final zero would prove nothing.
    ASSERT_GT(query_int(db(), "PRAGMA freelist_count"), 0);
    auto r = store().vacuum();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(query_int(db(), "PRAGMA freelist_count"), 0);
}

// Appends `n` events / ledger rows of `run_id` in one statement.
void add_events(const DbHandle& db, std::string_view run_id, int n) {
    // The recursive query always yields its first row, i = 1, so without this return a request for
    // 0 rows would insert one. `run_id` goes into the SQL text as it is and must contain no quote.
    if (n == 0) return;
    exec_sql(db, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < {}) INSERT INTO stream_events (run_id, session_key, event) "
                             "SELECT '{}', 'A-1', 'e' || i FROM n",
                             n, run_id));
}
// Sets three columns and leaves the rest to the table's defaults; pruning looks at the run and the
// id alone.
void add_actions(const DbHandle& db, std::string_view run_id, int n) {
    if (n == 0) return;
    exec_sql(db, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < {}) INSERT INTO actions (run_id, at, decision) "
                             "SELECT '{}', '1', 'd' || i FROM n",
                             n, run_id));
}

// Of 60,000 events the newest 50,000 are 10,001 to 60,000, so the cut is at 10,000. The marker is
// added on top as 60,001, which makes 50,001 rows. Of 20,001 ledger entries the one with id 1
// goes, and no marker is left for that.
TEST_F(RunStoreTest, PruneKeepsTheNewestHistoryAndMarksTheCut) {
    add_events(db(), "daemon", 60'000);
    add_actions(db(), "daemon", 20'001);

    auto pruned = store().prune_history("daemon");
    ASSERT_TRUE(pruned) << pruned.error().text();
    EXPECT_EQ(*pruned, (PruneOutcome{.stream_deleted = 10'000, .actions_deleted = 1, .before_seq = 10'000}));
    EXPECT_EQ(query_int(db(), "SELECT MIN(seq) FROM stream_events"), 10'001);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), 50'001);
    EXPECT_EQ(query_text(db(), "SELECT seq || '|' || run_id || '|' || session_key || '|' || event "
                               "FROM stream_events WHERE seq = 60001"),
              R"(60001|daemon||{"before_seq":10000,"reason":"retention","type":"history_pruned"})");
    EXPECT_EQ(query_int(db(), "SELECT MIN(id) FROM actions"), 2);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions"), 20'000);

    // The marker is one of the kept events: the next prune moves the cut past it by one.
    pruned = store().prune_history("daemon");
    ASSERT_TRUE(pruned) << pruned.error().text();
    EXPECT_EQ(*pruned, (PruneOutcome{.stream_deleted = 1, .actions_deleted = 0, .before_seq = 10'001}));
    EXPECT_EQ(query_int(db(), "SELECT MAX(seq) FROM stream_events"), 60'002);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), 50'001);
}

TEST_F(RunStoreTest, PruneNeverTouchesOtherRuns) {
    // Goal-run rows sit below the daemon run's cut, in both tables.
    add_events(db(), "goal-1", 10);
    add_actions(db(), "goal-1", 10);
    add_events(db(), "daemon", 60'000);  // seq 11..60010
    add_actions(db(), "daemon", 20'001);  // id 11..20011

    auto pruned = store().prune_history("daemon");
    ASSERT_TRUE(pruned) << pruned.error().text();
    // The daemon's newest 50,000 events are 10,011 to 60,010, so the cut is at 10,010, yet only
    // 10,000 rows go: the ten below 11 belong to "goal-1". `before_seq` is thus a position in the
    // common numbering, not a count of deleted rows.
    EXPECT_EQ(*pruned, (PruneOutcome{.stream_deleted = 10'000, .actions_deleted = 1, .before_seq = 10'010}));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events WHERE run_id = 'goal-1' AND seq <= 10"), 10);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions WHERE run_id = 'goal-1'"), 10);
    EXPECT_EQ(query_int(db(), "SELECT MIN(seq) FROM stream_events WHERE run_id = 'daemon'"), 10'011);
    EXPECT_EQ(query_int(db(), "SELECT MIN(id) FROM actions WHERE run_id = 'daemon'"), 12);

    // Pruning the goal run (small) changes nothing.
    pruned = store().prune_history("goal-1");
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, PruneOutcome{});
}

// Nothing to cut must also mean no marker: one written anyway would change the row count, and
// every prune of a quiet run would add an event.
TEST_F(RunStoreTest, PruneLeavesRunsWithinTheirLimitsAlone) {
    const struct {
        const char* name;
        int other_events;  // of another run, written first
        int events;
        int actions;
    } cases[] = {
        {"empty", 0, 0, 0},
        {"exactly at the limits", 0, 50'000, 20'000},
        // The seq is past the cut, but every event up to it belongs to another run.
        {"only other runs below the cut", 50'010, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows but not the numbering, so seqs go on from the case before; the checks
        // therefore use counts and no fixed seqs.
        exec_sql(db(), "DELETE FROM stream_events; DELETE FROM actions;");
        add_events(db(), "goal-1", c.other_events);
        add_events(db(), "daemon", c.events);
        add_actions(db(), "daemon", c.actions);
        const int64_t events_before = query_int(db(), "SELECT COUNT(*) FROM stream_events");

        auto pruned = store().prune_history("daemon");
        ASSERT_TRUE(pruned) << pruned.error().text();
        EXPECT_EQ(*pruned, PruneOutcome{});
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), events_before);
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions"), c.actions);
    }
}

// The row counts show the order inside a prune: the marker is inserted, then the events are
// deleted, then the ledger. Whatever was finished before the error stays, as no transaction spans
// the steps.
TEST_F(RunStoreTest, AFailingPruneStopsAtTheErrorAndKeepsWhatItChanged) {
    const struct {
        const char* blocked;  // the table whose deletes fail
        int64_t events_left;
        int64_t markers;
        int64_t actions_left;
    } cases[] = {
        // The marker is in, the delete failed, the ledger was never reached.
        {"stream_events", 60'001, 1, 20'001},
        // The events are pruned and marked; the ledger delete failed.
        {"actions", 50'001, 1, 20'001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        exec_sql(db(), "DELETE FROM stream_events; DELETE FROM actions;");
        add_events(db(), "daemon", 60'000);
        add_actions(db(), "daemon", 20'001);
        // Has to come after the clean-up above, whose own DELETE on this table it would refuse.
        exec_sql(db(), fmt::format("CREATE TRIGGER no_delete BEFORE DELETE ON {} "
                                   "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END",
                                   c.blocked));

        auto failed = store().prune_history("daemon");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "store: deletes refused (code 1811)");
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), c.events_left);
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events WHERE event LIKE '%history_pruned%'"),
                  c.markers);
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions"), c.actions_left);

        // The next prune starts over and finishes.
        exec_sql(db(), "DROP TRIGGER no_delete");
        auto again = store().prune_history("daemon");
        ASSERT_TRUE(again) << again.error().text();
        // Both cases end at the same number. After the first, 60,001 events including the old
        // marker are cut to 50,000; after the second, one event more goes. Either way one new
        // marker is added.
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events WHERE run_id = 'daemon'"), 50'001);
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM actions"), 20'000);
    }
}

TEST_F(RunStoreTest, CheckpointTruncatesTheWriteAheadLog) {
    add_events(db(), "daemon", 100);
    const std::filesystem::path wal = path() + "-wal";
    // In WAL mode committed rows are first written to this side file; it has to hold something
    // before the checkpoint for the later size of 0 to mean anything.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    auto r = store().checkpoint_wal();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // Truncating the log loses nothing, because the checkpoint has first copied its pages into the
    // database file.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM stream_events"), 100);
}

TEST_F(RunStoreTest, ReadOnlyHandleReadsCommittedRowsWhileTheDaemonWrites) {
    ASSERT_TRUE(store().insert_stream_event("daemon", "A-1", "committed"));
    ASSERT_TRUE(store().insert_action("goal-1", action("verify-pass")));
    auto ro = RunStore::open_read_only(path());
    ASSERT_TRUE(ro) << ro.error().text();
    {
        // The daemon's connection is in the middle of a write transaction.
        auto guard = db().lock(kRunDbLock);
        ASSERT_TRUE(guard->execute_batch(
            "BEGIN IMMEDIATE; INSERT INTO stream_events (run_id, session_key, event) "
            "VALUES ('daemon', 'A-1', 'uncommitted');"));
        // In WAL mode a reader sees the last committed state and is not held up by a writer, so
        // the read answers at once and without the uncommitted row.
        auto events = ro->load_stream_events("daemon", std::nullopt);
        ASSERT_TRUE(events) << events.error().text();
        EXPECT_EQ(*events, (std::vector<StreamEventRow>{{1, "A-1", "committed"}}));
        ASSERT_TRUE(guard->execute_batch("COMMIT"));
    }
    // The same handle now sees the second event: the earlier read left no transaction open that
    // would have tied it to the old state.
    EXPECT_EQ(ro->recent_stream_events().value().size(), 2u);

    {
        // An outside SELECT of the seven ledger columns, decoded row by row.
        auto guard = ro->handle().lock(kRunDbLock);
        // The decoder reads by position, so an outside SELECT must list the seven columns in just
        // this order; the names are not checked.
        auto rows = query_rows<ActionRow>(guard.conn(),
                                          "SELECT at, repo, issue, request_id, decision, why, auto "
                                          "FROM actions WHERE run_id = ?1 ORDER BY id",
                                          map_action_row, "goal-1");
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_EQ(*rows, (std::vector<ActionRow>{action("verify-pass")}));
        // A literal NULL in third place stands for a damaged `issue`. The decoder names column 2,
        // counted from 0, and does not turn the NULL into an empty string.
        auto with_null = query_rows<ActionRow>(
            guard.conn(), "SELECT at, repo, NULL, request_id, decision, why, auto FROM actions",
            map_action_row);
        ASSERT_FALSE(with_null);
        EXPECT_EQ(with_null.error().column, 2);
        EXPECT_EQ(with_null.error().text(), "store: column 2 (NULL) holds Null, not Text");
    }

    // Writes through a read-only handle are refused.
    auto write = ro->insert_stream_event("daemon", "A-1", "x");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, 8);  // SQLITE_READONLY
}

TEST_F(RunStoreTest, ABusyDatabaseFailsTheCallWithTheBusyErrorAndLosesNothing) {
    ASSERT_TRUE(store().insert_stream_event("daemon", "A-1", "before"));
    // Another process's writer holds the write lock. The real wait is 5000 ms; shortened here
    // so the test shows the outcome rather than the wait.
    exec_sql(db(), "PRAGMA busy_timeout = 0");
    auto other = Connection::open(path(), OpenMode::read_write_create);
    ASSERT_TRUE(other);
    // Takes the write lock at once without writing anything, so the store's insert meets a busy
    // database at a known point.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));

    auto busy = store().insert_stream_event("daemon", "A-1", "during");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, 5);  // SQLITE_BUSY
    EXPECT_EQ(busy.error().text(), "store: database is locked (code 5)");

    ASSERT_TRUE(other->execute_batch("COMMIT"));
    // Gets 2, directly after "before": the refused insert used up no number and left nothing that
    // blocks the next one.
    EXPECT_EQ(store().insert_stream_event("daemon", "A-1", "after").value_or(0), 2);
    auto events = store().load_stream_events("daemon", std::nullopt);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 2u);
}

}  // namespace
}  // namespace kivo_core::store
