/*
 * Runs the inbox routes over a loopback server against a real database file. Tests place ledger
 * rows with journal() and a credit state with publish_credit(), then read the inbox back through
 * HTTP, so routing, handlers and SQL are covered together. Row ids count up from 1 in each fresh
 * database, which is why expected item ids such as "r1:4" can be written out. Failures are
 * produced inside SQLite, by a trigger or a dropped table.
 */
#include "daemon/api/routes_inbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "daemon/api/routes.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_test::open_db;
using kivo_core::store::ActionRecord;
using kivo_core::store::ActionRow;
using kivo_test::exec_sql;
using kivo_test::query_int;

// Throws instead of asserting: it returns a value and runs in the fixture's initializer list,
// where a fatal gtest assertion cannot be used.
kivo_core::store::RunStore open_runs(const kivo_core::store::DbHandle& db) {
    auto runs = kivo_core::store::RunStore::create(db);
    if (!runs) throw std::runtime_error(runs.error().text());
    {
        // The inner block releases the database lock before the store is handed out.
        auto guard = db.lock(kivo_core::store::kDaemonDbLock);
        if (auto r = store::prepare_daemon_tables(guard.conn()); !r) {
            throw std::runtime_error(r.error().text());
        }
    }
    return std::move(*runs);
}

// The handlers' side of the daemon: a real database file holding the ledger and the goal
// runs, a snapshot watch the test publishes on, and the control API on a loopback port.
class InboxApi : public testing::Test {
  protected:
    // The watch starts with an empty snapshot, so a handler finds one to read before a test has
    // published anything.
    InboxApi()
        : channel_(kivo_core::util::watch<orch::SnapshotPtr>(
              std::make_shared<const orch::OrchestratorSnapshot>())),
          db_(open_db(dir_ / "core.db")),
          runs_(open_runs(db_)),
          control_(channel_.second, std::make_shared<store::DaemonTables>(db_), runs_),
          server_(build_router(control_)) {}

    // Journals a ledger row; answers its row id.
    int64_t journal(std::string_view run_id, std::string_view decision, std::string_view repo,
                    std::string_view issue, std::string_view why = "w",
                    std::string_view at = "100") {
        // request_id stays empty, as these rows are what an item is made from; only the inbox's
        // own rows point at an item through it.
        auto r = runs_.insert_action(run_id, ActionRow{.at = std::string(at),
                                                       .repo = std::string(repo),
                                                       .issue = std::string(issue),
                                                       .request_id = "",
                                                       .decision = std::string(decision),
                                                       .why = std::string(why),
                                                       .auto_ = "orchestrator"});
        EXPECT_TRUE(r) << r.error().text();
        // The highest id belongs to the row just written, because the tests journal one row at a
        // time.
        return query_int(db_, "SELECT max(id) FROM actions");
    }

    kivo_test::RawResponse send(std::string_view method, std::string_view target,
                                std::optional<std::string_view> json_body = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> fields;
        // A request without a body also carries no Content-Type, which the test of the refused
        // untyped request depends on.
        if (json_body) fields.emplace_back("Content-Type", "application/json");
        auto r = kivo_test::raw_request(server_.port(),
                                        kivo_test::http_request(server_.port(), method, target,
                                                                json_body.value_or(""), fields));
        EXPECT_TRUE(r);
        // A failed request is reported by the expectation above, and the default response lets the
        // caller's own checks fail without reading an empty result.
        return r ? *r : kivo_test::RawResponse{};
    }

    // GET /inbox's body, after checking that it answered 200 with JSON.
    std::string inbox() {
        auto r = send("GET", "/inbox");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("content-type"), "application/json");
        return r.body;
    }
    nlohmann::json inbox_value() { return nlohmann::json::parse(inbox()); }

    // The id goes into the path unescaped, so the colons in ids reach the route as they are.
    kivo_test::RawResponse resolve(std::string_view id, std::string_view body = "{}") {
        return send("POST", "/inbox/" + std::string(id) + "/resolve", body);
    }
    std::string clear() {
        auto r = send("POST", "/inbox/clear-resolved");
        EXPECT_EQ(r.status, 200u);
        return r.body;
    }

    // The rows the inbox itself wrote, oldest first.
    std::vector<ActionRecord> inbox_rows() {
        auto rows = runs_.actions_by_decision({"inbox-resolve", "inbox-cleared"});
        EXPECT_TRUE(rows);
        return rows.value_or(std::vector<ActionRecord>{});
    }

    // Each call publishes a whole new snapshot, and its credit state stays in force until the next
    // call.
    void publish_credit(bool limited, std::optional<std::string> hint) {
        auto s = std::make_shared<orch::OrchestratorSnapshot>();
        s->credit.limited = limited;
        s->credit.reset_hint = std::move(hint);
        channel_.first.send(std::move(s));
    }

    // Members are built in this order and destroyed in reverse: the server goes before the control
    // its router was built from, and the directory goes last, after the database in it.
    kivo_test::TempDir dir_;
    std::pair<orch::SnapshotSender, orch::SnapshotReceiver> channel_;
    kivo_core::store::DbHandle db_;
    kivo_core::store::RunStore runs_;
    DaemonControl control_;
    kivo_test::TestServer server_;
};

TEST_F(InboxApi, NewestRowOfEachRunKindAndSourceIsListedNewestFirst) {
    EXPECT_EQ(inbox(), "[]");

    journal("r1", "merge-conflict", "app", "KIV-1", "conflict a", "100");
    // This decision is no attention kind, yet it uses up row id 2, so the next item is "r1:3".
    journal("r1", "verify-pass", "app", "KIV-1", "verified", "101");
    journal("r1", "gate-timeout-park", "app", "", "parked", "102");
    journal("r1", "merge-conflict", "app", "KIV-1", "conflict b", "103");
    // Row 4 shares run, kind and issue with row 1 and stands for both. Row 3 names no issue, so
    // its source is the repo.
    EXPECT_EQ(inbox(),
              R"([{"actions":["open-worktree","open-log","park"],"at":"103","id":"r1:4",)"
              R"("kind":"merge_conflict","run_id":"r1","source":"KIV-1","summary":"conflict b"},)"
              R"({"actions":["open-log","park"],"at":"102","id":"r1:3","kind":"approval",)"
              R"("run_id":"r1","source":"app","summary":"parked"}])");

    // An escalation of the same run and issue shares the conflict's key and takes its place,
    // moving it to its own, newer position; another run or source is an item of its own.
    journal("r2", "watchdog-escalate", "app", "KIV-1", "stuck", "104");
    // Becomes row 6 and replaces row 4: the decision differs, but the inbox kind is the same.
    journal("r1", "merge-escalation", "app", "KIV-1", "escalated", "105");
    journal("r1", "watchdog-escalate", "app", "KIV-7", "stuck too", "106");
    const auto items = inbox_value();
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item["id"]);
    // Rows 1 and 4 are hidden behind row 6. Row 5 has the same issue but another run, and row 7
    // the same run but another issue, so both stay separate.
    EXPECT_EQ(ids, (std::vector<std::string>{"r1:7", "r1:6", "r2:5", "r1:3"}));
    EXPECT_EQ(items[1].dump(),
              R"({"actions":["open-worktree","open-log","park"],"at":"105","id":"r1:6",)"
              R"("kind":"merge_conflict","run_id":"r1","source":"KIV-1","summary":"escalated"})");
}

TEST_F(InboxApi, EveryAttentionKindHasItsKindAndActions) {
    struct Case {
        const char* decision;
        const char* kind;  // "" when never listed
    };
    // The decisions that are never listed come last, so by then the list already has a front item
    // to compare with.
    const Case cases[] = {
        {"gate-timeout-park", "approval"},
        {"no-progress-escalate", "failed_needs_human"},
        {"hard-cap-killswitch", "failed_needs_human"},
        {"watchdog-escalate", "failed_needs_human"},
        {"watchdog-needs-human", "failed_needs_human"},
        {"compact-detected", "failed_needs_human"},
        {"context-handoff-timeout", "failed_needs_human"},
        {"plan-changed-escalate", "failed_needs_human"},
        {"idle-stall-needs-human", "failed_needs_human"},
        {"merge-conflict", "merge_conflict"},
        {"merge-escalation", "merge_conflict"},
        {"publish-failed", "publish_failed"},
        {"gate-escalation-park", ""},
        {"verify-pass", ""},
        {"inbox-resolve", ""},
    };
    const std::map<std::string, std::vector<std::string>> actions = {
        {"approval", {"open-log", "park"}},
        {"merge_conflict", {"open-worktree", "open-log", "park"}},
        {"failed_needs_human", {"restart-issue", "open-log", "park"}},
        {"publish_failed", {"open-log", "park"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        // Each row its own issue, so that no two share a key.
        const int64_t id = journal("r", c.decision, "app", c.decision);
        const auto items = inbox_value();
        // The list is newest first, so a listed row must appear at the front right after it was
        // journalled.
        const auto top = items.empty() ? nlohmann::json() : items.front();
        if (!*c.kind) {
            // An unlisted row leaves the previous item in front, whose source is another decision.
            EXPECT_NE(top.value("source", ""), c.decision);
            continue;
        }
        ASSERT_TRUE(top.is_object());
        EXPECT_EQ(top["id"], "r:" + std::to_string(id));
        EXPECT_EQ(top["kind"], c.kind);
        EXPECT_EQ(top["actions"].get<std::vector<std::string>>(), actions.at(c.kind));
    }
    // Fifteen rows were journalled and three of them are never listed, which leaves twelve.
    EXPECT_EQ(inbox_value().size(), 12u);
}

TEST_F(InboxApi, ResolveJournalsTheActionOnceAndTheItemShowsIt) {
    const int64_t row = journal("r1", "watchdog-escalate", "app", "KIV-1", "stuck", "100");
    const std::string id = "r1:" + std::to_string(row);
    // The clock is read on both sides of the request, so the stored time can be checked as a range
    // without knowing the exact second.
    const auto before = kivo_core::util::now_unix();
    auto first = resolve(id, "{}");
    const auto after = kivo_core::util::now_unix();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"ok":true})");

    auto rows = inbox_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The whole row is checked because later reads depend on it: request_id finds the item, `why`
    // becomes the action and `auto_` becomes "by".
    const ActionRecord& r = rows[0];
    EXPECT_EQ(r.run_id, "r1");
    EXPECT_EQ(r.repo, "");
    EXPECT_EQ(r.issue, "");
    EXPECT_EQ(r.request_id, id);
    EXPECT_EQ(r.decision, "inbox-resolve");
    EXPECT_EQ(r.why, "resolved");
    EXPECT_EQ(r.auto_, "operator");
    const auto at = std::stoull(r.at);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);

    const auto items = inbox_value();
    ASSERT_EQ(items.size(), 1u);
    // The time is taken from the stored row, so this also proves that the item shows the ledger's
    // value and not the time of the read.
    EXPECT_EQ(items[0]["resolution"].dump(),
              R"({"action":"resolved","at":")" + r.at + R"(","by":"operator"})");

    // Later resolves of the id change nothing: the first action stays the resolution.
    auto again = resolve(id, R"({"action":"park"})");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, R"({"deduped":true,"ok":true})");
    // The second action is acknowledged but not stored, so the caller learns of this only from the
    // deduped field.
    EXPECT_EQ(inbox_rows().size(), 1u);
    EXPECT_EQ(inbox_value()[0]["resolution"]["action"], "resolved");
}

TEST_F(InboxApi, ResolveTakesAnyJsonAndJournalsUnderTheIdsScope) {
    struct Case {
        const char* id;
        const char* body;
        const char* run_id;
        const char* why;
    };
    // None of these ids has an attention row, so a resolve does not depend on the item being
    // there. The ids all differ, since a repeated one would be answered as a duplicate and write
    // nothing. "a:b:c" is split at its first colon only, and the last case shows that an empty
    // action is kept.
    const Case cases[] = {
        {"session-limit", R"({"action":"open-log"})", "daemon", "open-log"},
        {"r1:1", R"({"action":7})", "r1", "resolved"},
        {"r1:2", R"({"action":null,"note":"x"})", "r1", "resolved"},
        {"r1:3", R"({"other":"open-log"})", "r1", "resolved"},
        {"r1:4", R"(["open-log"])", "r1", "resolved"},
        {"r1:5", R"("open-log")", "r1", "resolved"},
        {"r1:6", "null", "r1", "resolved"},
        {"a:b:c", R"({"action":"restart-issue"})", "a", "restart-issue"},
        {"plain", R"({"action":""})", "daemon", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = resolve(c.id, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true})");
        const auto rows = inbox_rows();
        ASSERT_FALSE(rows.empty());
        // Rows come oldest first, so the last one belongs to the request just sent.
        EXPECT_EQ(rows.back().request_id, c.id);
        EXPECT_EQ(rows.back().run_id, c.run_id);
        EXPECT_EQ(rows.back().why, c.why);
    }
    // A body that is not JSON at all is refused before anything is written.
    auto refused = resolve("r1:9", "open-log");
    EXPECT_EQ(refused.status, 400u);
    // Sent with neither body nor Content-Type, it is refused for the missing type. Both refusals
    // must leave the row count at one per case.
    auto untyped = send("POST", "/inbox/r1:9/resolve");
    EXPECT_EQ(untyped.status, 415u);
    EXPECT_EQ(inbox_rows().size(), std::size(cases));
}

TEST_F(InboxApi, ClearResolvedTombstonesEachResolvedIdOnce) {
    std::vector<std::string> ids;
    for (const char* issue : {"KIV-1", "KIV-2", "KIV-3", "KIV-4"}) {
        ids.push_back("r1:" + std::to_string(journal("r1", "merge-conflict", "app", issue)));
    }
    // Only the first id is resolved before the first clear; the other three items are open and
    // must not be touched by it.
    ASSERT_EQ(resolve(ids[0]).status, 200u);
    EXPECT_EQ(clear(), R"({"cleared":1,"ok":true})");
    ASSERT_EQ(resolve(ids[1]).status, 200u);
    ASSERT_EQ(resolve(ids[2]).status, 200u);
    // Two resolves of one id raced past the duplicate check: one tombstone still.
    ASSERT_TRUE(runs_.insert_action("r1", ActionRow{.at = "1",
                                                    .repo = "",
                                                    .issue = "",
                                                    .request_id = ids[2],
                                                    .decision = "inbox-resolve",
                                                    .why = "park",
                                                    .auto_ = "operator"}));
    // Three resolve rows are waiting, but two of them share an id, so two tombstones are written
    // and counted.
    EXPECT_EQ(clear(), R"({"cleared":2,"ok":true})");
    EXPECT_EQ(clear(), R"({"cleared":0,"ok":true})");

    const auto items = inbox_value();
    // Only the fourth item is left, which was never resolved; a clear must not hide an open item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], ids[3]);
    EXPECT_FALSE(items[0].contains("resolution"));
    // Three tombstones in all, one from the first clear and two from the second. The third clear
    // added none.
    EXPECT_EQ(query_int(db_,
                        "SELECT count(*) FROM actions WHERE decision = 'inbox-cleared' AND "
                        "run_id = 'r1' AND why = 'clear-resolved' AND auto = 'operator' AND "
                        "repo = '' AND issue = ''"),
              3);
    // A cleared id stays resolved for good.
    EXPECT_EQ(resolve(ids[0]).body, R"({"deduped":true,"ok":true})");

    // A newer row of a cleared key is a new, open item.
    const int64_t newer = journal("r1", "merge-conflict", "app", "KIV-1");
    EXPECT_EQ(inbox_value()[0]["id"], "r1:" + std::to_string(newer));
}

TEST_F(InboxApi, ATombstoneThatCannotBeWrittenIsLoggedAndTriedAgain) {
    const std::string a = "r1:" + std::to_string(journal("r1", "merge-conflict", "app", "KIV-1"));
    const std::string b = "r2:" + std::to_string(journal("r2", "merge-conflict", "app", "KIV-2"));
    ASSERT_EQ(resolve(a).status, 200u);
    ASSERT_EQ(resolve(b).status, 200u);
    // The trigger blocks only tombstones of run r2. Resolves and the tombstone of r1 still go
    // through, so one clear sees both a success and a failure.
    exec_sql(db_,
             "CREATE TRIGGER refuse_tombstone BEFORE INSERT ON actions "
             "WHEN NEW.decision = 'inbox-cleared' AND NEW.run_id = 'r2' "
             "BEGIN SELECT RAISE(ABORT, 'ledger full'); END");
    {
        kivo_test::LogCapture log;
        // The call still answers 200 and counts just the write that succeeded.
        EXPECT_EQ(clear(), R"({"cleared":1,"ok":true})");
        const auto lines = log.lines_with("inbox-clear: tombstone не записался");
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_NE(lines[0].find(" WARN kivo_daemon::routes: inbox-clear: tombstone не записался "
                                "e=\"store: ledger full"),
                  std::string::npos)
            << lines[0];
        // The line names the run and the item, and run_id here is the scope cut from the id.
        EXPECT_TRUE(lines[0].ends_with(" run_id=r2 id=" + b)) << lines[0];
    }
    auto items = inbox_value();
    // The item without a tombstone stays visible, so the operator can still see what was not
    // cleared.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], b);
    exec_sql(db_, "DROP TRIGGER refuse_tombstone");
    // Only r2's item is written this time, as r1's already has its tombstone. This shows that a
    // failed write is not remembered as done.
    EXPECT_EQ(clear(), R"({"cleared":1,"ok":true})");
    EXPECT_EQ(inbox(), "[]");
}

TEST_F(InboxApi, SessionLimitLeadsWhileCreditIsLimitedAndGoalRunsAreOpen) {
    journal("r1", "watchdog-escalate", "app", "KIV-1");
    // g-0 has an end time and must not be counted, so the summaries speak of 2 open runs.
    exec_sql(db_,
             "INSERT INTO goal_runs (run_id, started_at, ended_at) VALUES "
             "('g-1', 10, NULL), ('g-2', 11, NULL), ('g-0', 5, 9)");
    struct Case {
        bool limited;
        std::optional<std::string> hint;
        const char* summary;  // of the first item; "" when there is no session-limit item
    };
    // The first case has a hint but no limit, which shows that the hint alone produces no item.
    // The last has a limit without a hint, so the summary must end without the dash.
    const Case cases[] = {
        {false, "resets at 17:00", ""},
        {true, "resets at 17:00", "прогоны стоят: session limit (2 живых) — resets at 17:00"},
        {true, std::nullopt, "прогоны стоят: session limit (2 живых)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        publish_credit(c.limited, c.hint);
        const auto items = inbox_value();
        if (!*c.summary) {
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0]["id"], "r1:1");
            continue;
        }
        ASSERT_EQ(items.size(), 2u);
        // There is no run_id key, because the item belongs to no single run, and `at` is empty
        // because no ledger row stands behind it.
        EXPECT_EQ(items[0].dump(), R"({"actions":["open-log"],"at":"","id":"session-limit",)"
                                   R"("kind":"failed_needs_human","source":"credit","summary":")" +
                                       std::string(c.summary) + R"("})");
        EXPECT_EQ(items[1]["id"], "r1:1");
    }

    // Without open goal runs there is nothing standing still.
    exec_sql(db_, "UPDATE goal_runs SET ended_at = 20");
    // The last case left the credit limited, so the item disappears here only because every run
    // has ended.
    EXPECT_EQ(inbox_value().size(), 1u);
    exec_sql(db_, "UPDATE goal_runs SET ended_at = NULL WHERE run_id = 'g-2'");
    EXPECT_EQ(inbox_value()[0]["summary"], "прогоны стоят: session limit (1 живых)");

    // Resolved, it carries its resolution; cleared, it is gone even while still limited.
    ASSERT_EQ(resolve("session-limit", R"({"action":"open-log"})").body, R"({"ok":true})");
    EXPECT_EQ(inbox_value()[0]["resolution"]["action"], "open-log");
    EXPECT_EQ(inbox_value()[0]["resolution"]["by"], "operator");
    // Clearing works through the resolve row alone, so an item computed from the snapshot is
    // hidden in the same way as a ledger item.
    EXPECT_EQ(clear(), R"({"cleared":1,"ok":true})");
    const auto items = inbox_value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], "r1:1");
}

TEST_F(InboxApi, UnreadableStoreShowsLessAndOnlyAFailedResolveWriteIsAnError) {
    journal("r1", "watchdog-escalate", "app", "KIV-1");
    exec_sql(db_, "INSERT INTO goal_runs (run_id, started_at) VALUES ('g-1', 10)");
    publish_credit(true, std::nullopt);
    // Dropping the table makes ledger reads fail while goal_runs can still be read, so the
    // session-limit item must survive by itself.
    exec_sql(db_, "DROP TABLE actions");
    const auto items = inbox_value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], "session-limit");

    exec_sql(db_, "DROP TABLE goal_runs");
    // Now the open runs cannot be counted either; that is taken as zero and the list is empty,
    // though the credit is still limited.
    EXPECT_EQ(inbox(), "[]");
    EXPECT_EQ(clear(), R"({"cleared":0,"ok":true})");

    // The duplicate check fails first and is passed over, so the error answered here comes from
    // the write.
    auto r = resolve("r1:1");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Only the beginning is compared, so the test does not depend on what the store appends to the
    // message.
    EXPECT_TRUE(r.body.starts_with(R"({"error":"store: no such table: actions)")) << r.body;
}

}  // namespace
}  // namespace kivo_daemon::routes
