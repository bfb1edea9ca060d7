#include "core/orchestrator/respawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/spawn.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator::respawn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

bool alive(uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

struct Respawn : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;

    void SetUp() override {
        rig.agent_steps = "read\nhang";
        o.emplace(std::move(*rig.init));
    }
    void TearDown() override { (void)o->transport->kill_all(10s); }

    // A session with a real agent process (model opus, agent session id "agent-1" unless its
    // agent has not `named` one) in `state`.
    SessionRecord& live(const std::string& key, SessionState state, bool named = true) {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = rig.tmp.path();
        spec.model = "opus";
        const size_t before = runs().size();
        spawn::spawn_or_resume_session(*o, {.spec = spec, .repo = "repo", .issue = "ISS-1"});
        if (named) o->transport->set_session_id(key, "agent-1");
        // Its start is on record before anything can kill it.
        EXPECT_TRUE(kivo_test::eventually([&] { return runs().size() > before; }));
        SessionRecord& r = o->sessions.at(key);
        r.state = state;
        return r;
    }
    // A session without a process.
    SessionRecord& bare(const std::string& key, SessionState state) {
        SessionRecord& r = kivo_test::add_record(*o, key, state, "ISS-1");
        r.model = "opus";
        r.requested_model = "opus";
        return r;
    }
    LoopControl apply(OrchestratorOp op) { return apply_operator_op(*o, std::move(op)); }
    std::vector<std::string> ledger() {
        std::vector<std::string> rows;
        while (auto row = rig.actions.recv({}, util::no_wait)) {
            rows.push_back(row->decision + "|" + row->auto_ + "|" + row->why + "|" + row->repo +
                           "|" + row->issue);
        }
        return rows;
    }
    std::vector<OrchestratorOp> internal() {
        std::vector<OrchestratorOp> ops;
        while (auto op = o->internal_ops.recv({}, util::no_wait)) ops.push_back(std::move(*op));
        return ops;
    }
    // The agent runs that have recorded their start.
    std::vector<kivo_test::FakeAgentRecord> runs() {
        auto all = kivo_test::read_fake_agent_runs(rig.agent_record);
        std::erase_if(all, [](const kivo_test::FakeAgentRecord& run) { return !run.pid; });
        return all;
    }
    // The runs once `n` have recorded their start.
    std::vector<kivo_test::FakeAgentRecord> started_runs(size_t n) {
        EXPECT_TRUE(kivo_test::eventually([&] { return runs().size() >= n; }));
        return runs();
    }
    // The agent runs recorded so far, once `n` of them have read their first line.
    std::vector<kivo_test::FakeAgentRecord> runs_after_reads(size_t n) {
        EXPECT_TRUE(kivo_test::eventually([&] {
            const auto runs = kivo_test::read_fake_agent_runs(rig.agent_record);
            size_t read = 0;
            for (const auto& run : runs) read += run.stdin_lines.empty() ? 0 : 1;
            return read >= n;
        }));
        return kivo_test::read_fake_agent_runs(rig.agent_record);
    }
};

TEST_F(Respawn, SetOperationsFollowTheSessionState) {
    // Deferred while a turn runs; the second request overwrites the first.
    SessionRecord& running = bare("run", SessionState::running);
    apply(SetModelOp{"run", "sonnet"});
    apply(SetModelOp{"run", "haiku"});
    EXPECT_EQ(running.deferred_model, "haiku");
    EXPECT_EQ(running.requested_model, "haiku");
    EXPECT_EQ(running.model, "opus");

    // The value in effect again: the deferred change is dropped and nothing starts.
    apply(SetModelOp{"run", "opus"});
    EXPECT_FALSE(running.deferred_model);
    EXPECT_EQ(running.requested_model, "opus");

    SessionRecord& starting = bare("start", SessionState::starting);
    apply(SetPermissionModeOp{"start", "plan"});
    EXPECT_EQ(starting.deferred_permission_mode, "plan");

    // Resting while its agent owes the turn in flight (a denied request, an interrupt before
    // its start): the turn is let end first.
    SessionRecord& owing = bare("owing", SessionState::idle);
    owing.turn_in_flight = true;
    apply(SetModelOp{"owing", "sonnet"});
    EXPECT_EQ(owing.deferred_model, "sonnet");
    EXPECT_EQ(owing.state, SessionState::idle);

    // A sleeping session remembers the request for its resume; an ended one takes none.
    for (SessionState state :
         {SessionState::hibernated, SessionState::done, SessionState::failed}) {
        SessionRecord& r = bare("ended", state);
        apply(SetModelOp{"ended", "sonnet"});
        EXPECT_EQ(r.requested_model == "sonnet", state == SessionState::hibernated)
            << debug_name(state);
        EXPECT_FALSE(r.deferred_model) << debug_name(state);
        EXPECT_EQ(r.model, "opus") << debug_name(state);
    }

    // Effort "ultracode" on an idle session without a re-kick text: armed at once, deferred.
    SessionRecord& idle = bare("idle", SessionState::idle);
    apply(SetEffortOp{"idle", "ultracode"});
    EXPECT_TRUE(idle.ultracode_armed);
    EXPECT_EQ(idle.deferred_effort, "ultracode");
    EXPECT_EQ(idle.state, SessionState::idle);
    apply(SetEffortOp{"idle", "high"});
    EXPECT_FALSE(idle.ultracode_armed);

    // An unknown key changes nothing.
    apply(SetModelOp{"ghost", "sonnet"});
    EXPECT_FALSE(o->sessions.contains("ghost"));

    EXPECT_THAT(ledger(), IsEmpty());
    EXPECT_EQ(rig.latest()->seq, 0u);  // none of these publishes
    EXPECT_THAT(o->transport->session_keys(), IsEmpty());
}

TEST_F(Respawn, QueuedSessionGetsTheNewValueInItsLaunchRecord) {
    for (int i = 0; i < 5; ++i) bare("live-" + std::to_string(i), SessionState::running);
    store::SessionSpec spec;
    spec.key = "q";
    spec.dir = rig.tmp.path();
    spec.permission_mode = "default";
    spawn::prepare_session_spawn(*o, {.spec = spec, .repo = "repo", .issue = "ISS-2"});
    ASSERT_EQ(o->sessions.at("q").state, SessionState::queued);

    apply(SetPermissionModeOp{"q", "plan"});
    apply(SetModelOp{"q", "sonnet"});
    ASSERT_THAT(o->spawn_queue, SizeIs(1));
    EXPECT_EQ(o->spawn_queue[0].spec.permission_mode, "plan");
    EXPECT_EQ(o->spawn_queue[0].spec.model, "sonnet");
    EXPECT_EQ(o->sessions.at("q").requested_permission_mode, "plan");
    EXPECT_EQ(o->sessions.at("q").state, SessionState::queued);
    EXPECT_FALSE(o->transport->pid_of("q"));
}

TEST_F(Respawn, InvalidValuesAreRefusedBeforeAnythingIsKilled) {
    const struct {
        OrchestratorOp op;
        const char* row;
        const char* note;
        bool reverts;  // a refused respawn drops the deferred value; a refused request keeps it
        const char* waiting = "sonnet";  // the model deferred to the turn's end
    } cases[] = {
        {SetModelOp{"k", "Opus"},
         "model-respawn-failed|model|model → Opus: respawn failed: transport: unknown model Opus "
         "(allowed: "
         "opus|sonnet|haiku|fable or their wire-id)|k|ISS-1",
         "model-respawn failed: transport: unknown model Opus (allowed: opus|sonnet|haiku|fable or "
         "their wire-id)",
         false},
        {SetEffortOp{"k", "XHIGH"},
         "effort-respawn-failed|effort|effort → XHIGH: respawn failed: transport: unknown effort "
         "XHIGH (allowed: "
         "low|medium|high|xhigh|max|ultracode)|k|ISS-1",
         "effort-respawn failed: transport: unknown effort XHIGH (allowed: "
         "low|medium|high|xhigh|max|ultracode)",
         false},
        {SetPermissionModeOp{"k", "Plan"},
         "permode-respawn-failed|permission_mode|режим → Plan: respawn failed: respawn: unknown "
         "permission mode Plan "
         "(allowed: default|acceptEdits|bypassPermissions|plan)|k|ISS-1",
         "permode-respawn failed: respawn: unknown permission mode Plan (allowed: "
         "default|acceptEdits|bypassPermissions|plan)",
         false},
        {RespawnModelOp{"k", "gpt-9"},
         "model-respawn-failed|model|model → gpt-9: respawn failed: transport: unknown model gpt-9 "
         "(allowed: "
         "opus|sonnet|haiku|fable or their wire-id)|k|ISS-1",
         "model-respawn failed: transport: unknown model gpt-9 (allowed: opus|sonnet|haiku|fable "
         "or their wire-id)",
         true, "gpt-9"},
    };
    // Idle with a re-kick text: a valid value of any member would respawn at once.
    SessionRecord& r = live("k", SessionState::idle);
    r.rekick_prompt = "go";
    const uint32_t pid = *o->transport->pid_of("k");
    const uint64_t gen = r.gen;
    uint64_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        r.deferred_model = c.waiting;
        apply(c.op);
        EXPECT_THAT(ledger(), ElementsAre(c.row));
        EXPECT_EQ(r.watchdog, c.note);
        EXPECT_EQ(rig.latest()->seq, ++seq);
        EXPECT_EQ(r.gen, gen);
        EXPECT_EQ(r.state, SessionState::idle);
        EXPECT_EQ(o->transport->pid_of("k"), pid);
        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(r.requested_model, "opus");
        EXPECT_EQ(r.deferred_model.has_value(), !c.reverts);
        EXPECT_FALSE(r.requested_effort);
        EXPECT_FALSE(r.requested_permission_mode);
    }
    // The stored launch record never saw the bad values.
    auto stored = o->transport->spec_of("k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->spec.model, "opus");
    EXPECT_FALSE(stored->spec.effort);
    EXPECT_FALSE(stored->spec.permission_mode);
}

TEST_F(Respawn, IdleSessionRespawnsAtOnceAndHandsQueuedInputOn) {
    SessionRecord& r = live("k", SessionState::idle);
    r.input_queue.push_back({.text = "later", .images = {}, .id = 1});
    const uint32_t old_pid = *o->transport->pid_of("k");

    apply(SetModelOp{"k", "sonnet"});

    EXPECT_FALSE(alive(old_pid));
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_TRUE(r.idle_on_init);
    EXPECT_FALSE(r.turn_in_flight);
    EXPECT_EQ(r.gen, o->gen_counter);
    EXPECT_EQ(r.process_gen, r.gen);
    EXPECT_EQ(r.model, "sonnet");
    EXPECT_EQ(r.requested_model, "sonnet");
    EXPECT_FALSE(r.deferred_model);
    EXPECT_TRUE(r.resume_born);
    EXPECT_EQ(r.watchdog, "model → sonnet (resume)");
    EXPECT_THAT(
        ledger(),
        ElementsAre(
            "model-respawn|model|model → sonnet: resume-respawn на границе turn'а|k|ISS-1"));
    EXPECT_EQ(rig.latest()->seq, 1u);
    EXPECT_EQ(rig.latest()->sessions.at(0).watchdog, "model → sonnet (resume)");

    // Without a re-kick text the queued input follows through DeliverQueued.
    const auto ops = internal();
    ASSERT_THAT(ops, SizeIs(1));
    EXPECT_EQ(std::get<DeliverQueuedOp>(ops[0]).key, "k");

    // The new process resumes the conversation with the new model; its events carry the new
    // generation.
    const auto runs = started_runs(2);
    ASSERT_THAT(runs, SizeIs(2));
    EXPECT_THAT(runs[1].argv, Contains("claude-sonnet-4-6"));
    const auto resume = std::find(runs[1].argv.begin(), runs[1].argv.end(), "--resume");
    ASSERT_NE(resume, runs[1].argv.end());
    EXPECT_EQ(*(resume + 1), "agent-1");
    EXPECT_EQ(o->transport->spec_of("k")->spec.model, "sonnet");

    // That operation hands the waiting turn to the new process.
    apply(ops[0]);
    kivo_test::settle_deliveries(*o);
    EXPECT_THAT(r.input_queue, IsEmpty());
    const auto after = runs_after_reads(1);
    ASSERT_THAT(after, SizeIs(2));
    ASSERT_THAT(after[1].stdin_lines, SizeIs(1));
    EXPECT_THAT(after[1].stdin_lines[0], HasSubstr(R"("text":"later")"));
}

// A session whose agent named no conversation has none to resume: the new process starts a
// blank one, and the note says so instead of claiming a resume.
TEST_F(Respawn, ARespawnWithNoConversationToResumeSaysItStartsANewOne) {
    SessionRecord& r = live("k", SessionState::idle, /*named=*/false);

    apply(SetModelOp{"k", "sonnet"});

    const auto after = started_runs(2);
    ASSERT_THAT(after, SizeIs(2));
    EXPECT_THAT(after[1].argv, ::testing::Not(Contains("--resume")));
    EXPECT_EQ(r.model, "sonnet");
    EXPECT_EQ(r.watchdog, "model → sonnet (новый разговор: агент не назвал свой)");
    EXPECT_EQ(rig.latest()->sessions.at(0).watchdog, r.watchdog);
}

TEST_F(Respawn, WaitingGateRespawnsAtOnceAndSendsTheReKickWithTheUltracodeKeyword) {
    SessionRecord& r = live("ISS-1", SessionState::waiting_gate);
    r.rekick_prompt = "fix it";
    r.requested_effort = "ultracode";
    o->pending.push_back({.request_id = "t1",
                          .session_key = "ISS-1",
                          .issue = "ISS-1",
                          .prompt = "Bash: ls",
                          .verification = "",
                          .seq = 1,
                          .requested_at = 1});

    // Its sender hears which requests the respawn denied.
    auto [tx, rx] = util::oneshot<SettingOutcome>();
    apply(SetPermissionModeOp{
        .key = "ISS-1", .mode = "plan", .outcome = OpReply<SettingOutcome>(std::move(tx))});

    EXPECT_THAT(o->pending, IsEmpty());  // the session's gates were ended first
    EXPECT_EQ(rx.recv({}, util::no_wait), SettingOutcome{.denied = {"t1"}});
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_FALSE(r.ultracode_armed);  // the keyword travels with the re-kick instead
    EXPECT_EQ(r.permission_mode, "plan");
    EXPECT_EQ(r.watchdog, "режим → plan (resume)");
    EXPECT_THAT(internal(), IsEmpty());
    EXPECT_THAT(ledger(), ElementsAre("permode-respawn|permission_mode|режим → plan: "
                                      "resume-respawn на границе turn'а|ISS-1|ISS-1"));

    const auto runs = runs_after_reads(1);
    ASSERT_THAT(runs, SizeIs(2));
    EXPECT_THAT(runs[1].argv, Contains("plan"));
    ASSERT_THAT(runs[1].stdin_lines, SizeIs(1));
    // Its request was cut by the respawn: it is told so, then given its task again.
    const auto turn = nlohmann::json::parse(runs[1].stdin_lines[0]);
    EXPECT_EQ(turn["message"]["content"][0]["text"],
              "ultracode\n\n" + fmt::format(fmt::runtime(kSettingCutOffPrompt), "режим → plan") +
                  "\n\nfix it");
}

// Every setting change answers its sender, with none denied where nothing waited or nothing was
// respawned: an ended session, one asleep, one whose change waits for its turn's end.
TEST_F(Respawn, ASettingChangeThatDeniesNothingSaysSo) {
    live("run", SessionState::running);
    bare("ended", SessionState::done);
    live("stopping", SessionState::idle);
    o->sessions.at("stopping").ending = TurnEvent::stopped;
    const struct {
        const char* key;
        SettingOutcome outcome;
    } cases[] = {
        {"run", {}},
        {"ghost", {}},  // no session: the route has refused it already
        {"ended", {.not_applied = "has ended"}},
        {"stopping", {.not_applied = "is being ended (остановлено оператором)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto [tx, rx] = util::oneshot<SettingOutcome>();
        apply(SetModelOp{.key = c.key, .model = "sonnet", .outcome = OpReply<SettingOutcome>(std::move(tx))});
        EXPECT_EQ(rx.recv({}, util::no_wait), c.outcome);
    }
    // What was not applied is not asked for either.
    EXPECT_NE(o->sessions.at("stopping").requested_model, std::optional<std::string>("sonnet"));
}

TEST_F(Respawn, TwoRequestsWhileRunningGiveOneRespawnAtTheTurnEnd) {
    SessionRecord& r = live("k", SessionState::running);
    r.input_queue.push_back({.text = "later", .images = {}, .id = 1});
    apply(SetModelOp{"k", "sonnet"});
    apply(SetModelOp{"k", "haiku"});
    EXPECT_THAT(runs(), SizeIs(1));

    handle_session_event(
        *o,
        {"k", r.process_gen,
         transport::StreamEvent{transport::StreamEvent::Result{.session_id = {},
                                                               .subtype = {},
                                                               .is_error = false,
                                                               .raw = nlohmann::json::object()}}});
    auto ops = internal();
    ASSERT_THAT(ops, SizeIs(1));  // the respawn comes first; queued input waits for it
    ASSERT_TRUE(std::holds_alternative<RespawnModelOp>(ops[0]));
    EXPECT_EQ(std::get<RespawnModelOp>(ops[0]).model, "haiku");

    apply(std::move(ops[0]));
    EXPECT_EQ(r.model, "haiku");
    EXPECT_THAT(started_runs(2), SizeIs(2));
    ops = internal();
    ASSERT_THAT(ops, SizeIs(1));
    EXPECT_TRUE(std::holds_alternative<DeliverQueuedOp>(ops[0]));
}

// The respawn a turn's end asked for applies what waits when it is served: a change the
// operator made in between, to another value or back to the one in effect, is the last word;
// either way the turn that waited behind it goes out next.
TEST_F(Respawn, AChangeAfterTheTurnEndAskedForItsRespawnIsTheLastWord) {
    const struct {
        const char* name;
        const char* then;       // the operator's effort after the turn's end
        const char* in_effect;  // the effort of the process at the end
        size_t runs;            // agent processes started in all
    } cases[] = {
        {"another value", "low", "low", 2},
        {"back to the value in effect", "high", "high", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("k-") + c.then;
        const size_t before = runs().size();
        SessionRecord& r = live(key, SessionState::running);
        r.effort = "high";
        r.requested_effort = "high";
        r.input_queue.push_back({.text = "later", .images = {}, .id = 1});
        apply(SetEffortOp{key, "medium"});
        ASSERT_EQ(r.deferred_effort, "medium");

        handle_session_event(
            *o, {key, r.process_gen,
                 transport::StreamEvent{transport::StreamEvent::Result{
                     .session_id = {}, .subtype = {}, .is_error = false,
                     .raw = nlohmann::json::object()}}});
        auto ops = internal();
        ASSERT_THAT(ops, SizeIs(1));
        ASSERT_TRUE(std::holds_alternative<RespawnEffortOp>(ops[0]));
        EXPECT_EQ(std::get<RespawnEffortOp>(ops[0]).level, "medium");

        // The operator's next word comes before the respawn is served.
        apply(SetEffortOp{key, c.then});
        (void)internal();
        apply(std::move(ops[0]));
        EXPECT_EQ(o->sessions.at(key).effort, c.in_effect);
        EXPECT_EQ(o->sessions.at(key).requested_effort, c.then);
        EXPECT_FALSE(o->sessions.at(key).deferred_effort);
        EXPECT_THAT(started_runs(before + c.runs), SizeIs(before + c.runs));
        ops = internal();
        EXPECT_TRUE(std::ranges::any_of(
            ops, [](const OrchestratorOp& op) { return std::holds_alternative<DeliverQueuedOp>(op); }))
            << "the waiting turn is left in the queue";
        if (c.runs == 2) {
            const auto last = runs().back();
            const auto at = std::ranges::find(last.argv, "--effort");
            ASSERT_NE(at, last.argv.end());
            EXPECT_EQ(*(at + 1), c.then);
        }
    }
}

TEST_F(Respawn, UnconfirmedKillKeepsTheOldValueAndCallsAPerson) {
    // No process to confirm dead: the transport cannot confirm an exit for it.
    SessionRecord& r = bare("k", SessionState::idle);
    r.deferred_model = "sonnet";
    apply(RespawnModelOp{"k", "sonnet"});

    EXPECT_TRUE(r.needs_human);
    EXPECT_EQ(r.watchdog, "kill не подтверждён за таймаут — respawn отменён, к человеку");
    EXPECT_EQ(r.requested_model, "opus");
    EXPECT_FALSE(r.deferred_model);
    EXPECT_EQ(r.model, "opus");
    EXPECT_THAT(
        ledger(),
        ElementsAre("respawn-kill-unconfirmed|model|kill не подтверждён за таймаут — respawn "
                    "поверх живого дерева отменён|k|ISS-1"));
    EXPECT_EQ(rig.latest()->seq, 1u);
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT run_id FROM actions"), "daemon");

    // The same with a live process that outlives the (here zero) confirmation time.
    o->config.kill_confirm_timeout = 0s;
    SessionRecord& slow = live("slow", SessionState::waiting_gate);
    const uint64_t gen = slow.gen;
    apply(SetEffortOp{"slow", "high"});
    EXPECT_EQ(slow.gen, gen);
    EXPECT_TRUE(slow.needs_human);
    EXPECT_FALSE(slow.requested_effort);
    EXPECT_THAT(ledger(), ElementsAre(HasSubstr("respawn-kill-unconfirmed|effort|")));
    EXPECT_THAT(runs(), SizeIs(1));
}

TEST_F(Respawn, FailedStartKeepsTheSessionAsItWas) {
    const std::string copy = rig.tmp / "agent-copy";
    std::filesystem::copy_file(kivo_test::fake_agent_path(), copy);
    o->transport = rig.transport_for(copy);
    SessionRecord& r = live("k", SessionState::idle);
    const uint64_t gen = r.gen;
    std::filesystem::remove(copy);

    apply(SetModelOp{"k", "sonnet"});

    const std::string e =
        "transport: claude binary not found (PATH + known dirs; set KIVO_CLAUDE_BIN)";
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_EQ(r.gen, gen);
    EXPECT_EQ(r.model, "opus");
    EXPECT_EQ(r.requested_model, "opus");
    EXPECT_EQ(r.watchdog, "model-respawn failed: " + e);
    EXPECT_THAT(ledger(),
                ElementsAre("model-respawn-failed|model|model → sonnet: respawn failed: " + e +
                            "|k|ISS-1"));
    EXPECT_THAT(internal(), IsEmpty());
    EXPECT_EQ(rig.latest()->seq, 1u);
}

TEST(ReKick, UndeliveredReKickIsOneWarning) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    kivo_test::LogCapture logs;
    rekick_after_respawn(o.transport, "nobody", "go", "effort re-kick not delivered");
    const auto lines = logs.lines_with("effort re-kick not delivered");
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("kivo_core::orchestrator::respawn"));
    EXPECT_THAT(lines[0], HasSubstr("key=nobody"));
    EXPECT_THAT(lines[0], HasSubstr("transport: no such session nobody"));
}

}  // namespace
}  // namespace kivo_core::orchestrator::respawn
