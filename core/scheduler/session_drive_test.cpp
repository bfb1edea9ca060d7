/*
 * Drives agent sessions through run_session_to_end and checks the operations sent, the end
 * reported and the stored answer picked up. The Drive fixture runs the blocking call on a second
 * thread over a scripted orchestrator, while the test thread takes operations, publishes session
 * states and moves a manual clock. The order matters: a key's past goes in before the start, and
 * the new session's states follow once the Spawn has been taken. Other tests call the wait, the
 * result lookup, the spawn builder and the wave event posts directly. The last two repeat an
 * answer and a time-out against the real orchestrator with a scripted agent process.
 */
#include "core/scheduler/session_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/wave_events.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "core/util/json_write.h"
#include "core/verify/run_git.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::IsEmpty;

using DriveResult = std::expected<DrivenSession, SchedulerError>;

// The "P" before the first colon is also the run's key prefix, which MarkAuto carries as Some(P),
// and the run id the stored events are looked up under.
constexpr std::string_view kKey = "P:ABC-1:review-fix";

using kivo_test::result_event;

// A run context over the scripted orchestrator, a real store and a manual clock.
struct Drive {
    // `capacity` bounds the queue of operations not yet taken. A small one holds the drive at a
    // chosen send, which the closed-orchestrator test relies on.
    explicit Drive(std::size_t capacity = 64, bool with_store = true) : orch(capacity) {
        kivo_test::wire_scripted_run(context, orch, clock, stop.get_token());
        // Gives session_time_limit 600 s, which finish passes in five steps of 120 s.
        context.gate_wait = 600s;
        if (with_store) context.store = kivo_test::open_run_store(dir / "core.db");
    }

    // Returns the seq of the stored event, so that a test can compare it with the drive's mark.
    // Needs a Drive built with a store.
    int64_t store_event(std::string_view key, const std::string& event) {
        return context.store->insert_stream_event(context.run_id, key, event).value();
    }

    // run_session_to_end blocks until the session ends, so it gets its own thread. The future of
    // std::async waits for that thread in its destructor; declared after the Drive, it does so
    // while the Drive still exists.
    std::future<DriveResult> start() {
        return std::async(std::launch::async, [this] {
            return run_session_to_end(context, std::string(kKey), "Исправь замечания", "ABC-1",
                                      "site", dir.path());
        });
    }

    // Waits for the drive to end, moving the clock on while it waits for more than snapshots.
    DriveResult finish(std::future<DriveResult>& running) {
        // A drive that ends on a snapshot is normally ready in the first 20 ms and leaves the
        // clock untouched. Otherwise each round adds 120 s, so the 1800 s limit takes fifteen
        // rounds. The bound of 1000 rounds is about 20 s of real time.
        for (int i = 0; i < 1000; ++i) {
            if (running.wait_for(20ms) == std::future_status::ready) return running.get();
            orch.advance(clock, 120s);
        }
        ADD_FAILURE() << "the drive never ended";
        // The stop ends the wait with Stopped, so that get() below can return and the test fails
        // instead of hanging.
        stop.request_stop();
        return running.get();
    }

    // Members are destroyed in reverse order: the context with its open store goes first, then
    // what it refers to, and the directory of the database last.
    kivo_test::TempDir dir;
    util::ManualClock clock;
    kivo_test::ScriptedOrchestrator orch;
    std::stop_source stop;
    RunnerContext context;
};

// One row of the table: what the key's past and the orchestrator show, and how the drive must
// answer.
struct ScriptCase {
    std::string name;
    std::function<void(Drive&)> before;       // the key's past, before the drive starts
    std::function<void(Drive&)> after_spawn;  // what the orchestrator shows after the spawn
    // Without a store no result event can be found, so an Idle session cannot end the wait.
    bool with_store = true;
    // The end expected of the drive; none stands for the deadline.
    std::optional<SessionState> state;
    // The one operation expected after SetMode, MarkAuto and Spawn. Its last word is the
    // generation the wait saw, or None when no generation above the baseline appeared.
    std::string last_op;
};

// Done and an answered Idle lead to a Release; Failed and every row that runs into the deadline
// lead to a Kill.
TEST(RunSessionToEnd, ScriptedSessionsEndAsTheyShouldAndAreReleasedOrKilled) {
    const std::string k(kKey);
    auto nothing = [](Drive&) {};
    const std::vector<ScriptCase> cases = {
        {"done", nothing,
         [&](Drive& d) {
             // Generation 1 is above the baseline of a key with no past. Running does not end the
             // wait, Done does.
             d.orch.set_session(k, 1, SessionState::running);
             d.orch.set_session(k, 1, SessionState::done);
         },
         true, SessionState::done, "Release " + k + " Some(1)"},
        {"failed", nothing, [&](Drive& d) { d.orch.set_session(k, 1, SessionState::failed); }, true,
         SessionState::failed, "Kill " + k + " Some(1)"},
        {"idle with a stored answer", nothing,
         [&](Drive& d) {
             // Stored before Idle is shown, because Idle ends the wait only together with a result
             // newer than the mark.
             d.store_event(k, result_event("готово"));
             d.orch.set_session(k, 1, SessionState::idle);
         },
         true, SessionState::idle, "Release " + k + " Some(1)"},
        // An error result carries no text: the turn is over all the same, and the caller
        // reads it as no answer instead of waiting out the whole time limit.
        {"idle whose answer is not a text", nothing,
         [&](Drive& d) {
             d.store_event(k, result_event(42));
             d.orch.set_session(k, 1, SessionState::idle);
         },
         true, SessionState::idle, "Release " + k + " Some(1)"},
        {"idle in a run without a store", nothing,
         [&](Drive& d) { d.orch.set_session(k, 1, SessionState::idle); }, false, std::nullopt,
         "Kill " + k + " Some(1)"},
        {"running past the time-out", nothing,
         [&](Drive& d) { d.orch.set_session(k, 1, SessionState::running); }, true, std::nullopt,
         "Kill " + k + " Some(1)"},
        {"waiting at a gate past the time-out", nothing,
         [&](Drive& d) { d.orch.set_session(k, 1, SessionState::waiting_gate); }, true,
         std::nullopt, "Kill " + k + " Some(1)"},
        {"hibernated past the time-out", nothing,
         [&](Drive& d) { d.orch.set_session(k, 1, SessionState::hibernated); }, true, std::nullopt,
         "Kill " + k + " Some(1)"},
        {"the earlier spawn's Done only: never seen",
         [&](Drive& d) { d.orch.set_session(k, 3, SessionState::done); }, nothing, true,
         std::nullopt, "Kill " + k + " None"},
        {"the earlier spawn's answer is not this one's",
         [&](Drive& d) {
             // The past sets both bounds: generation 3 is the baseline and the old answer's seq is
             // the mark. The Idle of generation 4 is therefore seen, but no result lies above the
             // mark, and the drive ends at the deadline with a Kill of generation 4.
             d.orch.set_session(k, 3, SessionState::done);
             d.store_event(k, result_event("старый ответ"));
         },
         [&](Drive& d) { d.orch.set_session(k, 4, SessionState::idle); }, true, std::nullopt,
         "Kill " + k + " Some(4)"},
        {"the new spawn of a reused key",
         [&](Drive& d) { d.orch.set_session(k, 3, SessionState::failed); },
         [&](Drive& d) { d.orch.set_session(k, 4, SessionState::done); }, true, SessionState::done,
         "Release " + k + " Some(4)"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d(64, c.with_store);
        // Must run before the start, since the drive takes its mark of stored events before it
        // spawns.
        c.before(d);
        const util::MonoTime started = d.clock.mono_now();
        auto running = d.start();
        // Taking all three operations also orders the threads: whatever after_spawn stores or
        // shows comes after the mark and the Spawn.
        EXPECT_THAT(d.orch.next_ops(3),
                    ElementsAre("SetMode " + k + " All", "MarkAuto " + k + " Some(P)",
                                "Spawn " + k + " repo=site issue=ABC-1"));
        c.after_spawn(d);
        DriveResult result = d.finish(running);
        ASSERT_TRUE(result) << result.error().to_string();
        // Compared as text so that a failure prints the state's name.
        EXPECT_EQ(session_end_text(result->state), session_end_text(c.state));
        // The first three operations are already taken, so exactly one may be left: a second
        // Release or Kill would fail here.
        EXPECT_THAT(d.orch.queued_ops(), ElementsAre(c.last_op));
        // A lower bound, as the clock moves in steps of 120 s and may pass the limit.
        if (!c.state) EXPECT_GE(d.clock.mono_now() - started, 600s);
    }
}

TEST(RunSessionToEnd, SpawnsTheSessionAsSpecifiedAndWaitsHalfAnHourWithoutGateWait) {
    Drive d;
    // With no gate wait the limit falls back to kSessionLimitWithoutGateWait.
    d.context.gate_wait.reset();
    d.context.executor_model = "claude-opus-4";
    d.context.autonomy = gate::Autonomy::safe;
    // Without a key prefix MarkAuto carries None instead of Some(P).
    d.context.key_prefix.reset();
    EXPECT_EQ(session_time_limit(d.context), 1800s);

    auto running = d.start();
    EXPECT_THAT(d.orch.next_ops(2), ElementsAre("SetMode " + std::string(kKey) + " Safe",
                                                "MarkAuto " + std::string(kKey) + " None"));
    // Taken as the operation itself, not as its text, so that the whole spec can be compared.
    auto spawn = d.orch.next_op();
    ASSERT_TRUE(spawn && std::holds_alternative<orchestrator::SpawnOp>(*spawn));
    const auto& op = std::get<orchestrator::SpawnOp>(*spawn);
    store::SessionSpec expected;
    expected.key = kKey;
    expected.dir = d.dir.path();
    expected.prompt = "Исправь замечания\n\nKIVO_LOOP_SHIP_CONTROL=1";
    expected.permission_prompt_tool = "stdio";
    expected.model = "claude-opus-4";
    // Compares whole specs, so a field the drive sets beyond the five above fails the test too.
    EXPECT_EQ(op.spec, expected);
    EXPECT_EQ(op.repo, "site");
    EXPECT_EQ(op.issue, "ABC-1");

    // The clock stands still until finish moves it, so this reading equals the one the drive's
    // deadline is counted from.
    const util::MonoTime started = d.clock.mono_now();
    d.orch.set_session(std::string(kKey), 1, SessionState::running);
    DriveResult result = d.finish(running);
    ASSERT_TRUE(result);
    EXPECT_EQ(session_end_text(result->state), "None");
    EXPECT_GE(d.clock.mono_now() - started, 1800s);
    // A fresh Drive keeps its gate wait of 600 s, which then replaces the 1800 s default.
    EXPECT_EQ(session_time_limit(Drive().context), 600s);
}

// A later session of a work item starts on the commits of the sessions before it; the spawn
// carries that HEAD, below which no watchdog rollback of the session may go.
TEST(RunSessionToEnd, TheSpawnCarriesTheWorktreesHeadWhereGitCanTellIt) {
    kivo_test::IsolatedGit git;
    for (const bool repository : {true, false}) {
        Drive d;
        std::optional<std::string> head;
        // Stays none in the round without a repository, where the spawn must carry no start commit
        // either.
        if (repository) head = git.init_repo(d.dir.path());
        auto running = d.start();
        (void)d.orch.next_ops(2);
        auto spawn = d.orch.next_op();
        ASSERT_TRUE(spawn && std::holds_alternative<orchestrator::SpawnOp>(*spawn));
        EXPECT_EQ(std::get<orchestrator::SpawnOp>(*spawn).start_commit, head) << repository;
        d.orch.set_session(std::string(kKey), 1, SessionState::done);
        // A start commit git cannot tell is no error: the session is spawned and driven to its end
        // in both rounds.
        EXPECT_TRUE(d.finish(running));
    }
}

// The start commit is read from the repository's files where they say it plainly; git reads it
// only where they leave doubt, and its answer stays the start commit.
TEST(WorkItemSpawn, ReadsTheStartCommitWithoutGitWhereTheFilesTellIt) {
    struct Case {
        std::string name;
        std::function<void(kivo_test::IsolatedGit&, const std::string&)> setup;
        // The git calls expected while the spawn is built, one line of arguments each; empty when
        // the ref files were enough.
        std::string gits;
    };
    const Case cases[] = {
        {"a branch in its ref file",
         [](kivo_test::IsolatedGit& git, const std::string& dir) { git.init_repo(dir); }, ""},
        {"a branch id only git reads",
         [](kivo_test::IsolatedGit& git, const std::string& dir) {
             // The id in capitals still names the same commit to git, but is not the plain form
             // the file reader accepts, so git has to be asked.
             std::string id = git.init_repo(dir);
             // std::toupper is undefined for negative values, hence the cast to unsigned char
             // first.
             for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             kivo_test::write_file(dir + "/.git/refs/heads/main", id + "\n");
         },
         "rev-parse --verify HEAD\n"},
        {"no repository", [](kivo_test::IsolatedGit&, const std::string&) {},
         "rev-parse --verify HEAD\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::IsolatedGit git;
        Drive d;
        // A subdirectory, so that the log of git calls lies beside the worktree and not in it.
        const std::string dir = d.dir / "wt";
        std::filesystem::create_directories(dir);
        c.setup(git, dir);
        // Asked before the shim is in place, so that this call does not show up in the log.
        const auto want = run_git(dir, {"rev-parse", "--verify", "HEAD"});
        const std::string calls = d.dir / "calls";
        // Logs the arguments of each git call. The answer must still come from git, as the second
        // case expects the real commit.
        git.put_git_shim("echo \"$*\" >> '" + calls + "'");

        store::SessionSpec spec;
        spec.key = "P:ABC-1";
        spec.dir = dir;
        const orchestrator::SpawnOp spawn = work_item_spawn(d.context, spec, "site", "ABC-1");
        EXPECT_EQ(spawn.start_commit, want ? std::optional(*want) : std::nullopt);
        // The log file does not exist until git is called for the first time, which counts as no
        // calls.
        EXPECT_EQ(std::filesystem::exists(calls) ? kivo_test::read_text_file(calls) : "", c.gits);
    }
}

TEST(RunSessionToEnd, ReturnsTheMarkBelowWhichStoredEventsBelongToEarlierSpawns) {
    Drive d;
    // Events of another key stand on both sides of the old answer, so the mark has to come from
    // this key's events alone.
    d.store_event("P:ABC-2", result_event("чужой"));
    const int64_t old = d.store_event(std::string(kKey), result_event("старый"));
    d.store_event("P:ABC-2", result_event("чужой"));
    auto running = d.start();
    d.orch.next_ops(3);
    // Stored after the Spawn was taken, hence above the mark: this answer ends the Idle wait, the
    // old one could not.
    const int64_t fresh = d.store_event(std::string(kKey), result_event("новый"));
    d.orch.set_session(std::string(kKey), 1, SessionState::idle);
    DriveResult result = d.finish(running);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->after_seq, old);
    EXPECT_EQ(last_result_text(*d.context.store, "P", kKey, result->after_seq), "новый");
    // The bound is strict: with the mark at the newest answer's own seq, nothing is left to find.
    EXPECT_EQ(last_result_text(*d.context.store, "P", kKey, fresh), std::nullopt);
}

// Where the orchestrator goes away decides what was sent; nothing is sent after the failure.
TEST(RunSessionToEnd, AClosedOrchestratorEndsTheDriveAtTheFailingSend) {
    struct Case {
        std::string name;
        // How many operations fit before a send has to wait: with 1 the drive is held at MarkAuto,
        // with 2 at Spawn.
        std::size_t capacity;
        std::function<void(Drive&)> script;
    };
    const std::string k(kKey);
    const std::vector<Case> cases = {
        {"before SetMode", 64, [](Drive& d) { d.orch.close_ops(); }},
        {"at MarkAuto", 1,
         [](Drive& d) {
             // SetMode now fills the queue, so the next send cannot succeed before the close.
             ASSERT_TRUE(d.orch.wait_queued(1));
             d.orch.close_ops();
         }},
        {"at Spawn", 2,
         [](Drive& d) {
             // The same one step later: SetMode and MarkAuto fill the queue, and Spawn is the send
             // that fails.
             ASSERT_TRUE(d.orch.wait_queued(2));
             d.orch.close_ops();
         }},
        {"at the release", 64,
         [&](Drive& d) {
             // Taking the three operations lets the drive reach its wait. The channel is closed
             // before Done is shown; the other way round the Release could still get through.
             EXPECT_EQ(d.orch.next_ops(3).size(), 3u);
             d.orch.close_ops();
             d.orch.set_session(k, 1, SessionState::done);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drive d(c.capacity);
        // This case needs the channel closed before the first send, while the others wait for
        // operations that a running drive has queued.
        if (c.name == "before SetMode") c.script(d);
        auto running = d.start();
        if (c.name != "before SetMode") c.script(d);
        DriveResult result = d.finish(running);
        ASSERT_FALSE(result);
        // The same error in all cases, whether the failing send comes before or after the wait.
        EXPECT_EQ(result.error().to_string(), "scheduler: orchestrator ops channel closed");
    }
}

TEST(RunSessionToEnd, AClosedSnapshotWatchOrAStopLeavesTheSessionAlone) {
    {
        Drive d;
        auto running = d.start();
        d.orch.next_ops(3);
        d.orch.set_session(std::string(kKey), 1, SessionState::running);
        // The session is still running, so the closed watch is what ends the wait.
        d.orch.close_snapshots();
        DriveResult result = d.finish(running);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "scheduler: snapshot channel closed");
        // Neither a Kill nor a Release follows an error of the wait.
        EXPECT_THAT(d.orch.queued_ops(), IsEmpty());
    }
    {
        Drive d;
        auto running = d.start();
        d.orch.next_ops(3);
        d.stop.request_stop();
        // get() and not finish: the stop alone must wake the wait, with the clock left where it
        // is.
        DriveResult result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, SchedulerError::Kind::Stopped);
        EXPECT_THAT(d.orch.queued_ops(), IsEmpty());
    }
}

TEST(WaitSessionEnd, EveryRoundRunsTheSlotWatch) {
    Drive d;
    // Queued is above the baseline 0 and so counts as seen, but it is no end, so the wait runs its
    // full time.
    d.orch.set_session("P:ABC-1", 1, SessionState::queued);
    auto waiting = std::async(std::launch::async,
                              [&] { return wait_session_end(900s, d.context, "P:ABC-1", 0, 0); });
    // Steps of 100 s pass the 900 s limit in nine rounds and give the slot watch time to notice
    // the queued session.
    for (int i = 0; i < 1000 && waiting.wait_for(20ms) != std::future_status::ready; ++i) {
        d.orch.advance(d.clock, 100s);
    }
    auto end = waiting.get();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (SessionEnd{.seen = true, .state = std::nullopt, .gen = 1}));
    // One escalation and no more, though many rounds ran. Read after get(), when the waiting
    // thread has finished with the context.
    EXPECT_THAT(d.context.pending_escalations, ElementsAre(testing::HasSubstr("P:ABC-1")));
}

TEST(LastResultText, TheNewestResultOfTheKeyAfterTheMarkCounts) {
    kivo_test::TempDir dir;
    store::RunStore runs = kivo_test::open_run_store(dir / "core.db");
    // Returns the seq, which the checks below use as a mark.
    auto put = [&](std::string_view run, std::string_view key, const std::string& event) {
        return runs.insert_stream_event(run, key, event).value();
    };
    // Has a "raw"."result" string but the wrong kind, so a lookup by that field alone would
    // wrongly return it.
    const std::string assistant = R"({"kind":"assistant","raw":{"result":"нет"}})";

    // No event at all, events without a result, another key's and another run's results.
    EXPECT_EQ(last_result_text(runs, "R", "K", 0), std::nullopt);
    put("R", "K", assistant);
    put("R", "K2", result_event("чужой ключ"));
    put("R2", "K", result_event("чужой прогон"));
    EXPECT_EQ(last_result_text(runs, "R", "K", 0), std::nullopt);

    // The newest result wins, however many events came after it (more than one page).
    put("R", "K", result_event("первый"));
    const int64_t second = put("R", "K", result_event("второй"));
    for (int i = 0; i < 150; ++i) put("R", "K", assistant);
    EXPECT_EQ(last_result_text(runs, "R", "K", 0), "второй");
    // A mark one below the result's seq still lets it through; the next check, with the mark on
    // it, does not.
    EXPECT_EQ(last_result_text(runs, "R", "K", second - 1), "второй");
    EXPECT_EQ(last_result_text(runs, "R", "K", second), std::nullopt);

    // A newest result whose text is not a string answers none: an older one does not stand in.
    for (const std::string& bad :
         std::vector<std::string>{result_event(nullptr), result_event(7),
                                  R"({"kind":"result","raw":"x"})", R"({"kind":"result"})"}) {
        // Each bad result becomes the newest one in turn, while readable results stay stored below
        // it.
        put("R", "K", bad);
        EXPECT_EQ(last_result_text(runs, "R", "K", 0), std::nullopt) << bad;
    }
    // Unreadable rows are skipped.
    put("R", "K", result_event("третий"));
    // The newest row is not JSON; the lookup passes over it to the result before it.
    put("R", "K", "not json");
    EXPECT_EQ(last_result_text(runs, "R", "K", 0), "третий");
}

TEST(WaveEvents, AreStoredWithSortedKeysAndALostOrchestratorIsIgnored) {
    Drive d;
    post_wave_event(d.context, "P:ABC-1", "spawn", "Волна 1");
    post_wave_note(d.context, "P:ABC-1", "Паркован ABC-1 — упал блокер ABC-0");
    EXPECT_THAT(
        d.orch.queued_ops(),
        ElementsAre(
            R"(RecordEvent P:ABC-1 {"at":1700000000000,"kind":"wave","stage":"spawn","text":"Волна 1"})",
            R"(RecordEvent P:ABC-1 {"at":1700000000000,"kind":"wave","text":"Паркован ABC-1 — упал блокер ABC-0"})"));
    // A text quoting outside output at length keeps its head.
    post_wave_note(d.context, "P:ABC-1", std::string(kWaveTextKeepBytes + 1, 'x'));
    // One byte over the limit: the text is cut to kWaveTextKeepBytes and an ellipsis is added
    // after them.
    EXPECT_EQ(d.orch.queued_ops().back(),
              R"(RecordEvent P:ABC-1 {"at":1700000000000,"kind":"wave","text":")" +
                  std::string(kWaveTextKeepBytes, 'x') + R"(…"})");
    // Both posts below must simply return: a lost orchestrator costs the event, not the caller.
    d.orch.close_ops();
    post_wave_event(d.context, "P:ABC-1", "spawn", "Волна 2");
    post_wave_note(d.context, "P:ABC-1", "x");
}

// The real orchestrator with a scripted agent process and the real store.
struct LiveDrive {
    LiveDrive() {
        context.ops = rig.ops_tx;
        context.snapshots = rig.snapshots;
        context.store = *rig.runs;
        // The run id and the key prefix are the same here, and the key driven below begins with
        // them.
        context.run_id = "goal-1";
        context.key_prefix = "goal-1";
        context.clock = &rig.clock;
        // Short enough that three steps of 20 s pass it in the time-out test.
        context.gate_wait = 60s;
    }
    // Stops the orchestrator and waits for its task before the members go, since the task works
    // with what the rig holds.
    ~LiveDrive() {
        (void)rig.ops_tx.send(orchestrator::ShutdownOp{}, {});
        (void)task.join({}, util::deadline_in(kivo_test::kReadyLimit));
    }

    // Drives the session to its end; `poke` runs while it waits (a real orchestrator publishes
    // only when something happens).
    DriveResult drive(const std::function<void()>& poke) {
        // Moves the rig's init away, so a LiveDrive can drive one session.
        task = orchestrator::start_orchestrator(std::move(*rig.init));
        auto running = std::async(std::launch::async, [this] {
            return run_session_to_end(context, "goal-1:ABC-1:repair-create", "Создай repair",
                                      "ABC-1", "site", rig.tmp.path());
        });
        // At most 600 rounds of 50 ms, about 30 s, with a poke in each. After that get() waits
        // without poking.
        for (int i = 0; i < 600 && running.wait_for(50ms) != std::future_status::ready; ++i) {
            poke();
        }
        return running.get();
    }

    // The session's state once its process has ended.
    std::optional<SessionState> ended_state() {
        auto s = rig.snapshots.wait_for(
            [](const orchestrator::SnapshotPtr& p) {
                // The rig runs a single session, so the first entry is the driven one. The list
                // may still be empty in early snapshots.
                return !p->sessions.empty() && (p->sessions[0].state == SessionState::done ||
                                                p->sessions[0].state == SessionState::failed);
            },
            {}, util::deadline_in(kivo_test::kReadyLimit));
        // None when no end was published within the limit, which fails the comparison in the
        // caller.
        if (!s) return std::nullopt;
        return (*s)->sessions[0].state;
    }

    // Reports zero tokens, so it adds nothing to the count; it is sent to make the orchestrator
    // publish a snapshot and wake the wait.
    void publish_again() {
        (void)rig.ops_tx.send(orchestrator::RecordSummaryTokensOp{.tokens = 0}, {});
    }

    kivo_test::OrchestratorRig rig;
    RunnerContext context;
    util::Task<void> task;
};

TEST(RunSessionToEndLive, AnAgentThatAnswersEndsIdleAndIsReleased) {
    LiveDrive live;
    // The agent answers and then hangs. Its process stays alive, so the session sits Idle with a
    // stored result instead of ending by itself.
    live.rig.agent_steps = "init s-1\nread\nresult repair ABC-9 создан\nhang";
    DriveResult result = live.drive([&] { live.publish_again(); });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(session_end_text(result->state), "Some(Idle)");
    EXPECT_EQ(last_result_text(*live.context.store, "goal-1", "goal-1:ABC-1:repair-create",
                               result->after_seq),
              "repair ABC-9 создан");
    // Released: the process is ended and the session counts as done.
    EXPECT_EQ(live.ended_state(), SessionState::done);
    // Read after the process has ended, when its record is complete.
    const auto record = kivo_test::read_fake_agent_record(live.rig.agent_record);
    ASSERT_FALSE(record.stdin_lines.empty());
    // The raw string looks for a backslash and an "n" twice: the prompt reaches the agent inside a
    // JSON line, where the blank line is escaped.
    EXPECT_THAT(record.stdin_lines[0],
                testing::HasSubstr(R"(Создай repair\n\nKIVO_LOOP_SHIP_CONTROL=1)"));
}

TEST(RunSessionToEndLive, AnAgentThatHangsPastTheTimeOutIsKilled) {
    LiveDrive live;
    // No result step, so no answer is stored and the deadline is the way out.
    live.rig.agent_steps = "init s-1\nread\nhang";
    DriveResult result = live.drive([&] {
        // The clock moves first, so that the wait woken by the new snapshot sees the later time.
        // After three pokes the 60 s are over.
        live.rig.clock.advance(20s);
        live.publish_again();
    });
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(session_end_text(result->state), "None");
    // A killed session is published as Failed, unlike the released one above, which counts as
    // Done.
    EXPECT_EQ(live.ended_state(), SessionState::failed);
}

}  // namespace
}  // namespace kivo_core::scheduler
