/*
 * Fires the kill switch over a real database file, a real goal slot and a real notification
 * command, then checks what is left in the tables, the disarm flag, the shutdown watch, the
 * payload file and the log. Each test builds its own fixture, seeds work rows or a waiting goal
 * run, fires the switch and inspects the outcome. The cases cover a full shutdown, an idle daemon,
 * a database without tables, and the order of disarming and closing. Task aborts and notifications
 * finish on their own time, so the checks poll or wait for them.
 */
#include "daemon/goal/hard_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/store/sqlite.h"
#include "daemon/goal/notify.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

namespace util = kivo_core::util;
using kivo_core::store::Connection;
using kivo_core::store::DbHandle;
using kivo_core::store::OpenMode;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Yields an empty string when the file can't be opened, because nothing is then copied into the
// stream.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without the tables the file is a valid but empty database, so later statements on the daemon
// tables fail with "no such table". The failing-database test relies on exactly that.
DbHandle open_db(const std::string& path, bool with_tables) {
    auto conn = Connection::open(path, OpenMode::read_write_create);
    EXPECT_TRUE(conn.has_value());
    if (with_tables) EXPECT_TRUE(store::create_daemon_tables(*conn).has_value());
    return DbHandle(std::move(*conn));
}

// A live goal run whose task waits until it is aborted, then says so.
void add_live_run(GoalSlot& goals, const std::string& run_id,
                  std::shared_ptr<std::atomic<bool>> aborted) {
    // The task holds its own reference to the flag, so setting it stays valid however long the
    // task outlives its handle.
    auto task = util::spawn("kivo_daemon::test", [aborted](std::stop_token stop) -> GoalRunResult {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never holds and nobody notifies, so a stop request is the only thing that
        // ends this wait. A set flag therefore proves that the run was aborted and did not simply
        // finish.
        cv.wait(lock, stop, [] { return false; });
        aborted->store(true);
        return {};
    });
    GoalHandle h;
    h.run_id = run_id;
    h.task = GoalRunTask(std::move(task));
    // The run id is both the map key and the handle's own field. A second run under the same id
    // would not replace the first, since emplace keeps the existing entry.
    goals.with_lock([&](GoalSlotState& s) { s.handles.emplace(run_id, std::move(h)); });
}

// The daemon's members the kill switch acts on, over a real database file.
struct Daemon {
    // The members depend on their declaration order: the database file lies in the directory, and
    // the tables work over the open handle. Destruction runs the other way, so the database handle
    // goes before the directory.
    explicit Daemon(bool with_tables = true)
        : db(open_db(dir / "core.db", with_tables)), tables(db) {
        auto [tx, rx] = util::watch(false);
        shutdown = std::move(tx);
        shutdown_rx = std::move(rx);
        // The command copies its standard input to a file, which lets a test read the exact
        // payload that was sent.
        env.set("KIVO_NOTIFY_CMD", "cat > '" + dir / "payload" + "'");
    }
    // The command writes into the temporary directory, so it has to finish before the members are
    // destroyed.
    ~Daemon() { wait_for_notifications(); }

    // Holds references to the members, so the result must not outlive this fixture.
    KillSwitchParts parts() { return {tables, goals, shutdown}; }
    // The values are pasted into the SQL as they are, so a key or status must not contain a single
    // quote.
    void add_work(const std::string& key, const std::string& status) {
        kivo_test::exec_sql(db, "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                                "VALUES ('" + key + "', 'r', 'i', '/d', 'p', '" + status + "')");
    }
    // Flattens the table into one string ordered by key, such as "w1=killed w2=killed w3=done", so
    // one comparison covers every row.
    std::string work() {
        return kivo_test::query_text(db, "SELECT group_concat(key || '=' || status, ' ') FROM "
                                         "(SELECT * FROM daemon_work ORDER BY key)");
    }
    // Waits first, because the file may be missing or half written while the command runs. Parsing
    // throws if the content is not valid JSON.
    nlohmann::json payload() {
        EXPECT_TRUE(wait_for_notifications());
        return nlohmann::json::parse(read_file(dir / "payload"));
    }

    kivo_test::TempDir dir;
    kivo_test::ScopedEnv env;
    DbHandle db;
    store::DaemonTables tables;
    GoalSlot goals;
    util::WatchSender<bool> shutdown;
    util::WatchReceiver<bool> shutdown_rx;
};

TEST(HardCapKillSwitch, DisarmsClosesAbortsAndShutsDown) {
    Daemon d;
    d.add_work("w1", "open");
    d.add_work("w2", "open");
    d.add_work("w3", "done");
    dto::GoalStatusDto status;
    status.goal_id = "goal-1";
    status.target = "ENG-1";
    status.phase = "running";
    d.goals.put_run(status);
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    add_live_run(d.goals, "goal-1", aborted);

    kivo_test::LogCapture log;
    hard_cap_kill_switch(d.parts(), "token cap 5h");

    EXPECT_EQ(d.work(), "w1=killed w2=killed w3=done");
    EXPECT_EQ(kivo_test::query_text(d.db, "SELECT value FROM daemon_meta WHERE key = 'armed'"), "0");
    EXPECT_FALSE(d.tables.is_armed());
    // The task sets the flag on its own thread once the stop wakes it, which may be after the kill
    // switch has returned, hence the polling.
    EXPECT_TRUE(kivo_test::eventually([&] { return aborted->load(); }));
    EXPECT_EQ(d.goals.with_lock([](GoalSlotState& s) { return s.handles.size(); }), 0u);
    EXPECT_EQ(d.shutdown_rx.version(), 1u);
    EXPECT_TRUE(d.shutdown_rx.get());

    auto payload = d.payload();
    EXPECT_EQ(payload["event"], "hard_cap");
    EXPECT_EQ(payload["reason"], "token cap 5h");
    // The expected report is the stored run with only the armed state changed, so any other
    // altered field would fail the comparison.
    dto::GoalStatusDto disarmed = status;
    disarmed.armed = false;
    EXPECT_EQ(payload["report"], disarmed.to_value());
    EXPECT_EQ(payload["report"]["armed"], false);

    // The list is exact in number and order. The count is 2 because w3 was already done, and an
    // extra line, such as a failed persist, would break the match.
    EXPECT_THAT(log.lines_with("kivo_daemon:"),
                ElementsAre(HasSubstr("ERROR kivo_daemon: HARD budget kill-switch — disarm + "
                                      "shutdown why=\"token cap 5h\""),
                            HasSubstr("WARN kivo_daemon: HARD-cap: закрыто open daemon_work closed=2"),
                            HasSubstr("WARN kivo_daemon: HARD-cap: goal-таска абортнута (не "
                                      "оставляем live verify/git)")));
}

TEST(HardCapKillSwitch, NothingRunningStillDisarmsAndShutsDown) {
    Daemon d;
    // A failed row is not open, so the close counts 0 and logs nothing. With no run to abort
    // either, the opening error is the only line expected below.
    d.add_work("w1", "failed");
    // Nobody listens for the shutdown: the request is still recorded on the watch.
    d.shutdown_rx = {};
    kivo_test::LogCapture log;
    hard_cap_kill_switch(d.parts(), "wall clock");

    EXPECT_EQ(d.work(), "w1=failed");
    EXPECT_FALSE(d.tables.is_armed());
    // Subscribing after the send still sees true, since the watch keeps its last value.
    EXPECT_TRUE(d.shutdown.subscribe().get());
    EXPECT_EQ(d.payload()["report"], nullptr);
    EXPECT_THAT(log.lines_with("kivo_daemon:"), ElementsAre(HasSubstr("HARD budget kill-switch")));
}

TEST(HardCapKillSwitch, FailingDatabaseStillDisarmsAbortsAndShutsDown) {
    // Both the close and the persist fail here, yet the abort and the shutdown after them must
    // still happen.
    Daemon d(/*with_tables=*/false);
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    add_live_run(d.goals, "goal-1", aborted);
    kivo_test::LogCapture log;
    hard_cap_kill_switch(d.parts(), "token cap");

    EXPECT_FALSE(d.tables.is_armed());
    EXPECT_TRUE(kivo_test::eventually([&] { return aborted->load(); }));
    EXPECT_TRUE(d.shutdown_rx.get());
    // The filter ends in "HARD-cap:", which leaves out the opening "HARD budget kill-switch" error
    // and keeps just the two database failures.
    EXPECT_THAT(
        log.lines_with("ERROR kivo_daemon: HARD-cap:"),
        ElementsAre(AllOf(HasSubstr("закрытие daemon_work провалилось — риск воскрешения work на "
                                    "re-arm e="),
                          HasSubstr("no such table: daemon_work")),
                    AllOf(HasSubstr("disarm persist провалился — процесс disarmed in-memory, "
                                    "рестарт без записи рискует возобновить убитую work "
                                    "(ADR-0007) e="),
                          HasSubstr("no such table: daemon_meta"))));
    EXPECT_THAT(log.lines_with("goal-таска абортнута"), ElementsAre(HasSubstr("WARN")));
}

TEST(HardCapKillSwitch, DisarmsBeforeClosingOpenWork) {
    Daemon d;
    d.add_work("w1", "open");
    // Another connection holds the write lock, so closing the open work has to wait.
    auto blocker = Connection::open(d.dir / "core.db", OpenMode::read_write_create);
    ASSERT_TRUE(blocker.has_value());
    ASSERT_TRUE(blocker->execute_batch("BEGIN IMMEDIATE").has_value());

    kivo_test::LogCapture log;
    // Runs on its own thread because the close blocks on the lock that this thread holds.
    std::thread fire([&] { hard_cap_kill_switch(d.parts(), "token cap"); });
    // The notification has started, and the close cannot have happened yet: the daemon must
    // already refuse new work.
    EXPECT_TRUE(kivo_test::eventually(
        [&] { return std::filesystem::exists(d.dir / "payload"); }));
    EXPECT_FALSE(d.tables.is_armed());
    {
        // Read on the blocking connection: the shared one is busy with the waiting close.
        auto status = blocker->prepare("SELECT status FROM daemon_work WHERE key = 'w1'");
        bool row = status.has_value() && status->step().value_or(false);
        EXPECT_TRUE(row);
        if (row) EXPECT_EQ(status->column_text(0).value_or(""), "open");
    }

    // Nothing was written in this transaction; ending it just releases the lock. It must come
    // before the join, which would otherwise wait on a close that can't proceed.
    EXPECT_TRUE(blocker->execute_batch("ROLLBACK").has_value());
    fire.join();
    EXPECT_EQ(d.work(), "w1=killed");
    EXPECT_THAT(log.lines_with("closed=1"), ElementsAre(HasSubstr("закрыто open daemon_work")));
}

}  // namespace
}  // namespace kivo_daemon
