#include "daemon/api/event_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/sqlite.h"
#include "core/util/task.h"
#include "core/util/watch.h"
#include "daemon/store/daemon_schema.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

namespace orch = kivo_core::orchestrator;
namespace cstore = kivo_core::store;
namespace util = kivo_core::util;

// The task with in-memory channels, a real database file holding work items, and one
// subscriber of the event stream.
struct Harness {
    // `run` false leaves the task unstarted until start(), so that inputs can queue up first.
    // `spacing` is the least time between two snapshot events.
    explicit Harness(bool run = true, std::chrono::milliseconds spacing = kSnapshotSpacing)
        : db(open()), tables(db), events(kEventStreamCapacity), spacing(spacing) {
        auto [snap_tx, snap_rx] =
            util::watch<orch::SnapshotPtr>(std::make_shared<const orch::OrchestratorSnapshot>());
        auto [act_tx, act_rx] = util::channel<cstore::ActionRow>(1024);
        auto [end_tx, end_rx] = util::unbounded_channel<orch::WorkEnd>();
        snapshots = std::move(snap_tx);
        actions = std::move(act_tx);
        work_ends = std::move(end_tx);
        subscription = events.subscribe();
        inputs.emplace(EventTaskStart{.snapshots = std::move(snap_rx),
                                      .actions = std::move(act_rx),
                                      .work_ends = std::move(end_rx),
                                      .events = events});
        if (run) start();
    }

    void start() {
        // The daemon's own status write, counted.
        WorkStatusWriter write = [this](std::string_view key, std::string_view status) {
            ++writes;
            return tables.set_work_status(key, status);
        };
        task = util::spawn("event task", [in = std::move(*inputs), write = std::move(write),
                                          spacing = spacing](std::stop_token stop) mutable {
            sync_daemon_work_status(std::move(in), std::move(write), stop, spacing);
        });
        inputs.reset();
    }

    cstore::DbHandle open() {
        auto conn = cstore::Connection::open(dir / "core.db", cstore::OpenMode::read_write_create);
        if (!conn) throw std::runtime_error(conn.error().text());
        cstore::DbHandle handle(std::move(*conn));
        auto guard = handle.lock(cstore::kDaemonDbLock);
        if (!kivo_daemon::store::create_daemon_tables(guard.conn())) {
            throw std::runtime_error("schema");
        }
        return handle;
    }

    void add_work(const std::string& key) { set_row(key, "open"); }
    void set_row(const std::string& key, const std::string& status) {
        auto guard = db.lock(cstore::kDaemonDbLock);
        ASSERT_TRUE(cstore::execute(guard.conn(),
                                    "INSERT INTO daemon_work (key, status) VALUES (?1, ?2) "
                                    "ON CONFLICT(key) DO UPDATE SET status = excluded.status",
                                    key, status));
    }
    std::map<std::string, std::string> rows() {
        auto guard = db.lock(cstore::kDaemonDbLock);
        auto out = cstore::query_rows<std::pair<std::string, std::string>>(
            guard.conn(), "SELECT key, status FROM daemon_work",
            [](const cstore::Statement& r)
                -> std::expected<std::pair<std::string, std::string>, cstore::Error> {
                auto key = r.column_text(0);
                if (!key) return std::unexpected(key.error());
                auto status = r.column_text(1);
                if (!status) return std::unexpected(status.error());
                return std::pair{std::move(*key), std::move(*status)};
            });
        EXPECT_TRUE(out);
        return out ? std::map<std::string, std::string>(out->begin(), out->end())
                   : std::map<std::string, std::string>{};
    }

    // The orchestrator hands over the end of `key`'s work.
    void end(const std::string& key, const std::string& status) {
        ASSERT_TRUE(work_ends.send({.key = key, .status = status}, std::stop_token{}));
    }

    void publish(uint64_t seq, std::vector<orch::SessionSnapshot> sessions) {
        auto s = std::make_shared<orch::OrchestratorSnapshot>();
        s->run_id = "daemon";
        s->seq = seq;
        s->sessions = std::move(sessions);
        snapshots.send(std::move(s));
    }

    // The next frame the subscriber receives (fails the test after 10 s).
    dto::SseFrame next() {
        auto item =
            subscription.recv(std::stop_token{}, util::deadline_in(kivo_test::kReadyLimit));
        if (!item) {
            ADD_FAILURE() << "no event";
            return {};
        }
        return **item;
    }

    // Waits for the task to return; false when it is still running after 10 s.
    bool ended() {
        return task.join(std::stop_token{}, util::deadline_in(kivo_test::kReadyLimit)) ||
               task.finished();
    }

    kivo_test::TempDir dir;
    cstore::DbHandle db;
    kivo_daemon::store::DaemonTables tables;
    EventBroadcast events;
    const std::chrono::milliseconds spacing;
    EventSubscription subscription;
    orch::SnapshotSender snapshots;
    util::Sender<cstore::ActionRow> actions;
    util::Sender<orch::WorkEnd> work_ends;
    std::optional<EventTaskStart> inputs;  // until start()
    std::atomic<int> writes{0};
    util::Task<void> task;  // last: stopped and joined before the rest goes
};

// An action of an attention kind: the task turns it into an escalation event.
cstore::ActionRow merge_conflict_row() {
    return {.at = "1",
            .repo = "app",
            .issue = "",
            .request_id = "",
            .decision = "merge-conflict",
            .why = "w",
            .auto_ = ""};
}

orch::SessionSnapshot session(std::string key, orch::SessionState state, uint64_t gen = 1) {
    orch::SessionSnapshot s;
    s.key = std::move(key);
    s.repo = "app";
    s.state = state;
    s.gen = gen;
    return s;
}

// The seq a snapshot frame carries, or none for another frame.
std::optional<uint64_t> snapshot_seq(const dto::SseFrame& frame) {
    constexpr std::string_view head =
        "event: snapshot\ndata: {\"kind\":\"snapshot\",\"schema_version\":\"1\","
        "\"run_id\":\"daemon\",\"seq\":";
    if (!frame.text.starts_with(head)) return std::nullopt;
    return std::stoull(frame.text.substr(head.size()));
}

TEST(EventTask, HandedEndsAreWrittenBeforeTheSnapshotThatShowsThem) {
    Harness h;
    for (const char* key : {"done", "failed", "killed", "idle"}) h.add_work(key);
    using S = orch::SessionState;
    h.end("done", "done");
    h.end("failed", "failed");
    h.end("killed", "killed");
    h.end("goal", "done");
    const std::vector<orch::SessionSnapshot> sessions = {
        session("done", S::done), session("failed", S::failed), session("goal", S::done),
        session("idle", S::idle)};
    h.publish(1, sessions);
    const dto::SseFrame frame = h.next();
    EXPECT_TRUE(frame.text.starts_with(
        "event: snapshot\ndata: {\"kind\":\"snapshot\",\"schema_version\":\"1\","
        "\"run_id\":\"daemon\",\"seq\":1,\"sessions\":[{\"key\":\"done\""))
        << frame.text;
    EXPECT_EQ(frame.stream_seq, std::nullopt);
    EXPECT_EQ(h.rows(), (std::map<std::string, std::string>{{"done", "done"},
                                                            {"failed", "failed"},
                                                            {"idle", "open"},
                                                            {"killed", "killed"}}));
    EXPECT_EQ(h.writes, 4);  // "goal" has no work item: an update of nothing

    // A snapshot that shows the same ends again writes nothing: only handed ends are written.
    h.publish(2, sessions);
    EXPECT_EQ(snapshot_seq(h.next()), 2u);
    EXPECT_EQ(h.writes, 4);
}

TEST(EventTask, WorkItemsAreUpdatedWithoutAnySubscriber) {
    Harness h;
    h.subscription = EventSubscription();
    h.add_work("k");
    h.end("k", "failed");
    EXPECT_TRUE(kivo_test::eventually([&] { return h.rows().at("k") == "failed"; }));
}

TEST(EventTask, FailedStatusWriteIsTriedAgainAtTheNextSnapshot) {
    Harness h;
    h.add_work("k");
    {
        // An unknown table makes the statement fail, as a broken database would.
        auto guard = h.db.lock(cstore::kDaemonDbLock);
        ASSERT_TRUE(guard.conn().execute_batch("ALTER TABLE daemon_work RENAME TO gone;"));
    }
    h.end("k", "done");
    h.publish(1, {session("k", orch::SessionState::done)});
    EXPECT_EQ(snapshot_seq(h.next()), 1u);
    EXPECT_GE(h.writes, 1);
    {
        auto guard = h.db.lock(cstore::kDaemonDbLock);
        ASSERT_TRUE(guard.conn().execute_batch("ALTER TABLE gone RENAME TO daemon_work;"));
    }
    EXPECT_EQ(h.rows().at("k"), "open");
    // The end is not handed again: the snapshot that is taken next writes it.
    h.publish(2, {session("k", orch::SessionState::done)});
    EXPECT_EQ(snapshot_seq(h.next()), 2u);
    EXPECT_EQ(h.rows().at("k"), "done");
    // Written, it is not tried again.
    const int writes = h.writes;
    h.publish(3, {session("k", orch::SessionState::done)});
    EXPECT_EQ(snapshot_seq(h.next()), 3u);
    EXPECT_EQ(h.writes, writes);
}

TEST(EventTask, AttentionActionsBecomeEscalationsAndOthersNothing) {
    Harness h;
    auto row = [](std::string decision, std::string repo, std::string issue) {
        return cstore::ActionRow{.at = "1700000000",
                                 .repo = std::move(repo),
                                 .issue = std::move(issue),
                                 .request_id = "r",
                                 .decision = std::move(decision),
                                 .why = "нужен человек",
                                 .auto_ = "scheduler"};
    };
    // Escalations, in order; the last one marks the end of the batch.
    for (const auto& r : {row("merge-conflict", "app", ""), row("verify-pass", "app", "KIV-1"),
                          row("Merge-Conflict", "app", "KIV-1"), row("merge-conflict ", "a", ""),
                          row("watchdog-escalate", "app", "KIV-2"), row("", "app", ""),
                          row("merge-escalation", "web", "KIV-3")}) {
        ASSERT_TRUE(h.actions.send(r, std::stop_token{}));
    }
    EXPECT_EQ(h.next().text,
              "event: escalation\ndata: {\"kind\":\"escalation\",\"escalation\":\"merge-conflict\","
              "\"issue\":\"app\",\"message\":\"нужен человек\",\"at\":\"1700000000\"}\n\n");
    EXPECT_EQ(h.next().text,
              "event: escalation\ndata: {\"kind\":\"escalation\",\"escalation\":"
              "\"watchdog-escalate\",\"issue\":\"KIV-2\",\"message\":\"нужен человек\",\"at\":"
              "\"1700000000\"}\n\n");
    EXPECT_TRUE(h.next().text.find("\"merge-escalation\",\"issue\":\"KIV-3\"") !=
                std::string::npos);

    // All twelve kinds are attention kinds.
    for (const char* kind :
         {"gate-timeout-park", "no-progress-escalate", "hard-cap-killswitch", "watchdog-escalate",
          "watchdog-needs-human", "compact-detected", "context-handoff-timeout",
          "plan-changed-escalate", "idle-stall-needs-human", "merge-conflict", "merge-escalation",
          "publish-failed"}) {
        auto e = escalation_of(row(kind, "app", "KIV-9"));
        ASSERT_TRUE(e) << kind;
        EXPECT_EQ(e->escalation, kind);
        EXPECT_EQ(e->issue, "KIV-9");
    }
}

TEST(EventTask, WaitingActionsGoOutAheadOfOneRenderOfTheLatestSnapshot) {
    Harness h(false);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
        h.publish(seq, {session("k", orch::SessionState::running)});
    }
    // More escalations than one pass takes: the snapshot must not wait for the whole flood.
    const size_t flood = kEventPassItems + 44;
    for (size_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(h.actions.send(merge_conflict_row(), std::stop_token{}));
    }
    h.start();

    for (size_t i = 0; i < kEventPassItems; ++i) {
        ASSERT_TRUE(h.next().text.starts_with("event: escalation\n")) << i;
    }
    EXPECT_EQ(snapshot_seq(h.next()), 3u);  // the latest, once
    for (size_t i = kEventPassItems; i < flood; ++i) {
        ASSERT_TRUE(h.next().text.starts_with("event: escalation\n")) << i;
    }
    // No second render of an unchanged snapshot follows: the next frame is the next escalation.
    ASSERT_TRUE(h.actions.send(merge_conflict_row(), std::stop_token{}));
    EXPECT_TRUE(h.next().text.starts_with("event: escalation\n"));
}

TEST(EventTask, SnapshotsPublishedRightAfterARenderStillEndWithTheLatest) {
    Harness h;
    h.publish(1, {session("k", orch::SessionState::running)});
    EXPECT_EQ(snapshot_seq(h.next()), 1u);
    h.publish(2, {session("k", orch::SessionState::running)});
    h.publish(3, {session("k", orch::SessionState::done)});
    // Seq 2 may or may not be rendered on its own; 3 must follow, with its status written.
    std::optional<uint64_t> seq = snapshot_seq(h.next());
    if (seq == 2u) seq = snapshot_seq(h.next());
    EXPECT_EQ(seq, 3u);
}

// Only the render is spaced: a session that ends and leaves the map within the spacing has
// its end written at once, though no snapshot that shows it is taken before the spacing ends.
TEST(EventTask, ASessionThatEndsAndLeavesWithinTheSpacingHasItsEndWritten) {
    Harness h(true, std::chrono::hours(1));
    h.add_work("k");
    h.publish(1, {session("k", orch::SessionState::running)});
    EXPECT_EQ(snapshot_seq(h.next()), 1u);
    h.end("k", "done");
    h.publish(2, {session("k", orch::SessionState::done)});
    h.publish(3, {});
    EXPECT_TRUE(kivo_test::eventually([&] { return h.rows().at("k") == "done"; }));
    // The escalation sent after the snapshots goes out at once, with no render before it.
    ASSERT_TRUE(h.actions.send(merge_conflict_row(), std::stop_token{}));
    EXPECT_TRUE(h.next().text.starts_with("event: escalation\n"));
}

TEST(EventTask, EndsWhenAnyInputCloses) {
    struct Case {
        const char* name;
        void (*close)(Harness&);
    };
    const Case cases[] = {
        {"snapshot sender gone", [](Harness& h) { h.snapshots = orch::SnapshotSender(); }},
        {"action senders gone", [](Harness& h) { h.actions = util::Sender<cstore::ActionRow>(); }},
        {"work-end senders gone",
         [](Harness& h) { h.work_ends = util::Sender<orch::WorkEnd>(); }},
    };
    for (const auto& c : cases) {
        Harness h;
        EXPECT_FALSE(h.task.finished()) << c.name;
        c.close(h);
        EXPECT_TRUE(h.ended()) << c.name;
    }
}

TEST(EventTask, QueuedActionsAreHandledBeforeTheClosedChannelEndsTheTask) {
    Harness h;
    ASSERT_TRUE(h.actions.send(merge_conflict_row(), std::stop_token{}));
    h.actions = util::Sender<cstore::ActionRow>();
    EXPECT_TRUE(h.next().text.starts_with("event: escalation\n"));
    EXPECT_TRUE(h.ended());
}

// The ends the orchestrator handed before it went are all that is left of its sessions' last
// states: they are written even though the closed inputs end the task.
TEST(EventTask, EndsHandedBeforeTheOrchestratorWentAreWrittenAsTheTaskEnds) {
    Harness h(false);
    h.add_work("k");
    h.end("k", "killed");
    h.snapshots = orch::SnapshotSender();
    h.actions = util::Sender<cstore::ActionRow>();
    h.work_ends = util::Sender<orch::WorkEnd>();
    h.start();
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(h.rows().at("k"), "killed");
}

}  // namespace
}  // namespace kivo_daemon
