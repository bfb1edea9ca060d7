/*
 * Checks the three timed rules against an orchestrator built from a test rig whose clock is moved
 * by hand. Most sessions are put straight into the table by a helper; where a kill or a gate flag
 * has to reach a process, the test starts one whose agent hangs. Outcomes are read back from the
 * session records, the internal operation queue, the pending list and the stored action rows. The
 * init test also runs a full watchdog pass, to see the published snapshot change.
 */
#include "core/orchestrator/timed_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/orchestrator/spawn.h"
#include "core/orchestrator/watchdog.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Request time that the cases add their offsets to. An offset of 1800 s is expected to reach the
// limit and 1799 s is not.
constexpr int64_t kAskedAt = 1'700'000'000;

// Takes out what is queued without waiting for more, so the queue is empty afterwards.
std::vector<OrchestratorOp> drain_internal(Orchestrator& o) {
    std::vector<OrchestratorOp> out;
    while (auto op = o.internal_ops.recv({}, util::no_wait)) out.push_back(std::move(*op));
    return out;
}

// Reads the rows back from the store, not from memory. A failed load fails the test here and
// returns an empty list, so a caller expecting no rows cannot pass by mistake.
std::vector<store::ActionRow> ledger(const kivo_test::OrchestratorRig& rig) {
    auto state = rig.runs->load_run_state("daemon");
    EXPECT_TRUE(state) << state.error().text();
    return state ? state->actions : std::vector<store::ActionRow>{};
}

// Replaces a record that already has this key. The issue is derived from the key ("k" gives
// "I-k"), which lets a test tell which session an action row came from.
SessionRecord& add(Orchestrator& o, const std::string& key, SessionState state) {
    SessionRecord r = SessionRecord::fresh(key, o.next_gen());
    r.state = state;
    r.issue = "I-" + key;
    return o.sessions.insert_or_assign(key, std::move(r)).first->second;
}

// Issue, verification and request time are all filled in, so the hibernation rule accepts this
// request as it stands; a case blanks one of them to see it refused.
store::PendingRequest question(const std::string& key, const std::string& id) {
    return {.request_id = id,
            .session_key = key,
            .issue = "ABC-7",
            .prompt = "Выдай доступ",
            .verification = "curl отвечает 200",
            .seq = 1,
            .requested_at = kAskedAt};
}

TEST(HumanWaitTrigger, QueuesHibernationForHumanBlockersWaitingTheFullLimit) {
    using Tweak = std::function<void(Orchestrator&)>;
    // The refused cases spoil one condition of an otherwise valid set-up, so a refusal has one
    // possible cause. The offsets matter for that: the request without a time runs at 1,000,000,
    // where a wait counted from 0 would be far beyond 1800 s, and the gate without verification is
    // likewise long overdue.
    const struct {
        const char* name;
        int64_t now;
        Tweak tweak;
        bool queued;
    } cases[] = {
        {"exactly the limit", kAskedAt + 1800, {}, true},
        {"long after", kAskedAt + 86'400, {}, true},
        {"one second short", kAskedAt + 1799, {}, false},
        {"clock behind the request", kAskedAt - 5000, {}, false},
        {"ordinary gate: no verification", kAskedAt + 1'000'000,
         [](Orchestrator& o) { o.pending[0].verification.clear(); }, false},
        {"no issue", kAskedAt + 1800, [](Orchestrator& o) { o.pending[0].issue.clear(); }, false},
        {"no request time", 1'000'000, [](Orchestrator& o) { o.pending[0].requested_at = 0; },
         false},
        {"session running", kAskedAt + 1800,
         [](Orchestrator& o) { o.sessions.at("k").state = SessionState::running; }, false},
        {"session already asleep", kAskedAt + 1800,
         [](Orchestrator& o) { o.sessions.at("k").state = SessionState::hibernated; }, false},
        {"session gone", kAskedAt + 1800, [](Orchestrator& o) { o.sessions.erase("k"); }, false},
        {"asked by an earlier process of the key", kAskedAt + 1800,
         [](Orchestrator& o) { o.sessions.at("k").own_requests.clear(); }, false},
        {"hibernation under way", kAskedAt + 1800,
         [](Orchestrator& o) {
             // Session and request are stored as a pair, so a different request of the same
             // session would not be held back by this entry.
             o.hibernating_requests.insert({"k", "q1"});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        // The request must be listed as the session's own as well as pending, or the rule skips
        // it.
        add(o, "k", SessionState::waiting_gate).own_requests.insert("q1");
        o.pending.push_back(question("k", "q1"));
        // Cases without a tweak hold an empty function, and calling one would throw.
        if (c.tweak) c.tweak(o);

        request_human_wait_hibernations(o, c.now);

        if (c.queued) {
            EXPECT_THAT(drain_internal(o),
                        ElementsAre(OrchestratorOp{HibernateBlockedOp{"k", "q1"}}));
        } else {
            EXPECT_THAT(drain_internal(o), IsEmpty());
        }
        // The rule only asks; the operation does the rest.
        EXPECT_EQ(o.seq, 0u);
    }
}

TEST(HumanWaitTrigger, AsksInListOrderAndAgainOnTheNextPass) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    add(o, "a", SessionState::waiting_gate).own_requests.insert("q1");
    add(o, "b", SessionState::waiting_gate).own_requests.insert("q2");
    // "b" stands before "a" on purpose: the expected order then shows that the rule follows the
    // pending list and not the order of keys or of insertion.
    o.pending = {question("b", "q2"), question("a", "q1")};
    request_human_wait_hibernations(o, kAskedAt + 1800);
    // Nothing has handled the first two operations, so neither request is marked as hibernating
    // and both are asked for again, four operations in all.
    request_human_wait_hibernations(o, kAskedAt + 1801);
    EXPECT_THAT(drain_internal(o), ElementsAre(OrchestratorOp{HibernateBlockedOp{"b", "q2"}},
                                               OrchestratorOp{HibernateBlockedOp{"a", "q1"}},
                                               OrchestratorOp{HibernateBlockedOp{"b", "q2"}},
                                               OrchestratorOp{HibernateBlockedOp{"a", "q1"}}));
}

// A process that never prints its init: killed and failed once 90 s have passed, not at 90.
TEST(ResumeInitTimeout, KillsAndFailsAProcessWithoutInitAfterNinetySeconds) {
    // Set up before anything else so that it is already listening when the kill warning is
    // written.
    kivo_test::LogCapture log;
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "hang";
    Orchestrator o(std::move(*rig.init));
    store::SessionSpec spec;
    spec.key = "ABC-7";
    spec.dir = rig.tmp.path();
    spawn::spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ABC-7"});
    ASSERT_EQ(o.sessions.at("ABC-7").state, SessionState::starting);
    // A recognisable value: the failed record must show the same 42 as its summary_seq below.
    o.sessions.at("ABC-7").last_stored_seq = 42;
    o.pending.push_back(question("ABC-7", "q1"));
    // Taken while the process is still running, so the wait for its end needs no lookup by key
    // after the kill.
    auto exit = o.transport->handle("ABC-7")->exit;

    // The clock goes to 89 s, then 90 s, then 91 s after the start. With a limit of 90 s and a
    // strict comparison, only the last reading is overdue.
    rig.clock.advance(89s);
    EXPECT_FALSE(resume_init_timeouts(o, rig.clock.mono_now()));
    rig.clock.advance(1s);
    EXPECT_FALSE(resume_init_timeouts(o, rig.clock.mono_now()));
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::starting);
    EXPECT_THAT(ledger(rig), IsEmpty());

    rig.clock.advance(1s);
    // Noted before the pass, which publishes a snapshot when a rule returns true; the number must
    // have grown afterwards.
    const uint64_t seq = rig.latest()->seq;
    watchdog_pass(o);  // step 8 of the pass
    const SessionRecord& r = o.sessions.at("ABC-7");
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_TRUE(r.watchdog_stopping);
    EXPECT_TRUE(r.needs_human);
    // This and the next three checks cover the move to rest: no start times are left, the idle
    // time is the instant of the pass, and the stored sequence has been carried over.
    EXPECT_FALSE(r.starting_since);
    EXPECT_FALSE(r.started_at);
    EXPECT_EQ(r.idle_since, rig.clock.mono_now());
    EXPECT_EQ(r.summary_seq, 42);
    EXPECT_EQ(r.watchdog, "процесс не выдал init за 90 с — kill, к человеку");
    EXPECT_THAT(o.pending, IsEmpty());  // its gates were dropped
    EXPECT_GT(rig.latest()->seq, seq);
    EXPECT_EQ(rig.latest()->sessions.at(0).state, SessionState::failed);
    auto written = ledger(rig);
    ASSERT_THAT(written, SizeIs(1));
    EXPECT_EQ(written[0].decision, "resume-init-timeout");
    EXPECT_EQ(written[0].auto_, "watchdog");
    EXPECT_EQ(written[0].why, "процесс не выдал init за 90 с — принудительный kill");
    // The repo column of the row holds the session key, not the "repo" given to the spawn.
    EXPECT_EQ(written[0].repo, "ABC-7");
    EXPECT_EQ(written[0].issue, "ABC-7");
    // The kill request reached the process.
    EXPECT_TRUE(exit.wait_for([](bool done) { return done; }, {}, util::deadline_in(kivo_test::kReadyLimit)));
    // The log says the daemon ended it, and why, beside the ledger row.
    EXPECT_THAT(log.lines_with("демон убивает процесс сессии"),
                ElementsAre(::testing::HasSubstr(
                    "WARN kivo_core::orchestrator::watchdog: демон убивает процесс сессии "
                    "key=ABC-7 why=\"процесс не выдал init за 90 с — принудительный kill\"")))
        << log.text();

    // An hour later the session is still in the table, but it is no longer starting, so there is
    // no second kill, row or warning.
    rig.clock.advance(1h);
    EXPECT_FALSE(resume_init_timeouts(o, rig.clock.mono_now()));
    EXPECT_THAT(ledger(rig), SizeIs(1));
    EXPECT_THAT(log.lines_with("демон убивает процесс сессии"), SizeIs(1));
}

// Five sessions, of which just one meets every condition. Of the others, one has no start time,
// one is already being stopped, and two carry an old start time in a state the rule ignores.
TEST(ResumeInitTimeout, ActsOnlyOnStartingSessionsItIsNotAlreadyStopping) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    const util::MonoTime long_ago = rig.clock.mono_now();
    add(o, "no-process", SessionState::starting).starting_since =
        long_ago;                                 // the kill request fails
    add(o, "restarted", SessionState::starting);  // no starting_since
    add(o, "stopping", SessionState::starting).starting_since = long_ago;
    o.sessions.at("stopping").watchdog_stopping = true;
    add(o, "running", SessionState::running).starting_since = long_ago;
    add(o, "queued", SessionState::queued).starting_since = long_ago;
    rig.clock.advance(1h);

    // True although there was no process to kill: the record changed, and that is what the result
    // reports.
    EXPECT_TRUE(resume_init_timeouts(o, rig.clock.mono_now()));

    EXPECT_EQ(o.sessions.at("no-process").state, SessionState::failed);
    EXPECT_EQ(o.sessions.at("restarted").state, SessionState::starting);
    EXPECT_EQ(o.sessions.at("stopping").state, SessionState::starting);
    EXPECT_EQ(o.sessions.at("running").state, SessionState::running);
    EXPECT_EQ(o.sessions.at("queued").state, SessionState::queued);
    auto written = ledger(rig);
    ASSERT_THAT(written, SizeIs(1));
    EXPECT_EQ(written[0].repo, "no-process");
    // The issue comes from the session record, here distinct from the key, so a mix-up of the two
    // columns would show.
    EXPECT_EQ(written[0].issue, "I-no-process");
}

TEST(SoftStopFollowup, EndsTheGatesOfAnUnhonouredSoftStopAndLeavesTheTurnRunning) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "hang";
    Orchestrator o(std::move(*rig.init));
    const util::MonoTime sent = rig.clock.mono_now();
    // Together the two lists split the states by whether a soft stop is followed up. A hibernated
    // session belongs to the second one, since its open question has to survive.
    const SessionState followed[] = {SessionState::queued, SessionState::starting,
                                     SessionState::running, SessionState::idle,
                                     SessionState::waiting_gate};
    const SessionState left[] = {SessionState::done, SessionState::failed,
                                 SessionState::hibernated};
    std::vector<std::string> followed_keys, left_keys;
    for (SessionState st : followed) {
        // The key is built from the state's printed name. The agent started below relies on that
        // spelling, "f-Running", to share its key with the running session's record.
        followed_keys.push_back(std::string("f-") + std::string(debug_name(st)));
        add(o, followed_keys.back(), st).soft_stop_at = sent;
    }
    for (SessionState st : left) {
        left_keys.push_back(std::string("l-") + std::string(debug_name(st)));
        add(o, left_keys.back(), st).soft_stop_at = sent;
    }
    add(o, "l-stopping", SessionState::running).soft_stop_at = sent;
    // Overdue and in a state that is followed up, so the flag alone keeps this session out.
    o.sessions.at("l-stopping").watchdog_stopping = true;
    left_keys.push_back("l-stopping");
    // No soft stop was sent to this one, so there is no time to measure from.
    add(o, "l-never", SessionState::running);
    left_keys.push_back("l-never");
    // Every session gets a question, whether it will be followed up or not, so the list afterwards
    // shows exactly whose gates were ended.
    for (const auto& k : followed_keys) o.pending.push_back(question(k, "q-" + k));
    for (const auto& k : left_keys) o.pending.push_back(question(k, "q-" + k));

    // A live agent whose gate flag the follow-up must clear.
    store::SessionSpec spec;
    spec.key = "f-Running";
    spec.dir = rig.tmp.path();
    // Started through the transport directly, which leaves the record made above in place. The
    // other followed sessions have no agent started for them, and the rule must get through those
    // as well.
    ASSERT_TRUE(o.transport->spawn(spec));
    o.transport->set_gate_pending("f-Running", true);

    // Exactly 5 s is not yet over the limit; the extra second below makes it 6 s.
    rig.clock.advance(5s);
    EXPECT_FALSE(soft_stop_followups(o, rig.clock.mono_now()));
    EXPECT_THAT(ledger(rig), IsEmpty());

    rig.clock.advance(1s);
    EXPECT_TRUE(soft_stop_followups(o, rig.clock.mono_now()));

    for (size_t i = 0; i < followed_keys.size(); ++i) {
        SCOPED_TRACE(followed_keys[i]);
        const SessionRecord& r = o.sessions.at(followed_keys[i]);
        // The state is the one the session began with: the follow-up ends gates and leaves a hint,
        // but neither fails nor stops the session.
        EXPECT_EQ(r.state, followed[i]);
        EXPECT_FALSE(r.soft_stop_at);
        EXPECT_EQ(r.watchdog, "мягкий стоп не дошёл за 5 с — ⌘X чтобы прервать");
    }
    for (const auto& k : left_keys) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(o.sessions.at(k).watchdog.empty());
    }
    EXPECT_FALSE(o.transport->stats_of("f-Running")->gate_pending);
    // Only the followed-up sessions lost their questions; a hibernated session keeps its own.
    std::vector<std::string> still_asking;
    for (const auto& p : o.pending) still_asking.push_back(p.session_key);
    // Compares order too, which works because the questions were added in the order of left_keys
    // and dropping the others leaves the rest in sequence.
    EXPECT_EQ(still_asking, left_keys);

    auto written = ledger(rig);
    ASSERT_THAT(written, SizeIs(followed_keys.size()));
    for (const auto& row : written) {
        EXPECT_EQ(row.decision, "soft-stop-undelivered");
        EXPECT_EQ(row.auto_, "interrupt");
        EXPECT_EQ(row.why, "мягкий стоп не доставлен за 5.0 с — turn оставлен, подсказан ⌘X");
        // Matches a row to its session through its own key, so the check does not depend on the
        // order in which sessions were visited.
        EXPECT_EQ(row.issue, "I-" + row.repo);
    }

    // Forgotten once followed up.
    rig.clock.advance(1h);
    // The soft-stop time was cleared by the first follow-up, so even an hour later there is
    // nothing to measure and no record changes.
    EXPECT_FALSE(soft_stop_followups(o, rig.clock.mono_now()));
    (void)o.transport->kill_all(10s);
}

}  // namespace
}  // namespace kivo_core::orchestrator
