// The goal-status subcommand of the real executable, against a real daemon and against the
// database a real daemon writes.

#include "daemon/dto/goal_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "daemon/goalstatus/text_view.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"

namespace {

namespace store = kivo_core::store;
using kivo_test::Daemon;
using kivo_test::Running;

// Builds a report as a daemon would store it. In nlohmann braces a list of pairs that start with a
// string becomes an object, so outcomes is an object while parked is the array ["ENG-9"]. Empty
// arrays need json::array(), because {} would give null. The extra later_member has to come
// through in the JSON output, since the expected goal is built here too.
nlohmann::json report(std::string_view goal_id, std::string_view phase) {
    return {{"goal_id", goal_id},
            {"target", "ENG-1"},
            {"phase", phase},
            {"sweep", 3},
            {"wave", nlohmann::json::array()},
            {"outcomes", {{"ENG-2", "fail"}, {"ENG-1", "pass"}}},
            {"escalations", nlohmann::json::array()},
            {"parked", {"ENG-9"}},
            {"end", "failed"},
            {"armed", false},
            {"later_member", 1}};
}

TEST(GoalStatusCommandLine, AsksARunningDaemon) {
    Daemon d;
    // The same arguments serve both daemons below, so the two answers differ only by what the
    // database held when each daemon started.
    const std::vector<std::string> args = {"goal-status", "--json", "--addr",
                                           "http://" + d.addr + "/", "--data-dir",
                                           d.data.string()};
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        // The health check passes, so the daemon is asked for the goal, trailing slash and
        // all; it has run none.
        auto out = d.run(args);
        EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{1, 0}));
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "цель не запускалась (нет goal_report)\n");
        // A run an earlier daemon stored as disarmed, which the next daemon takes as current.
        kivo_daemon::dto::GoalStatusDto stored;
        stored.goal_id = "g-1";
        stored.target = "ENG-1";
        stored.phase = "done";
        stored.armed = false;
        // The serialized report is pasted between single quotes, so none of its values may contain
        // an apostrophe.
        kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                            "INSERT INTO goal_runs (run_id, started_at, report_json) VALUES "
                            "('g-1', 100, '" + stored.serialize() + "')");
        // The row went in while this daemon was running; stopping it lets the next one read the
        // row at start. The exit code is checked too, so a daemon that fails on shutdown fails the
        // test.
        EXPECT_EQ(daemon.stop().status.code, 0);
    }
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto out = d.run(args);
    ASSERT_EQ(out.status.code, 0) << out.err;
    const auto goal = nlohmann::json::parse(out.out);
    EXPECT_EQ(goal["goal_id"], "g-1");
    EXPECT_EQ(goal["armed"], true);  // the daemon's answer: the stored report says false
}

TEST(GoalStatusCommandLine, OfflineReadsTheDatabaseOfARunningAndOfAStoppedDaemon) {
    Daemon d;
    const kivo_test::PortLease unused = kivo_test::lease_port();
    // Points the command at a port other than the daemon's, so nobody answers and it has to read
    // the database under --data-dir, even while a daemon is using it.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port());
    const std::vector<std::string> as_json = {"goal-status", "--json",     "--feed",       "--addr",
                                              nobody,        "--data-dir", d.data.string()};
    // Holds for both JSON runs, with the daemon up and after it stopped. The second feed event was
    // stored as text that is not JSON and comes out as null, keeping its seq. In a pending entry,
    // repo carries the session key and why carries the verification text.
    const nlohmann::json expected = {
        {"feed",
         {{{"event", {{"kind", "result"}, {"subtype", "success"}}},
           {"seq", 1},
           {"session_key", "app:ENG-2"}},
          {{"event", nullptr}, {"seq", 2}, {"session_key", "app:ENG-2"}}}},
        {"goal", report("newest", "failed")},
        {"pending",
         {{{"issue", "ENG-2"},
           {"prompt", "Разрешить\n  push?"},
           {"repo", "app:ENG-2"},
           {"request_id", "req-1"},
           {"seq", 4},
           {"why", "verify"}}}}};
    std::vector<store::PendingRequest> pending;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        // The test's own connection, open beside the daemon's. Write-ahead logging lets readers
        // work while another connection writes, which the offline command depends on here.
        const store::DbHandle db = kivo_test::open_db(d.data / "core.db");
        EXPECT_EQ(kivo_test::query_text(db, "PRAGMA journal_mode"), "wal");
        // Two runs, so the command has to choose: 'newest' starts at 200 against 100 and is the
        // one expected.
        kivo_test::exec_sql(db,
                            "INSERT INTO goal_runs (run_id, started_at, report_json) VALUES "
                            "('older', 100, '" +
                                report("older", "done").dump() +
                                "'), "
                                "('newest', 200, '" +
                                report("newest", "failed").dump() + "')");
        auto runs = store::RunStore::create(db);
        ASSERT_TRUE(runs) << runs.error().text();
        // The events get seq 1 and 2 in order of insertion, as the expected feed lists them.
        ASSERT_TRUE(runs->insert_stream_event("goal-1", "app:ENG-2",
                                              R"({"kind":"result","subtype":"success"})"));
        ASSERT_TRUE(runs->insert_stream_event("goal-1", "app:ENG-2", "not json"));
        // The prompt holds a line break and two spaces on purpose: JSON has to keep them, while
        // the text view has to fold them into one space.
        const store::PendingRequest gate{.request_id = "req-1",
                                         .session_key = "app:ENG-2",
                                         .issue = "ENG-2",
                                         .prompt = "Разрешить\n  push?",
                                         .verification = "verify",
                                         .seq = 4,
                                         .requested_at = 0};
        ASSERT_TRUE(runs->upsert_pending_question("daemon", gate));
        pending.push_back(gate);

        auto json = d.run(as_json);
        EXPECT_EQ(json.status.code, 0) << json.err;
        EXPECT_EQ(json.err, "");
        // Comparing parsed values ignores layout, so the next check covers it: the closing brace
        // stands on its own line, followed by one newline, as in indented output.
        EXPECT_EQ(nlohmann::json::parse(json.out), expected) << json.out;
        EXPECT_TRUE(json.out.ends_with("\n}\n")) << json.out;

        auto text = d.run({"goal-status", "--addr", nobody, "--data-dir", d.data.string()});
        EXPECT_EQ(text.status.code, 0) << text.err;
        EXPECT_EQ(text.err, "");
        // The expected text comes from the same renderer, fed with the same report and gate.
        // Equality therefore shows that the command read the right data, but says nothing about
        // the wording; the two searches below pin literal lines for that.
        auto status = kivo_daemon::dto::GoalStatusDto::from_value(report("newest", "failed"));
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(text.out,
                  kivo_daemon::render_goal_status(*status, pending, std::nullopt, 0) + "\n");
        EXPECT_NE(text.out.find("\n⏸ WAITING ENG-2 · req req-1 — Разрешить push?\n"),
                  std::string::npos);
        EXPECT_NE(text.out.find("\nanomalies: 4\n"), std::string::npos) << text.out;

        EXPECT_EQ(daemon.stop().status.code, 0);
    }
    // The same command once the daemon has exited and the test's own handles have gone out of
    // scope: the answer has to be the same as before.
    auto after = d.run(as_json);
    EXPECT_EQ(after.status.code, 0) << after.err;
    EXPECT_EQ(nlohmann::json::parse(after.out), expected) << after.out;
}

// With no daemon answering and no database in the data directory, nothing is known of any goal:
// the command says where it looked, rather than that no goal ever ran.
TEST(GoalStatusCommandLine, AMissingDataDirectoryWithNoDaemonIsSaidSo) {
    // No daemon is started in this test, so nothing here creates core.db.
    Daemon d;
    const kivo_test::PortLease unused = kivo_test::lease_port();
    const std::string nobody = "http://127.0.0.1:" + std::to_string(unused.port());
    const std::string db = (d.data / "core.db").string();
    auto out = d.run({"goal-status", "--addr", nobody, "--data-dir", d.data.string()});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    // The start and the end of the message are checked apart, which leaves the reason in
    // parentheses free to vary. Both the database path and the address asked have to be named.
    EXPECT_TRUE(out.err.starts_with("нет данных демона: " + db + " не открывается (")) << out.err;
    EXPECT_TRUE(out.err.ends_with("), и демон на " + nobody +
                                  " не отвечает — укажи --data-dir или --addr\n"))
        << out.err;
}

}  // namespace
