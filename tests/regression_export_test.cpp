// The regression-export subcommand of the real kivo-daemon executable, on a core.db written
// with the daemon's own store code in a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "daemon/dto/goal_status.h"
#include "daemon/regression/artifact.h"
#include "daemon/store/daemon_schema.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/demo_scenario.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
namespace dto = kivo_daemon::dto;
using kivo_daemon::regression::RawRunArtifact;
using kivo_daemon::regression::RunMode;

// Checks the export command against a database filled through the daemon's own stores and, for odd
// or broken rows, through raw SQL. The first test stores a full run with its events and actions,
// spells out the artifact expected from them, and compares it with the exported file while the
// database is idle, in mid-transaction and released. The other two cover the naming of the
// artifact and a table of refusals. SetUp has to prepare the tables before any row is stored, and
// args supplies the complete command line on which the cases build.
constexpr std::string_view kManifest = kivo_test::kDemoManifest;
constexpr std::string_view kDigest = kivo_test::kDemoManifestDigest;

constexpr std::string_view kUsage =
    "usage: kivo-daemon regression-export --data-dir DIR --run RUN_ID --scenario FILE --reports "
    "DIR --batch ID --git-revision REV [--mode standard|deep]\n";

// Serves both as a token count in an event and as the expected total, to show that the sum stops
// at the top of the range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One wave event as JSON text: wave("spawn", 1000) gives
// {"at":1000,"kind":"wave","stage":"spawn","text":"t"}. The times are in milliseconds, since their
// differences are expected unchanged in the _ms fields.
std::string wave(std::string_view stage, std::int64_t at) {
    return R"({"at":)" + std::to_string(at) + R"(,"kind":"wave","stage":")" + std::string(stage) +
           R"(","text":"t"})";
}

// The input count is text so that a test can write the largest unsigned 64-bit number as it
// stands. It is pasted in as a bare JSON number, and output_tokens is fixed at 5, so result("100")
// is worth 105 tokens.
std::string result(std::string_view input_tokens) {
    return R"({"kind":"result","raw":{"usage":{"input_tokens":)" + std::string(input_tokens) +
           R"(,"output_tokens":5}}})";
}

// Rows differ in their decision alone, so the operator counts in the artifact can be traced to
// that one field.
store::ActionRow decided(std::string decision) {
    return {"1700000000", "repo", "A-1", "", std::move(decision), "why", "operator"};
}

dto::GoalStatusDto status_of(std::string goal_id, std::string phase) {
    dto::GoalStatusDto s;
    s.goal_id = std::move(goal_id);
    s.target = "PRJ";
    s.phase = std::move(phase);
    s.sweep = 2;
    s.autonomy = "safe";
    return s;
}

// A data directory whose core.db is held open by a writer in WAL mode, as a running daemon
// holds it.
class RegressionExportTest : public testing::Test {
  protected:
    // The order matters: the directory must exist before core.db is opened in it, and both the run
    // store and the daemon tables need the open handle. An ASSERT that fails here keeps the test
    // body from running on a half-built database.
    void SetUp() override {
        fs::create_directories(d_.data);
        auto db = store::SqliteGateStore::open((d_.data / "core.db").string());
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = store::RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        runs_.emplace(*runs);
        {
            // The inner block ends the lock before the handle is used again for the journal query.
            auto guard = db_->lock(store::kDaemonDbLock);
            ASSERT_TRUE(kivo_daemon::store::prepare_daemon_tables(guard.conn()));
        }
        // The mid-transaction export below depends on this mode: in WAL a reader sees the last
        // commit while a writer has a transaction open.
        EXPECT_EQ(kivo_test::query_text(*db_, "PRAGMA journal_mode"), "wal");
        kivo_test::write_file(scenario_, kManifest);
    }

    // The export's words with `extra` after them; each flag given once unless repeated there.
    std::vector<std::string> args(std::string_view run, std::vector<std::string> extra = {},
                                  const std::string& reports = "") const {
        // There is no --mode here, so a plain call also checks that the mode defaults to standard.
        // An empty reports argument selects the fixture's own directory.
        std::vector<std::string> out = {"regression-export",
                                        "--data-dir",
                                        d_.data.string(),
                                        "--run",
                                        std::string(run),
                                        "--scenario",
                                        scenario_,
                                        "--reports",
                                        reports.empty() ? reports_ : reports,
                                        "--batch",
                                        "b-1",
                                        "--git-revision",
                                        "deadbeef"};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Runs the export; the artifact it wrote, read back, after checking what it printed.
    std::optional<RawRunArtifact> exported(std::vector<std::string> words,
                                           std::string_view goal_id) {
        auto out = d_.run(std::move(words));
        // The path is built from goal_id and not from the run asked for, because the two may
        // differ. Repeated exports of one goal go to the same path, so they also show that an
        // existing artifact is replaced.
        const std::string path = reports_ + "/b-1/" + std::string(goal_id) + ".json";
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(out.status.code, 0);
        EXPECT_EQ(out.out, "exported " + path + "\n");
        auto artifact = RawRunArtifact::deserialize(kivo_test::read_text_file(path));
        EXPECT_TRUE(artifact) << artifact.error().text();
        if (!artifact) return std::nullopt;
        return *artifact;
    }

    kivo_test::Daemon d_;
    // Both paths are built from d_.home, so d_ has to be declared before them.
    const std::string scenario_ = d_.home / "demo.yaml";
    const std::string reports_ = d_.home / "reports";
    kivo_core::util::ManualClock clock_;
    // Optional because SetUp fills them and the first test empties them again. Members are
    // destroyed in reverse order, so runs_ goes before the handle it was made from.
    std::optional<store::DbHandle> db_;
    std::optional<store::RunStore> runs_;
};

TEST_F(RegressionExportTest, ExportsAStoredRunWhileTheDatabaseIsHeldOpen) {
    const kivo_daemon::store::DaemonTables tables(*db_, clock_);
    dto::GoalStatusDto s = status_of("goal-7", "running");
    // The row is written twice with the clock moved in between: the first write sets the start,
    // 1700000000, and the second the end, 1700000600. The expected total_ms is that difference,
    // 600 * 1000 = 600000.
    tables.upsert_goal_run(s);  // the row's start
    clock_.advance(std::chrono::seconds(600));
    s.phase = "done";
    s.end = "converged";
    s.outcomes = {{"A-2", "pass"}, {"A-1", "pass"}};
    s.spawn_waves = {{"A-1", 0}, {"A-2", 1}};
    s.plan.waves = {{{.issue = "A-1"}}, {{.issue = "A-2"}}};
    s.plan.max_wave = 1;
    // Both attempts carry the time 2000 and are stored with A-2 first. The artifact is expected to
    // list A-1 first, so its order does not depend on the order in the status.
    s.verify_history = {{.issue = "A-2", .attempt = 1, .verdict = "pass", .at = 2000},
                        {.issue = "A-1", .attempt = 1, .verdict = "pass", .at = 2000}};
    s.escalations = {"A-2: ждёт человека"};
    s.slot_waits = {{"A-2", 1500}};
    s.models = dto::GoalModelsDto{.executor = dto::ModelSlotDto{.provider = "", .model = "opus"}};
    // The report's own token field says 1 and its attempt says 40. The expected reporter entry has
    // 40, which shows that the figure is taken from the attempts.
    s.final_report = dto::FinalReportDto{
        .state = "ready", .tokens = 1, .attempts = {{.attempt = 1, .tokens = 40}}};
    tables.upsert_goal_run(s);  // the row's end, 600 s later

    // The session key decides who is charged: a bare issue key counts for the executor, the
    // :review-fix suffix for the review role. The last event is not valid JSON and has to be
    // passed over without failing the export or changing a count.
    const std::pair<std::string, std::string> events[] = {
        {"goal-7:A-1", wave("spawn", 1000)},
        {"goal-7:A-1", result("100")},
        {"goal-7:A-1", wave("review", 4000)},
        {"goal-7:A-1:review-fix", result("18446744073709551615")},
        {"goal-7:A-1", wave("merge", 9000)},
        {"goal-7:A-2:fix", wave("fix-wave", 9500)},
        {"goal-7:A-2:fix", wave("human-blocker-restored", 9400)},
        {"goal-7:A-2", "{not json"},
    };
    for (const auto& [key, event] : events) {
        ASSERT_TRUE(runs_->insert_stream_event("goal-7", key, event));
    }
    // Same session key but another run: events are selected by run id. If this one leaked in, the
    // executor would show 105 + 12 = 117 tokens.
    ASSERT_TRUE(runs_->insert_stream_event("goal-other", "goal-7:A-1", result("7")));
    // A decision can count under more than one heading: operator-continue-resume adds one continue
    // and one resume, watchdog-restart adds one restart, and spawn adds nothing.
    for (const char* decision : {"operator-continue-resume", "watchdog-restart", "spawn"}) {
        ASSERT_TRUE(runs_->insert_action("goal-7", decided(decision)));
    }
    // Belongs to another run, so restarts has to stay at 1 and not become 2.
    ASSERT_TRUE(runs_->insert_action("goal-other", decided("restart")));

    // Written out field by field and compared as a whole, so a new field in the artifact takes
    // part once its equality covers it. daemon_version is a literal and has to follow the daemon's
    // version.
    RawRunArtifact want;
    want.provenance = {.scenario = "demo",
                       .scenario_schema_version = 1,
                       .manifest_digest = std::string(kDigest),
                       .scorecard_version = std::nullopt,
                       .git_revision = "deadbeef",
                       .daemon_version = "0.28.0",
                       .mode = RunMode::standard,
                       .timing_baseline = "uncalibrated",
                       .model_slots = s.models};
    // The verdict is not set in the stored status. Here it is "pass" for a converged run whose two
    // outcomes are both "pass", and the next test gets "error" for the phase "failed".
    want.run = {.run_id = "goal-7",
                .target = "PRJ",
                .phase = "done",
                .end = "converged",
                .error = std::nullopt,
                .sweep = 2,
                .autonomy = "safe",
                .verdict = "pass",
                .outcomes = s.outcomes};
    // planned comes from the plan and actual from the recorded spawn waves. The sizes count issues
    // per wave: A-1 in wave 0 and A-2 in wave 1 give one each.
    want.waves = {.planned = {{"A-1"}, {"A-2"}},
                  .planned_max_wave = 1,
                  .actual = s.spawn_waves,
                  .actual_max_wave = 1,
                  .spawn_wave_sizes = {{0, 1}, {1, 1}}};
    want.verify = {.attempts = {s.verify_history[1], s.verify_history[0]},
                   .attempts_by_issue = {{"A-1", 1}, {"A-2", 1}},
                   .fix_waves_by_issue = {{"A-2", 1}},
                   .legacy_no_verify_history = false};
    want.operator_ = {.escalations = s.escalations,
                      .parked = {},
                      .human_blockers_restored = 1,
                      .continues = 1,
                      .hibernates = 0,
                      .resumes = 1,
                      .restarts = 1,
                      .actions_recorded = true};
    // The executor has 100 + 5 = 105. The review sum would be the 64-bit maximum plus 5, which has
    // to stop at the maximum instead of wrapping round to 4.
    want.tokens_by_role = {{"executor", 105}, {"review", kU64Max}};
    // The A-2:fix session has wave events but no result event, and it adds no session to either
    // role.
    want.sessions_by_role = {{"executor", 1}, {"review", 1}};
    // fix-wave at 9500, then the restore at 9400: a backwards step charges 0.
    want.durations_by_role_ms = {{"executor", 3000}, {"review", 5000}};
    // active_ms is the sum of the role durations: spawn at 1000 to review at 4000 is 3000 for the
    // executor, review to merge at 9000 is 5000 for the review, together 8000. Figures that could
    // not be determined are expected to be absent, not 0.
    want.timing = {.started_at = 1700000000,
                   .ended_at = 1700000600,
                   .total_ms = 600000,
                   .active_ms = 8000,
                   .operator_wait_ms = std::nullopt,
                   .terminal_to_report_ms = std::nullopt,
                   .open_intervals = 1};
    want.reporter = {.attempts = 1, .tokens = 40, .state = "ready"};
    want.checks = {.events_recorded = true,
                   .lingering_processes = std::nullopt,
                   .lingering_worktrees = std::nullopt};
    want.pool = {.slot_waits_ms = {{"A-2", 1500}}};
    EXPECT_EQ(exported(args("goal-7"), "goal-7"), want);

    // A later --mode wins.
    want.provenance.mode = RunMode::deep;
    EXPECT_EQ(exported(args("goal-7", {"--mode", "standard", "--mode", "deep"}), "goal-7"), want);
    want.provenance.mode = RunMode::standard;

    {
        // The writer is in the middle of a transaction: the export reads the last commit and
        // is not held up by it.
        auto guard = db_->lock(store::kRunDbLock);
        // A deferred transaction takes no write lock until its first write, so it is the INSERT
        // that makes this connection a writer. The row stays invisible to the export until the
        // commit below.
        auto tx = store::Transaction::begin_deferred(guard.conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store::execute(guard.conn(),
                                   "INSERT INTO actions (run_id, at, decision) "
                                   "VALUES ('goal-7', '1', 'hibernate')"));
        EXPECT_EQ(exported(args("goal-7"), "goal-7"), want);
        ASSERT_TRUE(tx->commit());
    }
    // The same row counts once it is committed, which proves that the export before it really ran
    // against a pending change.
    want.operator_.hibernates = 1;
    EXPECT_EQ(exported(args("goal-7"), "goal-7"), want);

    // A stopped daemon: the writer is gone.
    runs_.reset();
    db_.reset();
    EXPECT_EQ(exported(args("goal-7"), "goal-7"), want);
}

TEST_F(RegressionExportTest, TheArtifactIsNamedByTheStatusNotByTheRunAsked) {
    const dto::GoalStatusDto s = status_of("goal-8", "failed");
    // Raw SQL lets the row's run_id differ from the goal_id inside its report. The row gets no
    // times, which is why started_at and total_ms are expected to be absent. The JSON is pasted
    // between single quotes, so it must not contain one.
    kivo_test::exec_sql(*db_, "INSERT INTO goal_runs (run_id, report_json) VALUES ('alias', '" +
                                  s.serialize() + "')");
    auto artifact = exported(args("alias"), "goal-8");
    ASSERT_TRUE(artifact);
    EXPECT_EQ(artifact->run.run_id, "goal-8");
    EXPECT_EQ(artifact->run.verdict, "error");
    EXPECT_EQ(artifact->timing.started_at, std::nullopt);
    EXPECT_EQ(artifact->timing.total_ms, std::nullopt);
    // No events or actions were stored for this run, and these flags tell that apart from a run
    // whose recorded counts happen to be zero.
    EXPECT_FALSE(artifact->checks.events_recorded);
    EXPECT_FALSE(artifact->operator_.actions_recorded);
    EXPECT_FALSE(fs::exists(reports_ + "/b-1/alias.json"));
}

TEST_F(RegressionExportTest, RefusalsPrintOneLineAndWriteNothing) {
    auto row = [&](std::string_view run_id, std::string_view report) {
        kivo_test::exec_sql(*db_, "INSERT INTO goal_runs (run_id, report_json) VALUES ('" +
                                      std::string(run_id) + "', '" + std::string(report) + "')");
    };
    // The broken rows, each under its own run id: no report at all, text that is not JSON, JSON of
    // the wrong type, and a goal_id unfit for a file name. The reports for "events" and "ledger"
    // are sound, and it is their side tables that are damaged next.
    kivo_test::exec_sql(*db_, "INSERT INTO goal_runs (run_id) VALUES ('empty')");
    row("text", "goal");
    row("shape", R"({"goal_id":1})");
    row("events", status_of("events", "done").serialize());
    row("ledger", status_of("ledger", "done").serialize());
    row("dotted", status_of("../x", "done").serialize());
    // SQLite keeps a blob as a blob even in a text column, so X'00' reaches the reader with the
    // wrong type. The export has to refuse it instead of skipping the row, unlike an event whose
    // text is not valid JSON.
    kivo_test::exec_sql(*db_,
                        "INSERT INTO stream_events (run_id, session_key, event) "
                        "VALUES ('events', 'k', X'00');"
                        "INSERT INTO actions (run_id, at, decision, why) "
                        "VALUES ('ledger', '1', 'continue', X'00')");

    // A data directory whose database has no goal_runs table.
    kivo_test::TempDir bare;
    {
        // Creates core.db with the run store's tables but without the daemon's. The command is
        // expected to answer as it does for an unknown run, not with an SQL error.
        auto db = store::SqliteGateStore::open(bare / "core.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::RunStore::create(*db));
    }
    // Stays empty. The database is opened read-only, so a missing core.db is an error and is not
    // created.
    kivo_test::TempDir nowhere;

    const std::string refused = d_.home / "refused";
    auto words = [&](std::string_view run, std::vector<std::string> extra = {}) {
        return args(run, std::move(extra), refused);
    };
    auto only = [](std::vector<std::string> w) {
        w.insert(w.begin(), "regression-export");
        return w;
    };
    // Overwrites the value in place instead of appending the flag again, so the command line still
    // has each flag once. The flag must be one that args supplies, since the result of find is
    // used unchecked.
    auto with = [&](std::string_view flag, std::string value) {
        auto w = words("goal-7");
        *(std::ranges::find(w, flag) + 1) = std::move(value);
        return w;
    };
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // No row goal-7 exists in this test. The cases that use it and still report a bad mode,
    // manifest or batch id therefore show that those checks come before the run is looked up.
    const Case cases[] = {
        {only({}), std::string(kUsage)},
        {only({"--run", "r"}), std::string(kUsage)},
        {only({"x"}), "unknown arg \"x\"\n"},
        {only({"--run", "r", "--data-dir"}), "--data-dir needs a value\n"},
        {words("goal-7", {"--mode"}), "--mode needs a value\n"},
        // The mode is refused as it is read, before the missing flags are noticed.
        {only({"--mode", "Deep", "--run"}), "--mode Deep — только standard|deep\n"},
        {words("goal-7", {"--mode", "deep", "--mode", "fast"}),
         "--mode fast — только standard|deep\n"},
        {with("--scenario", d_.home / "missing.yaml"),
         d_.home / "missing.yaml" + " не читается: No such file or directory\n"},
        {with("--batch", "B_1"), "batch id B_1 — только непустой [a-z0-9-]\n"},
        // The later --batch wins; a value is taken whatever it looks like.
        {words("goal-7", {"--batch", "../b-1"}), "batch id ../b-1 — только непустой [a-z0-9-]\n"},
        {words("--batch"), "run --batch не найден в goal_runs\n"},
        {with("--data-dir", nowhere.path()),
         "open " + nowhere / "core.db" +
             " read-only: store: unable to open database file (code 14)\n"},
        {with("--data-dir", bare.path()), "run goal-7 не найден в goal_runs\n"},
        {words("nobody"), "run nobody не найден в goal_runs\n"},
        {words("empty"),
         "goal_report empty повреждён: EOF while parsing a value at line 1 column 0\n"},
        {words("text"), "goal_report text повреждён: expected value at line 1 column 1\n"},
        {words("shape"),
         "goal_report shape не парсится: invalid type: integer `1`, expected a string\n"},
        {words("events"), "stream_events events: store: column 2 (event) holds Blob, not Text\n"},
        {words("ledger"), "actions ledger: store: column 5 (why) holds Blob, not Text\n"},
        {words("dotted"), "run id \"../x\" не годится в имя файла\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& w : c.words) shown += "[" + w + "] ";
        auto out = d_.run(c.words);
        EXPECT_EQ(out.err, c.err) << shown;
        EXPECT_EQ(out.out, "") << shown;
        EXPECT_EQ(out.status.code, 1) << shown;
    }
    // The commands built by words and with all point their reports here, so the directory would
    // exist if one of them had started to write.
    EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
