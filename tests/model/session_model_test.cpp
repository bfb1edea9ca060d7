// The model-based test of sessions: generated operation sequences run against the real daemon
// with the conversational fake agent, each judged by the checker's invariants.
//
// - Ci/SessionModelSeed/*, Ci/SessionModelSteadySeed/*: a fixed set of seeds of the whole
//   model and of its steady profile, run by `make test`.
// - SessionModel.ACalmSequenceHoldsItsInvariants: the harness end to end, run by `make test`.
// - SessionModel.Explore: as many sequences as MODEL_SEQUENCES, or for MODEL_MINUTES, from
//   MODEL_SEED (default: the time), MODEL_JOBS at once (`make model`); each distinct fault is
//   shrunk and printed.
// - SessionModel.Replay: the sequence in the file MODEL_SEQUENCE_FILE, MODEL_RUNS times.
// - SessionModel.Soak: one daemon for MODEL_SOAK_MINUTES with three sessions kept live (the
//   soak profile, from MODEL_SEED), each session's journal held to 1 MiB; prints what became
//   of every turn. On a RelWithDebInfo test build (build/model, as `make model` makes it):
//     MODEL_SOAK_MINUTES=15 build/model/tests/model/test_model_sessions \
//         --gtest_filter=SessionModel.Soak
//   MODEL_DUMP=FILE writes the whole account of the run there.
// - SessionModelRegression/*: the shrunk sequences of faults found, each named for its fault.
// Every one of them honours MODEL_RESUME_START_MS (resumed agents that take that long to start);
// a seed found with it is replayed with it.
// - SessionModelChecker.*: the checker judging made-up observations.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/checker.h"
#include "tests/model/generator.h"
#include "tests/model/runner.h"
#include "tests/model/sequence.h"
#include "tests/model/shrinker.h"

namespace {

using namespace kivo_model;

RunnerConfig config() {
    RunnerConfig c;
    c.daemon_bin = KIVO_DAEMON_BIN;
    c.agent_bin = std::string(KIVO_FIXTURES_DIR) + "/converse_agent";
    // Resumed agents slow to start widen the window in which a resumed session is starting.
    if (const char* pause = std::getenv("MODEL_RESUME_START_MS")) {
        c.extra_env.emplace_back("CONVERSE_RESUME_START_MS", pause);
    }
    return c;
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end && *end == '\0' ? n : fallback;
}

std::vector<Violation> trial(const Sequence& seq) { return check(run_sequence(seq, config())); }

// The whole story of a failing run: the seed, the sequence, what the API answered and the
// violations; then the shrunk sequence when shrinking is asked for.
std::string report(uint64_t seed, const Sequence& seq, const Observation& obs,
                   const std::vector<Violation>& found) {
    std::ostringstream out;
    out << "seed " << seed << " — " << found.size() << " violation(s):\n" << describe(found)
        << "sequence:\n";
    for (size_t i = 0; i < seq.size(); ++i) {
        out << "  " << (i + 1) << ". " << to_text(seq[i]);
        if (i < obs.ops.size()) out << "  → " << obs.ops[i].status << " " << obs.ops[i].body;
        out << "\n";
    }
    return out.str();
}

std::string shrunk_report(const Sequence& seq, const std::vector<Violation>& found) {
    std::ostringstream out;
    const long minutes = env_number("MODEL_SHRINK_MINUTES", 0);
    if (minutes <= 0) return "(MODEL_SHRINK_MINUTES=N shrinks it)\n";
    std::map<std::string, bool> done;
    for (const Violation& v : found) {
        if (done[v.invariant]) continue;
        done[v.invariant] = true;
        const Sequence small = shrink(
            seq, v.invariant, trial,
            {.runs = static_cast<int>(env_number("MODEL_SHRINK_RUNS", 2)),
             .must_fail = static_cast<int>(env_number("MODEL_SHRINK_MUST_FAIL", 1)),
             .max_trials = static_cast<int>(minutes * 3)});
        out << "shrunk for " << v.invariant << ":\n" << to_text(small);
    }
    return out.str();
}

class SessionModelSeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SessionModelSeed, HoldsItsInvariants) {
    const uint64_t seed = GetParam();
    const Sequence seq = generate(seed);
    const Observation obs = run_sequence(seq, config());
    const auto found = check(obs);
    EXPECT_TRUE(found.empty()) << report(seed, seq, obs, found) << shrunk_report(seq, found)
                               << "what the run left:\n" << dump(obs);
}

INSTANTIATE_TEST_SUITE_P(Ci, SessionModelSeed, ::testing::Range<uint64_t>(1, 9));

// The steady profile: no agent ends and no session is ended; respawns for a setting, the
// wall-clock restart and an issue session's re-kick are what it exercises.
class SessionModelSteadySeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SessionModelSteadySeed, HoldsItsInvariants) {
    const uint64_t seed = GetParam();
    GeneratorLimits limits;
    limits.steady = true;
    const Sequence seq = generate(seed, limits);
    const Observation obs = run_sequence(seq, config());
    const auto found = check(obs);
    EXPECT_TRUE(found.empty()) << report(seed, seq, obs, found) << shrunk_report(seq, found)
                               << "what the run left:\n" << dump(obs);
}

INSTANTIATE_TEST_SUITE_P(Ci, SessionModelSteadySeed, ::testing::Range<uint64_t>(1, 7));

// The shrunk sequences of the faults the model found, each named for the fault it showed. Each
// runs its sequence a few times, since a fault may hang on timing.
struct Found {
    const char* name;
    const char* invariant;  // what the checker reported for it when it was found
    const char* sequence;
};

constexpr Found kFound[] = {
    // A turn sent to a session that ended is stored as a user row, marked never delivered, and
    // marked again at the daemon's stop: two marks for one turn.
    {"TurnSentToAnEndedSessionIsMarkedTwice", "turn-marked-twice",
     "spawn m1 T1 crash\nsettle\ninput m1 T2 answer\n"},
    // The same turn, marked never delivered, is then handed to the key's next spawn and answered.
    {"TurnMarkedUndeliveredIsAnsweredByTheNextSpawn", "turn-answered-and-marked-undelivered",
     "spawn m1 T1 crash\nsettle\ninput m1 T2 answer\nspawn m1 T3 answer\nsettle\n"},
    // The stall watchdog restarts the agent without --resume: a new conversation, the cut turn
    // neither given again nor marked, and the new process left with no turn.
    {"StallRestartStartsANewConversationAndDropsTheCutTurn", "conversation-not-continued",
     "spawn m1 T1 answer\ninput m1 T2 silent\nsettle\n"},
    // A setting changed while the first turn runs is deferred, and the watchdog's restart drops
    // it (and the conversation).
    {"DeferredSettingIsDroppedByAWatchdogRestart", "setting-not-in-effect",
     "spawn m1 T1 silent\nset_mode m1 plan\ninput m1 T2 answer\nsettle\n"},
    // A setting changed while the session waits for its first start is lost when the daemon
    // restarts before the start: the relaunched work runs without it.
    {"SettingOfASessionNotYetStartedIsLostAcrossARestart", "setting-not-in-effect",
     "spawn m1 T1 answer\nset_effort m1 max\nsigterm\nsettle\ninput m1 T2 answer\nsettle\n"},
    // A spawn of a new task over a busy session: the old task's queued turn is dropped without
    // a mark, or handed to the new task's agent.
    {"SpawnOverABusySessionLosesOrHandsOnItsQueuedTurn", "turn-given-to-another-task",
     "spawn m1 T1 slow\ninput m1 T2 answer\nspawn m1 T3 answer\nsettle\n"},
    // A turn queued behind a turn after which the agent exits is handed to the ending process:
    // stored as delivered, never read, never marked.
    {"TurnHandedToAnEndingProcessIsNeitherReadNorMarked", "turn-lost",
     "spawn m1 T1 exit\ninput m1 T2 answer\nsettle\n"},
    // A model change of an idle issue session resumes its conversation and gives it its first
    // task again: the task is done twice.
    {"SettingRespawnOfAnIssueSessionGivesItsTaskAgain", "turn-answered-twice",
     "spawn m3 T1 answer\nsettle\nset_model m3 haiku\nsettle\n"},
    // A model change of a session waiting on its permission request kills it with the request
    // (denied as "session deleted") and resumes the conversation with no word of the cut turn.
    {"SettingRespawnAtAPermissionRequestDropsTheTurn", "turn-cut-not-continued",
     "spawn m1 T1 ask\nsettle\nset_model m1 haiku\nsettle\n"},
    // The end of the process a setting change replaced is in no row of the transcript.
    {"SettingRespawnLeavesNoEndInTheTranscript", "process-end-not-in-transcript",
     "spawn m1 T1 answer\nsettle\nset_model m1 haiku\nsettle\ninput m1 T2 slow\nsettle\n"
     "input m1 T3 slow\nsettle\ninput m1 T4 slow\nsettle\n"},
    // An issue session started by hand, put to sleep on its question and woken by the answer,
    // is killed once it has answered its one turn (as a goal's session is released): the next
    // turn is marked never delivered, twice.
    {"WokenIssueSessionIsKilledAfterOneTurn", "turn-marked-twice",
     "spawn m3 T1 block\nsettle\ndwell\nallow m3\nsettle\ninput m3 T2 answer\nsettle\n"},
    // A restart cuts a later turn of a conversation the agent then cannot resume: the fresh
    // start is given the first task again (already done), and the cut turn goes to nobody.
    {"RefusedResumeAfterACutLaterTurnDropsTheTurn", "turn-cut-not-continued",
     "spawn m1 T1 forget\nsettle\ninput m1 T2 slow\nsigterm\nsettle\n"},
    // dequeue_input answers 202 {"accepted":true} for an id that was never queued.
    {"DequeueAcceptsAnIdNeverQueued", "dequeue-accepted-what-was-never-queued",
     "spawn m1 T1 answer\ndequeue m1 T2\n"},
    // dequeue_input answers 202 {"accepted":true} for a turn its agent already read.
    {"DequeueAcceptsATurnAlreadyHandedOver", "dequeue-accepted-but-delivered",
     "spawn m1 T1 slow\ninput m1 T2 answer\nsettle\ndequeue m1 T2\n"},
    // A permission mode set while the operator's stop waits for an agent that ignores the end
    // of its input: 202, and no process ever takes it.
    {"SettingOfASessionBeingStoppedIsAcceptedAndGoesNowhere", "setting-not-in-effect",
     "spawn m1 T1 bigctx\ninput m1 T2 ignoreeof\ndwell\ninput m1 T3 forget\ninput m1 T4 ignoreeof\n"
     "interrupt m1\ninput m1 T5 slow\nallow m1\ndwell\nstop m1\nset_mode m1 acceptEdits\n"
     "set_mode m1 default\n"},
    // The operator's kill was answered before the session's work was closed: a kill -9 of the
    // daemon before the killed process's exit left it open, and the next start relaunched the
    // killed session with its task.
    {"AKilledSessionIsRelaunchedByTheNextStart", "turn-cut-not-continued",
     "spawn m1 T1 answer\ninput m1 T2 bigctx\ninput m1 T3 ask\nkill m1\ninput m1 T4 forget\n"
     "dequeue m1 T4\ninput m1 T5 answer\nkill9\ninput m1 T6 answer\ninterrupt m1\ninput m1 T7 slow\n"},
    // The process of a deleted session ended with no exit row in its transcript (the record
    // that would have told it was gone).
    {"ADeletedSessionsProcessEndIsNotInTheTranscript", "process-end-not-in-transcript",
     "spawn m1 T1 answer\nsettle\ndelete m1\ndwell\nsettle\n"},
    // An interrupt of a session whose agent had not started yet ended it without telling the
    // turns sent to it, and the key's next task was handed them.
    {"TurnsOfASessionInterruptedBeforeItsStartGoToTheNextTask", "turn-given-to-another-task",
     "spawn m1 T1 exit\ndeny m1\nspawn m1 T2 ask\ninput m1 T3 silent\ninput m1 T4 answer\n"
     "interrupt m1\ninput m1 T5 bigctx\nspawn m1 T6 answer\n"},
    // The checker's own faults, kept so it does not flag correct work again. A turn cut by a
    // restart whose resume the agent refused is quoted beside the task in the fresh start's
    // notice, which the agent answers once: that answer is the turn's.
    {"ACutTurnQuotedBesideTheTaskInAFreshStartIsAnsweredWithIt", "turn-cut-not-continued",
     "spawn m1 T1 forget\nset_model m1 sonnet\ninput m1 T2 answer\nsettle\n"
     "set_mode m1 acceptEdits\ninput m1 T3 ask\n"},
    // A resume started right before a kill -9 of the daemon is refused after it: no daemon lived
    // to read the refusal, and the next start tries the resume again.
    {"ARefusalNoDaemonLivedToReadIsNotOwedARow", "refused-resume-not-said",
     "spawn m1 T1 forget\nspawn m2 T2 answer\ndelete m2\ninput m2 T3 ask\nsettle\nkill9\nkill9\n"
     "spawn m1 T4 ask\nkill9\nspawn m3 T5 answer\n"},
    // An interrupt of a session whose agent has not started ends it, and its task with it; a kill
    // -9 of the daemon before that end is stored left the work open, and the next start went on
    // with the task it also marked: answered and marked. Held and marked, the task is not
    // relaunched. (A deleted session's task, answered after the daemon read its last line, is
    // marked as cut by the start: all it can know.)
    {"ATaskInterruptedBeforeItsStartIsToldOnceAcrossAKillOfTheDaemon",
     "turn-answered-and-marked-undelivered",
     "spawn m1 T1 answer\ndelete m1\nspawn m2 T2 answer\ninterrupt m2\nkill9\nsettle\n"},
    // A stop lets the turn in flight finish: here the task, cut by a setting's restart at its
    // question and finished by the process that went on with its conversation after the stop.
    {"AStopLetsACutTaskFinishInTheProcessThatGoesOnWithIt", "turn-ended-by-operator-untold",
     "spawn m1 T1 ask\nsettle\nset_model m1 opus\nstop m1\n"},
    // A new task answered 202 before the orchestrator had told the old task's turn in flight: a
    // kill -9 of the daemon right after the answer left that turn neither marked nor held.
    {"ATurnCutByANewTaskRightBeforeAKillOfTheDaemonIsTold", "turn-ended-by-operator-untold",
     "spawn m1 T1 slow\nspawn m1 T2 answer\ninput m1 T3 ask\nsettle\ninput m1 T4 ignoreeof\n"
     "spawn m1 T5 crash\nkill9\ninput m1 T6 block\n"},
    // A restart's resume read where the conversation stood from the session's rows, past the
    // start of the task's conversation into the turn an earlier task's was in: the sleeper's
    // wake took that turn for its own, and the task it asked in was told nowhere when stopped.
    {"ARestartReadsTheCutInTheResumedConversationOnly", "turn-ended-by-operator-untold",
     "spawn m1 T1 silent\nsettle\ninput m1 T2 silent\ndwell\nspawn m1 T3 block\nsettle\nsigterm\n"
     "input m1 T4 answer\nstop m1\ninterrupt m1\nkill m1\n"},
    // The answer an agent wrote as the daemon began its stop was read and dropped: the next
    // start took the turn for one still in flight, and a kill then marked the answered turn.
    {"AnAnswerReadDuringTheDaemonsStopIsStored", "turn-answered-and-marked-undelivered",
     "spawn m1 T1 block\nsettle\ninterrupt m1\nsigterm\nallow m1\nkill m1\nsigterm\n"},
    // An interrupt of a process started to go on with a cut turn, before its agent's start, gave
    // that turn up untold: the next input went to the same agent beside it, the first answer
    // closed the later turn, and the turn cut was marked by nobody.
    {"AnInterruptBeforeAResumedAgentsStartKeepsItsTurnInFlight", "turn-lost",
     "spawn m1 T1 answer\nsettle\nset_mode m1 plan\ninput m1 T2 bigctx\nkill9\ninterrupt m1\n"
     "input m1 T3 block\ninput m1 T4 answer\ninterrupt m1\nkill9\ninput m1 T5 forget\nsettle\n"},
    // A setting changed right after a denial restarted the agent at once, though it still owed
    // the turn it was denied in: its answer, written as it was replaced, was dropped, the turn
    // was given again to the next process, and a deletion then marked it.
    {"ASettingChangeAfterADenialWaitsForTheTurnItsAgentStillOwes", "turn-answered-and-marked-undelivered",
     "spawn m1 T1 ask\nsettle\ndeny m1\nset_mode m1 acceptEdits\ndelete m1\nspawn m1 T2 forget\nsettle\n"
     "input m1 T3 answer\n"},
    // An effort change waiting for a turn's end was dropped when the watchdog's restart found
    // the conversation gone: the fresh start that took the refused resume's place ran without it.
    {"ASettingThatWaitsIsInEffectInTheFreshStartOfARefusedResume", "setting-not-in-effect",
     "spawn m1 T1 forget\ninput m1 T2 slow\nsettle\nsettle\nset_effort m1 low\ndwell\n"
     "input m1 T3 silent\n"},
};

void PrintTo(const Found& found, std::ostream* os) { *os << found.name; }

class SessionModelRegression : public ::testing::TestWithParam<Found> {};

TEST_P(SessionModelRegression, HoldsItsInvariants) {
    const Found& found = GetParam();
    const auto seq = parse_sequence(found.sequence);
    ASSERT_TRUE(seq);
    for (int run = 0; run < 3; ++run) {
        const Observation obs = run_sequence(*seq, config());
        const auto violations = check(obs);
        ASSERT_TRUE(violations.empty()) << "run " << run + 1 << " (showed " << found.invariant << "):\n"
                                        << report(0, *seq, obs, violations) << dump(obs);
    }
}

INSTANTIATE_TEST_SUITE_P(Found, SessionModelRegression, ::testing::ValuesIn(kFound),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog's restart cap, reached by an earlier task of the key, ends a new task's silent
// process for good: the task was neither continued nor told anywhere but in the session's note.
TEST(SessionModelRegression, ATaskEndedAtTheRestartCapIsTold) {
    const auto seq = parse_sequence(
        "spawn m1 T1 silent\ninput m1 T2 silent\ndequeue m1 T2\ndequeue m1 T2\nsettle\n"
        "allow m1\nspawn m1 T3 forget\ninput m1 T4 answer\ninput m1 T5 slow\n"
        "spawn m1 T6 silent\n");
    ASSERT_TRUE(seq);
    const Observation obs = run_sequence(*seq, config());
    const auto violations = check(obs);
    EXPECT_TRUE(violations.empty()) << report(0, *seq, obs, violations) << dump(obs);
}


// The whole harness through the binary on a calm sequence: two sessions,
// slow turns, permission requests allowed and denied.
TEST(SessionModel, ACalmSequenceHoldsItsInvariants) {
    const auto seq = parse_sequence(
        "spawn m1 T1 answer\nspawn m2 T2 ask\ninput m1 T3 slow\ninput m1 T4 ask\nsettle\n"
        "allow m1\ndeny m2\ninput m2 T5 answer\nsettle\n");
    ASSERT_TRUE(seq);
    const Observation obs = run_sequence(*seq, config());
    const auto found = check(obs);
    EXPECT_TRUE(found.empty()) << report(0, *seq, obs, found) << dump(obs);
    // It did what it says: every turn answered, each permission request decided as asked.
    std::map<std::string, std::string> answers;
    for (const AgentProcess& p : obs.processes) {
        for (const AgentResult& r : p.results) answers[r.marker] = r.text;
    }
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"T1", "done T1"},
                                                           {"T2", "done T2 deny"},
                                                           {"T3", "done T3"},
                                                           {"T4", "done T4 allow"},
                                                           {"T5", "done T5"}}))
        << dump(obs);
}

TEST(SessionModel, Explore) {
    const long sequences = env_number("MODEL_SEQUENCES", 0);
    const long minutes = env_number("MODEL_MINUTES", 0);
    if (sequences <= 0 && minutes <= 0) GTEST_SKIP() << "MODEL_SEQUENCES or MODEL_MINUTES runs it";
    const uint64_t base = static_cast<uint64_t>(
        env_number("MODEL_SEED", std::chrono::system_clock::now().time_since_epoch().count() % 1000000007));
    const long jobs = std::max(1L, env_number("MODEL_JOBS", 3));
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(minutes > 0 ? minutes : 100000);
    std::cout << "exploring from seed " << base << " with " << jobs << " jobs" << std::endl;

    std::mutex mu;
    std::atomic<long> next{0};
    long ran = 0;
    std::map<std::string, std::pair<uint64_t, Sequence>> first_of;  // invariant → first failure
    std::map<std::string, long> count_of;
    auto worker = [&] {
        for (;;) {
            const long i = next++;
            if ((sequences > 0 && i >= sequences) || std::chrono::steady_clock::now() >= until) return;
            const uint64_t seed = base + static_cast<uint64_t>(i);
            GeneratorLimits limits;
            limits.steady = env_number("MODEL_STEADY", 0) != 0;
            const Sequence seq = generate(seed, limits);
            const Observation obs = run_sequence(seq, config());
            const auto found = check(obs);
            std::lock_guard lock(mu);
            ++ran;
            if (found.empty()) continue;
            std::cout << report(seed, seq, obs, found);
            if (std::getenv("MODEL_DUMP")) std::cout << dump(obs);
            std::cout << std::flush;
            for (const Violation& v : found) {
                ++count_of[v.invariant];
                first_of.try_emplace(v.invariant, seed, seq);
            }
        }
    };
    std::vector<std::thread> threads;
    for (long j = 0; j < jobs; ++j) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    std::cout << "ran " << ran << " sequences; distinct faults: " << first_of.size() << std::endl;
    const long shrink_minutes = env_number("MODEL_SHRINK_MINUTES", 0);
    for (const auto& [invariant, first] : first_of) {
        std::cout << "== " << invariant << ": " << count_of[invariant] << " sequence(s), first seed "
                  << first.first << std::endl;
        if (shrink_minutes <= 0) continue;
        const Sequence small = shrink(first.second, invariant, trial,
                                      {.runs = static_cast<int>(env_number("MODEL_SHRINK_RUNS", 2)),
                                       .must_fail = static_cast<int>(env_number("MODEL_SHRINK_MUST_FAIL", 1)),
                                       .max_trials = static_cast<int>(shrink_minutes * 3)});
        std::cout << "shrunk:\n" << to_text(small) << std::flush;
    }
    EXPECT_TRUE(first_of.empty()) << first_of.size() << " distinct fault(s); see above";
}

// The number of stored rows of `kind`.
size_t rows_of_kind(const Observation& obs, std::string_view kind) {
    return static_cast<size_t>(std::ranges::count_if(obs.rows, [&](const StoredRow& r) {
        return r.event.is_object() && r.event.value("kind", "") == kind;
    }));
}

// A long operator session whose agent floods its journal past its budget, with turns queued
// behind the floods: some read and answered, some never read (a stop, a kill), each with one
// fate, whatever the budget dropped of the session's own output.
TEST(SessionModel, ASessionPastItsJournalBudgetGivesEachTurnOneLife) {
    const auto seq = parse_sequence(
        "spawn m1 T1 flood\ninput m1 T2 answer\ninput m1 T3 flood\ninput m1 T4 slow\n"
        "input m1 T5 ask\nsettle\ninput m1 T6 flood\ninput m1 T7 answer\nallow m1\n"
        "input m1 T8 flood\ninput m1 T9 answer\nstop m1\ninput m1 T10 answer\nsettle\n"
        "spawn m1 T11 flood\ninput m1 T12 answer\ninput m1 T13 flood\nkill m1\nsettle\n"
        "spawn m1 T14 flood\ninput m1 T15 answer\ninput m1 T16 flood\nsettle\n");
    ASSERT_TRUE(seq);
    RunnerConfig c = config();
    c.extra_env = {{"KIVO_SESSION_EVENT_BUDGET_MIB", "1"}, {"CONVERSE_FLOOD", "500 1500"}};
    const Observation obs = run_sequence(*seq, c);
    const Verdict v = judge(obs);
    EXPECT_TRUE(v.violations.empty()) << report(0, *seq, obs, v.violations) << dump(obs);
    const std::string counts = describe(v.inputs, "inputs") + describe(v.tasks, "tasks");
    EXPECT_EQ(v.inputs.sent, 13) << counts;
    EXPECT_EQ(v.inputs.answered + v.inputs.marked, v.inputs.sent) << counts;
    EXPECT_GE(v.inputs.marked, 1) << counts;  // those queued at the stop or the kill
    EXPECT_EQ(v.tasks.doubled, 0) << counts;
    // The first and the last task flood past the budget (the second is killed at its start).
    EXPECT_GE(rows_of_kind(obs, "budget-dropped"), 2u) << counts;
}

// One daemon for a long while, three sessions kept live through spawns, permission requests,
// floods, turns queued behind busy agents, stops, kills, deletions and respawns of the key;
// every turn the API took is answered or marked, once.
TEST(SessionModel, Soak) {
    const long minutes = env_number("MODEL_SOAK_MINUTES", 0);
    if (minutes <= 0) GTEST_SKIP() << "MODEL_SOAK_MINUTES runs it";
    const uint64_t seed = static_cast<uint64_t>(env_number(
        "MODEL_SEED", std::chrono::system_clock::now().time_since_epoch().count() % 1000000007));
    GeneratorLimits limits;
    limits.soak = true;
    limits.max_keys = 3;
    limits.max_ops = 200000;  // far more than the time allows
    const Sequence seq = generate(seed, limits);
    RunnerConfig c = config();
    const auto began = std::chrono::steady_clock::now();
    c.until = began + std::chrono::minutes(minutes);
    c.daemon_limit = std::chrono::seconds(minutes * 60 + 600);
    // A session with turns piling up behind it is no rest: the next operations go on.
    c.rest_limit = std::chrono::seconds(8);
    // A flood takes a fresh task past its budget.
    c.extra_env = {{"KIVO_SESSION_EVENT_BUDGET_MIB", "1"}, {"CONVERSE_FLOOD", "800 1500"}};
    const Observation obs = run_sequence(seq, c);
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const Verdict v = judge(obs);

    std::map<OpKind, int> sent;
    for (const OpResult& r : obs.ops) ++sent[r.op.kind];
    std::ostringstream out;
    out << "soak from seed " << seed << ": " << ran.count() << " s, " << obs.ops.size()
        << " operations (";
    for (const auto& [kind, n] : sent) {
        const std::string line = to_text(make_op(kind));
        out << line.substr(0, line.find(' ')) << " " << n << ", ";
    }
    out << "), " << obs.processes.size() << " agent processes, " << obs.rows.size()
        << " rows read back (floods aside), " << rows_of_kind(obs, "budget-dropped")
        << " budget-dropped rows\n"
        << describe(v.inputs, "inputs") << describe(v.tasks, "tasks") << describe(v.violations);
    std::cout << out.str() << std::flush;
    if (const char* file = std::getenv("MODEL_DUMP"))
        std::ofstream(file) << dump(obs) << "\ndaemon logs:\n" << obs.logs;
    EXPECT_TRUE(v.violations.empty());
    EXPECT_EQ(v.inputs.doubled + v.tasks.doubled, 0);
    EXPECT_EQ(v.inputs.unsettled, 0);
}

TEST(SessionModel, Replay) {
    const char* file = std::getenv("MODEL_SEQUENCE_FILE");
    if (!file) GTEST_SKIP() << "MODEL_SEQUENCE_FILE names the sequence to replay";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string bad;
    const auto seq = parse_sequence(text.str(), &bad);
    ASSERT_TRUE(seq) << "not an operation: " << bad;
    const long runs = std::max(1L, env_number("MODEL_RUNS", 1));
    for (long i = 0; i < runs; ++i) {
        const Observation obs = run_sequence(*seq, config());
        const auto found = check(obs);
        if (std::getenv("MODEL_DUMP")) std::cout << dump(obs);
        EXPECT_TRUE(found.empty()) << report(0, *seq, obs, found) << "daemon logs:\n" << obs.logs;
    }
}

}  // namespace

namespace {

using nlohmann::json;

OpResult sent(Op op, int status, std::string body, int64_t at) {
    OpResult r;
    r.op = std::move(op);
    r.status = status;
    r.body = std::move(body);
    r.sent_ns = at;
    r.answered_ns = at + 1;
    return r;
}

StdinLine user_line(const std::string& text, int64_t t) {
    StdinLine line;
    line.t = t;
    line.raw = json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
    line.user_text = text;
    return line;
}

AgentProcess agent(int pid, std::string conv, int64_t start, std::optional<std::string> resume = std::nullopt) {
    AgentProcess p;
    p.pid = pid;
    p.key = "m1";
    p.conv = std::move(conv);
    p.resume = std::move(resume);
    p.start_ns = start;
    return p;
}

AgentResult answer(const std::string& m, int64_t t) {
    AgentResult a;
    a.t = t;
    a.marker = m;
    a.text = "done " + m;
    return a;
}

StoredRow row(int64_t seq, json event) {
    StoredRow r;
    r.seq = seq;
    r.key = "m1";
    r.event = std::move(event);
    return r;
}

// One spawn answered in one process, then `second` as the operator's next turn.
Observation one_session(const Op& second) {
    Observation obs;
    DaemonLife life;
    life.up_ns = 0;
    life.stop_ns = 1000;
    obs.daemons.push_back(life);
    const Op spawn = make_op(OpKind::spawn, "m1", 1, "answer");
    obs.ops.push_back(sent(spawn, 202, R"({"accepted":true})", 10));
    obs.ops.push_back(sent(second, 202, R"({"accepted":true})", 50));
    AgentProcess p = agent(100, "conv-a", 20);
    p.stdin_lines.push_back(user_line(turn_text(spawn), 30));
    p.results.push_back(answer("T1", 31));
    p.death_ns = 999;
    obs.processes.push_back(p);
    obs.rows.push_back(row(1, {{"kind", "init"}, {"session_id", "conv-a"}}));
    obs.final_snapshot = json::object();
    obs.final_snapshot_ns = 900;
    obs.at_rest = true;
    return obs;
}

std::set<std::string> invariants(const Observation& obs) {
    std::set<std::string> names;
    for (const Violation& v : check(obs)) names.insert(v.invariant);
    return names;
}

TEST(SessionModelChecker, ATurnIsAnsweredOrMarkedOnceAndNeverLost) {
    const Op input = make_op(OpKind::input, "m1", 2, "answer");
    {
        Observation obs = one_session(input);
        obs.processes[0].stdin_lines.push_back(user_line(turn_text(input), 60));
        obs.processes[0].results.push_back(answer("T2", 61));
        EXPECT_EQ(invariants(obs), std::set<std::string>{});
        obs.rows.push_back(row(2, {{"kind", "input-undelivered"}, {"reason", "x"}, {"text", turn_text(input)}}));
        EXPECT_EQ(invariants(obs), std::set<std::string>{"turn-answered-and-marked-undelivered"});
    }
    {
        // Answered after the daemon read its process's last line, and the daemon killed: the
        // next start marks the turn cut, which is all it can know. Not so for an answer a live
        // daemon had to read, or one it stored.
        Observation obs = one_session(input);
        obs.daemons[0].killed = true;
        DaemonLife next;
        next.up_ns = 1100;
        next.stop_ns = 2000;
        obs.daemons.push_back(next);
        obs.processes[0].stdin_lines.push_back(user_line(turn_text(input), 60));
        obs.processes[0].results.push_back(answer("T2", 61));
        obs.rows.push_back(row(2, {{"kind", "input-undelivered"}, {"reason", "демон перезапущен"},
                                   {"cut", true}, {"text", turn_text(input)}}));
        EXPECT_EQ(invariants(obs), std::set<std::string>{});
        obs.daemons[0].killed = false;
        EXPECT_EQ(invariants(obs), std::set<std::string>{"turn-answered-and-marked-undelivered"});
        obs.daemons[0].killed = true;
        obs.rows.push_back(row(3, {{"kind", "result"}, {"raw", {{"type", "result"}, {"result", "done T2"}}}}));
        EXPECT_EQ(invariants(obs), std::set<std::string>{"turn-answered-and-marked-undelivered"});
    }
    {
        Observation obs = one_session(input);
        EXPECT_EQ(invariants(obs), std::set<std::string>{"turn-lost"});
        obs.rows.push_back(row(2, {{"kind", "user"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", turn_text(input)}}})}}}}));
        obs.rows.push_back(row(3, {{"kind", "user-undelivered"}, {"for_seq", 2}}));
        EXPECT_EQ(invariants(obs), std::set<std::string>{});
        obs.rows.push_back(row(4, {{"kind", "input-undelivered"}, {"for_seq", 2}, {"reason", "x"}}));
        EXPECT_EQ(invariants(obs), std::set<std::string>{"turn-marked-twice"});
    }
}

// A turn answered by a process the daemon then replaced, and again by the next process of the
// conversation, told it was cut and quoting it: twice, unless the first answer may never have
// been read (the daemon that served it was killed right after) and one at most was stored. A
// task begun afresh in a new conversation, its old one lost, is given again on purpose.
TEST(SessionModelChecker, ATurnCarriedOnAfterARestartIsAnsweredOnce) {
    const Op input = make_op(OpKind::input, "m1", 2, "answer");
    const std::string quoted = "Твой ход оборвал перезапуск агента демоном kivo.\n\nХод оператора, на котором он оборвался:\n" + turn_text(input);
    const std::string afresh = "Прежний разговор не удалось возобновить, поэтому он начат заново.\n" + turn_text(input);
    const json stored_answer = {{"kind", "result"}, {"raw", {{"type", "result"}, {"result", "done T2"}}}};
    struct Case {
        const char* name;
        bool killed_after_first;  // the daemon was killed (-9) right after the first answer
        int stored;               // how many answers the daemons stored
        bool fresh_start;         // the second process began the task afresh
        bool twice;
    };
    const Case cases[] = {
        {"both read and stored", false, 2, false, true},
        {"the first read by a live daemon, which dropped it", false, 1, false, true},
        {"the first written just before a kill -9, one stored", true, 1, false, false},
        {"the first written just before a kill -9, yet both stored", true, 2, false, true},
        {"the task begun afresh in a new conversation", false, 2, true, false},
    };
    for (const Case& c : cases) {
        Observation obs = one_session(input);
        obs.processes[0].stdin_lines.push_back(user_line(turn_text(input), 60));
        obs.processes[0].results.push_back(answer("T2", 61));
        obs.processes[0].death_ns = 65;
        if (c.killed_after_first) {
            obs.daemons[0].stop_ns = 62;
            obs.daemons[0].killed = true;
            DaemonLife next;
            next.up_ns = 70;
            next.stop_ns = 2000;
            obs.daemons.push_back(next);
        }
        AgentProcess again = c.fresh_start ? agent(101, "conv-b", 80) : agent(101, "conv-a", 80, "conv-a");
        again.stdin_lines.push_back(user_line(c.fresh_start ? afresh : quoted, 85));
        again.results.push_back(answer("T2", 86));
        obs.processes.push_back(again);
        for (int i = 0; i < c.stored; ++i) obs.rows.push_back(row(2 + i, stored_answer));
        EXPECT_EQ(invariants(obs).contains("turn-answered-twice"), c.twice) << c.name;
    }
}

TEST(SessionModelChecker, TheNextProcessOfATaskResumesItsConversation) {
    const Op input = make_op(OpKind::input, "m1", 2, "answer");
    for (const bool resumed : {true, false}) {
        Observation obs = one_session(input);
        obs.processes[0].death_ns = 40;
        AgentProcess next = resumed ? agent(101, "conv-a", 45, "conv-a") : agent(101, "conv-b", 45);
        next.stdin_lines.push_back(user_line(turn_text(input), 60));
        next.results.push_back(answer("T2", 61));
        obs.processes.push_back(next);
        obs.rows.push_back(row(2, {{"kind", "exit"}, {"note", "x"}}));
        EXPECT_EQ(invariants(obs), resumed ? std::set<std::string>{}
                                           : std::set<std::string>{"conversation-not-continued"})
            << (resumed ? "resumed" : "fresh");
    }
}

TEST(SessionModelChecker, ADequeueAcceptedSaysItTookTheTurnBack) {
    const Op input = make_op(OpKind::input, "m1", 2, "answer");
    Observation obs = one_session(input);
    obs.processes[0].stdin_lines.push_back(user_line(turn_text(input), 60));
    obs.processes[0].results.push_back(answer("T2", 61));
    OpResult dequeue = sent(make_op(OpKind::dequeue, "m1", 2), 202, R"({"accepted":true})", 70);
    dequeue.detail = {{"id", 1}, {"known", true}};
    obs.ops.push_back(dequeue);
    EXPECT_EQ(invariants(obs), std::set<std::string>{"dequeue-accepted-but-delivered"});
    obs.ops.back().detail = {{"id", 900002}, {"known", false}};
    EXPECT_EQ(invariants(obs), std::set<std::string>{"dequeue-accepted-what-was-never-queued"});
}

// A long run starts more agent processes than there are pids: a pid used again is another
// process, with its own directory, turns and answers.
TEST(SessionModelObservation, APidUsedAgainIsAnotherProcess) {
    const std::string file = ::testing::TempDir() + "/pid-again.jsonl";
    {
        std::ofstream out(file);
        auto rec = [&](const char* kind, json value, int64_t t) {
            out << json{{"kind", kind}, {"pid", 42}, {"t", t}, {"value", std::move(value)}}.dump()
                << "\n";
        };
        for (const auto& [key, at] : {std::pair<std::string, int64_t>{"m3", 10}, {"m1", 500}}) {
            rec("argv", json::array({"-p"}), at);
            rec("cwd", "/tmp/home/" + key, at + 1);
            rec("pid", 42, at + 2);
            rec("stdin", user_line("[T1 answer] for " + key, at + 3).raw, at + 3);
            rec("result", {{"marker", "T1"}, {"text", "done T1"}}, at + 4);
        }
    }
    const auto ps = read_agent_processes(file);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].key, "m3");
    EXPECT_EQ(ps[1].key, "m1");
    EXPECT_EQ(ps[1].start_ns, 500);
    for (const AgentProcess& p : ps) {
        ASSERT_EQ(p.stdin_lines.size(), 1u);
        EXPECT_EQ(p.stdin_lines[0].user_text, "[T1 answer] for " + p.key);
        EXPECT_EQ(p.results.size(), 1u);
    }
}

TEST(SessionModelSequence, TheTextFormReadsBackAndASeedGivesOneSequence) {
    for (uint64_t seed = 1; seed < 40; ++seed) {
        const Sequence seq = generate(seed);
        ASSERT_EQ(seq, generate(seed));
        const auto back = parse_sequence(to_text(seq));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, seq) << to_text(seq);
    }
    std::string bad;
    EXPECT_FALSE(parse_sequence("spawn m1 T1 answer\nsplat m1\n", &bad));
    EXPECT_EQ(bad, "splat m1");
}

}  // namespace

namespace {

// A made-up fault that needs two operations, and shows in every other run only: the shrinker
// keeps exactly those two.
TEST(SessionModelShrinker, KeepsWhatTheSameInvariantNeedsAcrossFlakyRuns) {
    const Sequence seq = generate(7);
    ASSERT_GE(seq.size(), 4u);
    const Op a = seq[1], b = seq[seq.size() - 2];
    int calls = 0;
    const Trial trial = [&](const Sequence& candidate) {
        std::vector<Violation> found;
        const bool both = std::ranges::find(candidate, a) != candidate.end() &&
                          std::ranges::find(candidate, b) != candidate.end();
        if (both && ++calls % 2 == 0) found.push_back({"made-up", ""});
        found.push_back({"other", ""});  // another fault does not keep a candidate
        return found;
    };
    const Sequence small = shrink(seq, "made-up", trial, {.runs = 2, .must_fail = 1, .max_trials = 400});
    EXPECT_EQ(small, (Sequence{a, b})) << to_text(small);
}

}  // namespace
