/*
 * Exercises the start of sessions against a real Orchestrator fed by a rig whose agent is a
 * scripted fake process. A test sets the agent's steps and the service hooks first, then moves the
 * rig's init into the Orchestrator, so hooks set later would not reach it. Requests enter through
 * an operator op or straight through the spawn functions, and the checks read the session records,
 * the transport, the published snapshot, the database and what the agent itself recorded. Limits
 * are reached with hand-made records and a clock the test advances, not by real waiting. The last
 * test covers the record's own reset rules without any process.
 */
#include "core/orchestrator/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/watchdog.h"
#include "core/transport/embedded.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator::spawn {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// An empty prefix is no match (":ABC-7"), nor is a longer number (ABC-77 for ABC-7). An empty
// issue matches nothing, although the key "w1:" does end in a colon followed by that empty issue,
// so a plain suffix comparison is not enough.
TEST(KeyMatchesIssue, KeyIsTheIssueOrEndsInColonIssue) {
    const struct {
        const char* key;
        const char* issue;
        bool match;
    } cases[] = {
        {"w1:ABC-7", "ABC-7", true}, {"ABC-7", "ABC-7", true},  {":ABC-7", "ABC-7", false},
        {"w1ABC-7", "ABC-7", false}, {"w1:ABC-77", "ABC-7", false}, {"", "", false},
        {"ABC-7", "", false},        {"w1:", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(key_matches_issue(c.key, c.issue), c.match) << c.key << " / " << c.issue;
}

// The search for the keyword ignores case and takes a tab as a word boundary, so "please
// ULTRACODE\tthis" comes back unchanged, while "ultracoder" is another word and gets the prefix.
// Empty text yields the bare keyword with no blank line after it.
TEST(UltracodeKeyword, PrefixedUnlessAlreadyAWord) {
    const struct {
        const char* text;
        const char* out;
    } cases[] = {
        {"fix it", "ultracode\n\nfix it"},
        {"", "ultracode"},
        {"please ULTRACODE\tthis", "please ULTRACODE\tthis"},
        {"ultracoder fix", "ultracode\n\nultracoder fix"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_ultracode_keyword(c.text), c.out) << c.text;
}

// The directory is the rig's temporary one, so it exists when an agent is started in it. The empty
// default prompt stands for a session with no task text, which several tests depend on.
store::SessionSpec spec_for(const kivo_test::OrchestratorRig& rig, std::string key, std::string prompt = "") {
    store::SessionSpec s;
    s.key = std::move(key);
    s.dir = rig.tmp.path();
    s.prompt = std::move(prompt);
    return s;
}

// A record that takes a live slot with no process behind it: admission looks at the record's
// state, so a test can fill the limit without starting agents, and free a slot by setting the
// state to done.
SessionRecord live(std::string key, uint64_t gen) {
    SessionRecord r = SessionRecord::fresh(std::move(key), gen);
    r.state = SessionState::running;
    return r;
}

TEST(Spawn, StartsTheAgentWithBootstrapPromptFallbackModelAndForwarder) {
    kivo_test::OrchestratorRig rig;
    // The init step supplies the Init event awaited below and the read step takes in the prompt;
    // hang keeps the process alive while the checks run.
    rig.agent_steps = "init s-1\nread\nhang";
    struct Pid {
        std::string key;
        uint32_t pid;
        uint64_t start;
    };
    // Declared ahead of the Orchestrator because the recorder holds it by reference: it must
    // outlive whatever may still call the hook.
    std::vector<Pid> pids;
    rig.init->services.live_pid_recorder = [&](std::string_view key, uint32_t pid, uint64_t start) {
        pids.push_back({std::string(key), pid, start});
    };
    Orchestrator o(std::move(*rig.init));
    // A turn sent to the key's ended session waits for its next spawn.
    SessionRecord earlier = SessionRecord::fresh("w1:ABC-7", 0);
    // Done, so the old record takes no live slot, and its generation 0 differs from the 1 the new
    // process gets.
    earlier.state = SessionState::done;
    earlier.input_queue.push_back({.text = "later", .images = {}, .id = 4});
    o.sessions.insert_or_assign("w1:ABC-7", std::move(earlier));

    store::SessionSpec spec = spec_for(rig, "w1:ABC-7", "fix it");
    spec.model = "opus";
    spec.effort = "ultracode";
    ASSERT_EQ(apply_operator_op(o, SpawnOp{.spec = spec, .repo = "repo", .issue = "ABC-7"}), LoopControl::proceed);

    const SessionRecord& r = o.sessions.at("w1:ABC-7");
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_EQ(r.gen, 1u);
    EXPECT_EQ(r.process_gen, 1u);
    // The record keeps the prompt for a later re-kick, since the spec held by the transport loses
    // it.
    EXPECT_EQ(r.rekick_prompt, "fix it");
    EXPECT_EQ(r.model, "opus");
    EXPECT_EQ(r.effort, "ultracode");
    EXPECT_TRUE(r.turn_in_flight);
    // Nothing is left armed although the effort is ultracode: the bootstrap prompt carries the
    // keyword itself, as the agent's first input line shows further down.
    EXPECT_FALSE(r.ultracode_armed);
    EXPECT_FALSE(r.resume_born);
    ASSERT_THAT(r.input_queue, SizeIs(1));  // carried over from the earlier record
    EXPECT_TRUE(r.starting_since);
    // The start publishes nothing of its own, so the whole operator op accounts for exactly one
    // snapshot.
    EXPECT_EQ(rig.latest()->seq, 1u);
    EXPECT_EQ(rig.gates->scope_of("w1:ABC-7").has_value(), true);

    // The transport holds the spec without its prompt and with the fallback model.
    auto stored = o.transport->spec_of("w1:ABC-7");
    ASSERT_TRUE(stored);
    // The prompt travels as the first input after the start. Left in the spec as well, it would be
    // there a second time for whoever starts from that spec.
    EXPECT_EQ(stored->spec.prompt, "");
    EXPECT_EQ(stored->spec.fallback_model, "sonnet");

    // The agent's first event reaches the orchestrator's channel tagged with key and gen.
    auto event = o.session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->key, "w1:ABC-7");
    EXPECT_EQ(event->gen, 1u);
    EXPECT_TRUE(std::holds_alternative<transport::StreamEvent::Init>(event->event.value));

    // The bootstrap prompt arrives with the keyword.
    ASSERT_TRUE(kivo_test::eventually([&] {
        // The prompt is delivered apart from the start, so the agent's record has to be polled;
        // reading it once here could find no line yet.
        return !kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.empty();
    }));
    const auto record = kivo_test::read_fake_agent_record(rig.agent_record);
    // In this raw string \n is a backslash and a letter, not a line break: the agent reads one
    // line per input, with the breaks of the prompt escaped inside it.
    EXPECT_THAT(record.stdin_lines[0], HasSubstr(R"(ultracode\n\nfix it)"));

    ASSERT_THAT(pids, SizeIs(1));
    EXPECT_EQ(pids[0].key, "w1:ABC-7");
    // Compared with the pid the agent wrote down itself, which proves the hook received the
    // started process's pid and not some other number.
    EXPECT_EQ(std::optional<int>(static_cast<int>(pids[0].pid)), record.pid);
    EXPECT_GT(pids[0].start, 0u);
    (void)o.transport->kill_all(10s);
}

// The rows walk the fallback chain: opus and an unset model fall back to sonnet, sonnet to haiku,
// haiku to nothing. The issue is ABC-7 throughout, so the key "other" gets no fallback even with a
// prompt, and no re-kick text either.
TEST(Spawn, FallbackModelOnlyForIssueSessionsWithAPromptOrResumed) {
    const struct {
        std::optional<std::string> model;
        const char* key;
        const char* prompt;
        std::optional<std::string> fallback;
        // Whether the record must hold a re-kick prompt. It differs from the fallback column:
        // haiku has a re-kick but no fallback, and a promptless resume has a fallback but no
        // re-kick.
        bool rekick;
        bool resumed = false;
    } cases[] = {
        {"opus", "ABC-7", "go", "sonnet", true},
        {"sonnet", "w:ABC-7", "go", "haiku", true},
        {std::nullopt, "ABC-7", "go", "sonnet", true},
        {"haiku", "ABC-7", "go", std::nullopt, true},
        {"opus", "other", "go", std::nullopt, false},
        {"opus", "ABC-7", "", std::nullopt, false},
        // The issue session's conversation going on without a prompt keeps its fallback.
        {"opus", "ABC-7", "", "sonnet", false, true},
        {"opus", "other", "", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // A new rig for each row, as keys repeat and a record left by an earlier row would be
        // carried over into the next start.
        kivo_test::OrchestratorRig rig;
        rig.agent_steps = "hang";
        Orchestrator o(std::move(*rig.init));
        store::SessionSpec spec = spec_for(rig, c.key, c.prompt);
        spec.model = c.model;
        // Set only for the last two rows. It is what separates the promptless row that keeps
        // sonnet from the otherwise equal one that gets no fallback.
        if (c.resumed) spec.resume_session_id = "agent-1";
        spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ABC-7"});
        auto stored = o.transport->spec_of(c.key);
        ASSERT_TRUE(stored) << c.key;
        EXPECT_EQ(stored->spec.fallback_model, c.fallback) << c.model.value_or("none") << " " << c.key;
        EXPECT_EQ(o.sessions.at(c.key).rekick_prompt.has_value(), c.rekick) << c.key;
        (void)o.transport->kill_all(10s);
    }
}

// The rig's limit is five live sessions: five hand-made records fill it, so the three requests
// that follow must queue.
TEST(Spawn, QueuesAtTheLiveLimitAndWhileCreditIsPaused) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "hang";
    Orchestrator o(std::move(*rig.init));
    for (int i = 0; i < 5; ++i) {
        const std::string key = "live-" + std::to_string(i);
        o.sessions.insert_or_assign(key, live(key, o.next_gen()));
    }
    store::SessionSpec first = spec_for(rig, "six");
    first.model = "opus";
    prepare_session_spawn(o, {.spec = first, .repo = "r1", .issue = ""});
    store::SessionSpec second = spec_for(rig, "six");
    second.model = "sonnet";
    // Same key as the request before: it replaces that one and keeps its place, so three requests
    // leave two entries, with "six" still first but now asking for sonnet in r2.
    prepare_session_spawn(o, {.spec = second, .repo = "r2", .issue = ""});
    prepare_session_spawn(o, {.spec = spec_for(rig, "seven"), .repo = "r3", .issue = ""});

    ASSERT_THAT(o.spawn_queue, SizeIs(2));
    EXPECT_EQ(o.spawn_queue[0].spec.key, "six");
    EXPECT_EQ(o.spawn_queue[0].spec.model, "sonnet");
    const SessionRecord& queued = o.sessions.at("six");
    EXPECT_EQ(queued.state, SessionState::queued);
    EXPECT_EQ(queued.repo, "r2");
    EXPECT_EQ(queued.requested_model, "sonnet");
    // The model is still unset while queued, because no process runs with it yet; what was asked
    // for stands in requested_model.
    EXPECT_FALSE(queued.model);
    EXPECT_FALSE(o.transport->pid_of("six"));

    // One live session ends: one queued request starts, the other waits.
    o.sessions.at("live-0").state = SessionState::done;
    EXPECT_TRUE(admit_queued_spawns(o));
    EXPECT_EQ(o.sessions.at("six").state, SessionState::starting);
    EXPECT_TRUE(o.transport->pid_of("six"));
    EXPECT_EQ(o.sessions.at("seven").state, SessionState::queued);
    // "six" took the slot that "live-0" gave up, so five are live again and this second pass finds
    // no room for "seven".
    EXPECT_FALSE(admit_queued_spawns(o));

    // A credit pause queues even without live sessions; its end lets the queue go.
    for (int i = 1; i < 5; ++i) o.sessions.erase("live-" + std::to_string(i));
    // With the live records gone and "seven" merely queued, no session is live any more. Only the
    // credit pause can hold the queue back in the next steps.
    o.sessions.erase("six");
    o.credit.limited = true;
    // 120,000 ms is the two minutes the clock is advanced by below, so the pause must count as
    // over at the very moment it ends, not just after it. The limited flag is not cleared by the
    // test.
    o.credit.limited_until = o.now_ms() + 120'000;
    EXPECT_FALSE(admit_queued_spawns(o));
    prepare_session_spawn(o, {.spec = spec_for(rig, "eight"), .repo = "r4", .issue = ""});
    EXPECT_EQ(o.sessions.at("eight").state, SessionState::queued);
    rig.clock.advance(2min);
    // One call starts both waiting requests, since two fit under the limit of five.
    EXPECT_TRUE(admit_queued_spawns(o));
    EXPECT_EQ(o.sessions.at("seven").state, SessionState::starting);
    EXPECT_EQ(o.sessions.at("eight").state, SessionState::starting);
    (void)o.transport->kill_all(10s);
}

TEST(Spawn, ADisarmedDaemonStartsNoAgentAndAQueuedSpawnWaits) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "hang";
    bool disarmed = false;
    // The hook reads the local variable at each call, so flipping it later disarms a daemon that
    // is already running.
    rig.init->services.disarmed = [&] { return disarmed; };
    Orchestrator o(std::move(*rig.init));
    for (int i = 0; i < 5; ++i) {
        const std::string key = "live-" + std::to_string(i);
        o.sessions.insert_or_assign(key, live(key, o.next_gen()));
    }
    prepare_session_spawn(o, {.spec = spec_for(rig, "queued-before"), .repo = "r1", .issue = ""});
    ASSERT_THAT(o.spawn_queue, SizeIs(1));

    // The kill switch: every live session is killed, which frees their slots, yet neither the
    // waiting spawn nor a new one starts an agent.
    disarmed = true;
    // Frees all five slots on purpose: with room under the limit and no credit pause, the disarmed
    // check alone explains why nothing starts.
    for (int i = 0; i < 5; ++i) o.sessions.at("live-" + std::to_string(i)).state = SessionState::done;
    EXPECT_FALSE(admit_queued_spawns(o));
    prepare_session_spawn(o, {.spec = spec_for(rig, "after"), .repo = "r2", .issue = ""});
    EXPECT_EQ(o.sessions.at("queued-before").state, SessionState::queued);
    EXPECT_EQ(o.sessions.at("after").state, SessionState::queued);
    EXPECT_FALSE(o.transport->pid_of("queued-before"));
    EXPECT_FALSE(o.transport->pid_of("after"));
    (void)o.transport->kill_all(10s);
}

// A resume counts as a miss when it starts, and an Init would settle it. The agent here only
// hangs, so three starts bring the count to 3 and the fourth is refused before any process is
// made.
TEST(Spawn, ThreeResumesWithoutInitStopFurtherResumes) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "hang";
    Orchestrator o(std::move(*rig.init));
    store::SessionSpec spec = spec_for(rig, "A");
    spec.resume_session_id = "agent-1";
    for (int i = 0; i < 3; ++i) spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ISS-1"});
    EXPECT_EQ(o.resume_init_misses.at("A"), 3u);
    EXPECT_TRUE(o.sessions.at("A").resume_born);
    const uint64_t gen = o.sessions.at("A").gen;

    spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ISS-1"});
    const SessionRecord& r = o.sessions.at("A");
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_TRUE(r.needs_human);
    EXPECT_EQ(r.gen, gen);  // nothing started
    EXPECT_EQ(r.watchdog, "resume не поднимает процесс — нужен fresh spawn, не resume");
    // A start does not publish by itself, so this snapshot comes from the refusal, which has to
    // show the failed session without waiting for another op.
    EXPECT_EQ(rig.latest()->sessions.at(0).state, SessionState::failed);
    // The refusal also leaves one row in the action journal, filed under the request's issue and
    // not under the session key "A".
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT decision || '|' || auto || '|' || why || '|' || issue FROM actions"),
              "resume-init-cap|watchdog|3 подряд resume без init — нужен fresh spawn, не resume|ISS-1");

    // A fresh start is always allowed and clears the count.
    spec.resume_session_id.reset();
    spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ISS-1"});
    EXPECT_EQ(o.sessions.at("A").state, SessionState::starting);
    EXPECT_FALSE(o.resume_init_misses.contains("A"));

    // Without a record the count is forgotten and the resume goes ahead.
    o.resume_init_misses["B"] = 3;
    store::SessionSpec b = spec_for(rig, "B", "go");
    // Resuming through a raw argument counts like a resume by id. The stale count of 3 is dropped
    // first, and this start then makes it 1, not 4.
    b.extra_args = {"--resume"};
    spawn_or_resume_session(o, {.spec = b, .repo = "repo", .issue = ""});
    EXPECT_EQ(o.sessions.at("B").state, SessionState::starting);
    EXPECT_EQ(o.resume_init_misses.at("B"), 1u);
    (void)o.transport->kill_all(10s);
}

// A conversation resumed with nothing to run (a restart's resume of an open work item) waits
// for its next input: idle from the start, its agent told nothing, no init deadline.
TEST(Spawn, AConversationResumedWithoutAPromptIsIdleUntilItsNextInput) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "init agent-2\nserve";
    std::vector<std::pair<std::string, std::string>> reported;
    // Collects the ids passed on for a later boot. The agent answers with agent-2 although agent-1
    // was resumed, which shows that the reported id is the one kept.
    rig.init->services.session_id_recorder = [&](std::string_view key, std::string_view id) {
        reported.emplace_back(key, id);
    };
    Orchestrator o(std::move(*rig.init));
    store::SessionSpec spec = spec_for(rig, "A");
    spec.resume_session_id = "agent-1";
    apply_operator_op(o, SpawnOp{.spec = spec, .repo = "repo", .issue = "ISS-1"});

    const SessionRecord& r = o.sessions.at("A");
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_FALSE(r.turn_in_flight);
    EXPECT_FALSE(r.starting_since);
    EXPECT_TRUE(r.resume_born);
    EXPECT_EQ(rig.latest()->sessions.at(0).state, SessionState::idle);

    // Its start report leaves it idle and keeps the id it reported for the next boot.
    ASSERT_TRUE(kivo_test::pump_until(o, [&] { return r.session_id == "agent-2"; }));
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_THAT(reported,
                ::testing::ElementsAre(std::pair<std::string, std::string>{"A", "agent-2"}));

    // However long it waits, it is not taken for a process that failed to start.
    rig.clock.advance(o.config.resume_init_timeout + 1s);
    // The clock now stands one second past the init timeout. Since starting_since was never set,
    // the pass has no start to time and must leave the session alone.
    ASSERT_EQ(watchdog_pass(o), LoopControl::proceed);
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_FALSE(r.watchdog_stopping);

    // The first thing its agent reads is the operator's next input.
    apply_operator_op(o, InputOp{.key = "A", .text = "дальше", .images = {}});
    ASSERT_TRUE(kivo_test::eventually([&] {
        return !kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.empty();
    }));
    const auto record = kivo_test::read_fake_agent_record(rig.agent_record);
    // The process was started with the id asked for, agent-1; the agent-2 it reported matters for
    // the next start only.
    EXPECT_THAT(record.argv, ::testing::IsSupersetOf({"--resume", "agent-1"}));
    EXPECT_THAT(record.stdin_lines[0], HasSubstr("дальше"));
    (void)o.transport->kill_all(10s);
}

TEST(Spawn, FailedStartsLeaveAFailedRecordWithTheReason) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    // Swapping the transport after construction makes the start fail at the missing binary, while
    // the rest of the orchestrator stays as the rig built it.
    o.transport = std::make_shared<transport::Transport>(
        std::make_unique<transport::EmbeddedClaude>((rig.tmp / "no-such-claude")));
    kivo_test::LogCapture logs;
    store::SessionSpec spec = spec_for(rig, "A", "go");
    spec.model = "opus";
    spawn_or_resume_session(o, {.spec = spec, .repo = "repo", .issue = "ISS"});
    const SessionRecord& r = o.sessions.at("A");
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_EQ(r.watchdog, "claude не стартовал — бинарь не найден (установи claude или задай KIVO_CLAUDE_BIN)");
    // The model is recorded although no process ever ran with it, so the failed session still
    // shows what was tried.
    EXPECT_EQ(r.model, "opus");
    EXPECT_THAT(logs.lines_with("spawn failed"), SizeIs(1));

    // An invalid setting is refused by the transport and recorded the same way.
    o.transport = std::make_shared<transport::Transport>(
        std::make_unique<transport::EmbeddedClaude>(kivo_test::fake_agent_path()));
    store::SessionSpec bad = spec_for(rig, "B");
    // The binary exists this time, so the refusal comes from the model name. The note then carries
    // the transport's own reason after a fixed opening, hence the substring check.
    bad.model = "gpt-9";
    spawn_or_resume_session(o, {.spec = bad, .repo = "repo", .issue = ""});
    EXPECT_EQ(o.sessions.at("B").state, SessionState::failed);
    EXPECT_THAT(o.sessions.at("B").watchdog, HasSubstr("claude не стартовал: "));
}

// A previous daemon left a goal session asleep on a human-blocker question; the operator starts
// a new session under that key instead of continuing it.
TEST(Spawn, ANewSessionOverAHibernatedOneStartsWithoutItsQuestionOrCheckpoint) {
    kivo_test::OrchestratorRig rig;
    rig.use_registry_bus();
    // The permission step makes the new process ask a question of its own, which has to be told
    // apart from the one the hibernated session left behind.
    rig.agent_steps = "init s-2\npermission p1 Edit\nhang";
    store::HibernatedSession row;
    row.run_id = "goal-1";
    row.key = "ABC-7";
    row.repo = "repo";
    row.issue = "ABC-7";
    row.action = "Выдай доступ";
    row.verification = "curl отвечает 200";
    row.spec = spec_for(rig, "ABC-7", "продолжай");
    // The old conversation is s-1, while the spawn request below names no conversation: it must
    // start afresh rather than pick up this checkpoint.
    row.spec.resume_session_id = "s-1";
    row.state = "hibernated";
    row.blocked_at = 1'700'000'000 - 3600;  // an hour before the rig's clock
    ASSERT_TRUE(rig.runs->hibernate_session(row));
    Orchestrator o(std::move(*rig.init));
    // Turns the stored row into a hibernated session record, as a daemon's boot would; without it
    // the spawn would find no earlier session under the key.
    startup_load(o);
    ASSERT_EQ(o.sessions.at("ABC-7").state, SessionState::hibernated);
    // As a hibernation of this daemon's run would have left it.
    o.hibernating_requests.insert({"ABC-7", "hibernated:ABC-7"});

    apply_operator_op(o, SpawnOp{.spec = spec_for(rig, "ABC-7"), .repo = "repo", .issue = "ABC-7"});
    ASSERT_TRUE(kivo_test::pump_until(o, [&] { return o.sessions.at("ABC-7").state == SessionState::waiting_gate; }));

    // Only the new process's own question is open.
    ASSERT_THAT(o.pending, SizeIs(1));
    // An agent's request id is prefixed with its session key, so p1 becomes "ABC-7:p1" and cannot
    // be mistaken for "hibernated:ABC-7".
    EXPECT_EQ(o.pending[0].request_id, "ABC-7:p1");
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM pending_questions WHERE request_id = 'hibernated:ABC-7'"),
              0);
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM hibernated_sessions"), 0);
    EXPECT_THAT(o.hibernating_requests, ::testing::IsEmpty());

    // Its ordinary gate gives the human-wait rule nothing to put to sleep.
    rig.clock.advance(1s);
    watchdog_pass(o);
    // Empties the internal queue without waiting. The pass would ask for a hibernation through an
    // op sent there, so the session's state alone would not reveal it yet.
    while (auto op = o.internal_ops.recv({}, util::no_wait)) {
        EXPECT_FALSE(std::holds_alternative<HibernateBlockedOp>(*op));
    }
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::waiting_gate);
    (void)o.transport->kill_all(10s);
}

// An idle record is ready only with an input queued, no deferred setting and no turn in flight;
// the steps below break these conditions one at a time.
TEST(SessionRecordOps, IdleReadyAndRespawnReset) {
    SessionRecord r = SessionRecord::fresh("A", 1);
    r.state = SessionState::idle;
    EXPECT_FALSE(r.is_idle_ready());
    r.input_queue.push_back({.text = "x", .images = {}, .id = 1});
    EXPECT_TRUE(r.is_idle_ready());
    r.deferred_model = "opus";
    EXPECT_FALSE(r.is_idle_ready());
    r.clear_deferred();
    r.turn_in_flight = true;
    EXPECT_FALSE(r.is_idle_ready());

    r.session_id = "s";
    r.context_tokens = 9;
    r.last_stored_seq = 42;
    r.bg_shells.push_back({.tool_use_id = "t", .command = "c", .shell_id = std::nullopt, .started_at = 1});
    const util::MonoTime now{std::chrono::seconds(5)};
    // With both flags set the record comes out idle and waiting: the old conversation id, token
    // count, shells and turn in flight are wiped, but the queued input stays for the new process.
    r.reset_for_respawn(7, true, true, "note", now);
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_EQ(r.gen, 7u);
    EXPECT_EQ(r.process_gen, 7u);
    EXPECT_EQ(r.summary_seq, 42);
    EXPECT_EQ(r.idle_since, now);
    EXPECT_TRUE(r.idle_on_init);
    EXPECT_FALSE(r.turn_in_flight);
    EXPECT_FALSE(r.session_id);
    EXPECT_EQ(r.context_tokens, 0u);
    EXPECT_TRUE(r.bg_shells.empty());
    EXPECT_TRUE(r.ultracode_armed);
    EXPECT_TRUE(r.resume_born);
    EXPECT_EQ(r.watchdog, "note");
    ASSERT_THAT(r.input_queue, SizeIs(1));  // inputs survive a respawn

    // With both flags off the same call gives a working start instead: a turn is in flight from
    // the beginning, starting_since takes the given time and idle_since is cleared, so the record
    // never carries both clocks.
    r.reset_for_respawn(8, false, false, "", now);
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_EQ(r.starting_since, now);
    EXPECT_FALSE(r.idle_since);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_FALSE(r.idle_on_init);
}

}  // namespace
}  // namespace kivo_core::orchestrator::spawn
