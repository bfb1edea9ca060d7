#include "core/orchestrator/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/orchestrator_rig.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::SizeIs;

struct Ops : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;

    void SetUp() override {
        o.emplace(std::move(*rig.init));
        SessionRecord r = SessionRecord::fresh("A", o->next_gen());
        r.state = SessionState::running;
        r.issue = "ISS-1";
        o->sessions.insert_or_assign("A", std::move(r));
    }
    LoopControl apply(OrchestratorOp op) { return apply_operator_op(*o, std::move(op)); }
    int64_t events(std::string_view run_id) {
        return kivo_test::query_int(rig.db, "SELECT count(*) FROM stream_events WHERE run_id = '" +
                                                std::string(run_id) + "'");
    }
};

TEST_F(Ops, ShutdownStopsAndChangesNothing) {
    EXPECT_EQ(apply(ShutdownOp{}), LoopControl::stop);
    EXPECT_EQ(o->sessions.at("A").state, SessionState::running);
    EXPECT_EQ(rig.latest()->seq, 0u);
}

TEST_F(Ops, HookSignalChecksTheGenerationAndStoresTheClassifiedEvent) {
    const nlohmann::json payload = {{"hook_event_name", "Notification"}, {"message", "Claude needs your permission"}};
    // An earlier process's signal: nothing stored, nothing published.
    EXPECT_EQ(apply(HookSignalOp{.key = "A", .gen = 99, .env = payload}), LoopControl::proceed);
    EXPECT_EQ(events("daemon"), 0);
    EXPECT_EQ(rig.latest()->seq, 0u);

    apply(HookSignalOp{.key = "A", .gen = 1, .env = payload});
    EXPECT_EQ(events("daemon"), 1);
    EXPECT_EQ(rig.latest()->seq, 1u);
    auto announced = rig.announcements.recv({}, util::no_wait);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->key, "A");
    EXPECT_EQ(nlohmann::json::parse(announced->event).value("kind", ""), "hook");
    EXPECT_EQ(announced->seq, kivo_test::query_int(rig.db, "SELECT max(seq) FROM stream_events"));

    // An unknown key stores and publishes too.
    apply(HookSignalOp{.key = "ghost", .gen = 5, .env = payload});
    EXPECT_EQ(events("daemon"), 2);
    EXPECT_EQ(rig.latest()->seq, 2u);

    // Without a generation the signal is the current process's.
    o->sessions.at("A").needs_input = false;
    apply(HookSignalOp{.key = "A", .gen = std::nullopt, .env = payload});
    EXPECT_EQ(events("daemon"), 3);
    EXPECT_TRUE(o->sessions.at("A").needs_input);
}

TEST_F(Ops, MarkAutoRoutesLaterEventsToTheGoalRun) {
    apply(RecordEventOp{.key = "A", .event = {{"kind", "wave"}}});
    apply(MarkAutoOp{.key = "A", .run_id = std::nullopt});
    apply(RecordEventOp{.key = "A", .event = {{"kind", "wave"}}});
    EXPECT_EQ(events("daemon"), 2);
    EXPECT_TRUE(rig.gates->is_auto("A"));

    apply(MarkAutoOp{.key = "A", .run_id = "goal-1"});
    apply(RecordEventOp{.key = "A", .event = {{"kind", "wave"}}});
    apply(HookSignalOp{.key = "A", .gen = 1, .env = nlohmann::json::object()});
    EXPECT_EQ(events("goal-1"), 2);
    EXPECT_EQ(o->run_id_for("A"), "goal-1");
    EXPECT_EQ(rig.latest()->seq, 1u);  // only the hook signal published
}

TEST_F(Ops, ThirdSummaryFailureStoresOneMarker) {
    SessionRecord& r = o->sessions.at("A");
    r.summary_seq = 12;
    for (int i = 0; i < 2; ++i) {
        r.summary_requested_seq = 12;
        apply(SummaryFailedOp{.key = "A", .for_seq = 12});
        EXPECT_FALSE(r.summary_requested_seq);
    }
    r.summary_requested_seq = 12;
    apply(SummaryFailedOp{.key = "A", .for_seq = 12});
    EXPECT_EQ(r.summary_requested_seq, 12);
    EXPECT_EQ(r.summary_failures, 3u);
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT event FROM stream_events"),
              R"({"failed":true,"for_seq":12,"kind":"summary"})");

    // A stale sequence number changes nothing.
    apply(SummaryFailedOp{.key = "A", .for_seq = 11});
    EXPECT_EQ(r.summary_failures, 3u);
    EXPECT_EQ(events("daemon"), 1);
    EXPECT_EQ(rig.latest()->seq, 0u);
}

TEST_F(Ops, TokenRecordsCountAlikeAndPublish) {
    apply(RecordSummaryTokensOp{.tokens = 40});
    EXPECT_EQ(rig.latest()->credit.used, 40u);
    apply(RecordReportTokensOp{.tokens = 40});
    EXPECT_EQ(rig.latest()->credit.used, 80u);
    EXPECT_THAT(o->credit.entries, SizeIs(2));
    EXPECT_EQ(rig.latest()->seq, 2u);
}

TEST_F(Ops, PresenceModeAndGateResolutionPublishNothing) {
    apply(SetPresenceOp{.key = "A"});
    EXPECT_EQ(o->sessions.at("A").operator_seen_at, rig.clock.mono_now());
    apply(SetPresenceOp{.key = "ghost"});
    EXPECT_FALSE(o->sessions.contains("ghost"));
    apply(SetModeOp{.key = "A", .mode = gate::Autonomy::all});
    EXPECT_EQ(rig.gates->mode_of("A:sub"), gate::Autonomy::all);
    apply(ResolveGateOp{.tool_use_id = "unknown", .decision = gate::Deny{"no"}});
    EXPECT_EQ(rig.latest()->seq, 0u);
}

// The orchestrator is the gate bus's only reader, so the operator's decision must reach it
// without waiting for room on that bus: on a full bus its Resolved is handled in place.
TEST_F(Ops, ResolvingAGateNeverWaitsForRoomOnTheGateBus) {
    auto [registry, bus] =
        gate::GateRegistry::create(std::make_unique<store::SqliteGateStore>(rig.db));
    o->gate_registry = registry;
    o->sessions.at("A").state = SessionState::waiting_gate;
    auto request = [&](const std::string& id) {
        gate::GateRequest g{.session_key = "A", .tool_use_id = id, .tool_name = "Edit",
                            .action_class = "write", .input = nlohmann::json::object(),
                            .id = 0, .requested_at = 1};
        auto inserted = registry->store().insert(g);
        EXPECT_TRUE(inserted);
        g.id = inserted ? inserted->id : 0;
        return g;
    };
    // t1's Requested was taken off the bus; t2's still waits behind a full bus.
    handle_gate_event(*o, gate::GateRequested{request("t1")});
    const gate::GateRequest t2 = request("t2");
    while (registry->offer(gate::GateEscalated{"B", "x", {}, 0})) {
    }
    ASSERT_EQ(bus.size(), gate::GateRegistry::kBusCapacity);
    const uint64_t before = rig.latest()->seq;

    apply(ResolveGateOp{.tool_use_id = "t1", .decision = gate::Deny{"no"}});
    apply(ResolveGateOp{.tool_use_id = "t2", .decision = gate::Allow{}});
    EXPECT_TRUE(o->pending.empty());
    EXPECT_EQ(o->sessions.at("A").state, SessionState::idle);  // the last decision was t1's denial
    EXPECT_GT(rig.latest()->seq, before);
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT status FROM gates WHERE tool_use_id = 't1'"), "denied");
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT status FROM gates WHERE tool_use_id = 't2'"), "allowed");
    // t2's late Requested finds it decided and leaves nothing pending.
    handle_gate_event(*o, gate::GateRequested{t2});
    EXPECT_TRUE(o->pending.empty());
    EXPECT_TRUE(o->gates_resolved_in_place.empty());

    // With room on the bus the Resolved goes there, after whatever the bus already holds.
    while (bus.recv({}, util::no_wait)) {
    }
    handle_gate_event(*o, gate::GateRequested{request("t3")});
    apply(ResolveGateOp{.tool_use_id = "t3", .decision = gate::Allow{}});
    EXPECT_EQ(o->pending.size(), 1u);
    auto queued = bus.recv({}, util::no_wait);
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<gate::GateResolved>(*queued).tool_use_id, "t3");
}

// What a question on the ops channel is answered: whether the key has a record in any state
// (a queued one and an ended one included, a deleted one not), and whether a decision decided
// its gate (once only).
TEST_F(Ops, QuestionsAboutASessionAndADecisionAreAnswered) {
    // The answer `send` gets through `reply`, which the operation it builds carries.
    auto answer_to = [&](auto send) {
        auto [tx, rx] = util::oneshot<bool>();
        apply(send(OpReply<bool>(std::move(tx))));
        auto answer = rx.recv({}, util::no_wait);
        EXPECT_TRUE(answer);
        return answer.value_or(false);
    };
    auto has = [&](const std::string& key) {
        return answer_to([&](OpReply<bool> reply) -> OrchestratorOp {
            return HasSessionOp{.key = key, .has = std::move(reply)};
        });
    };
    kivo_test::add_record(*o, "Q", SessionState::queued);
    kivo_test::add_record(*o, "D", SessionState::done);
    EXPECT_TRUE(has("A"));
    EXPECT_TRUE(has("Q"));
    EXPECT_TRUE(has("D"));
    EXPECT_FALSE(has("ghost"));
    apply(DeleteSessionOp{.key = "D"});
    EXPECT_FALSE(has("D"));

    ASSERT_TRUE(rig.gates->store().insert({.session_key = "A", .tool_use_id = "t1",
                                           .tool_name = "Edit", .action_class = "write",
                                           .input = nlohmann::json::object(), .id = 0,
                                           .requested_at = 1}));
    auto decide = [&](const std::string& id) {
        return answer_to([&](OpReply<bool> reply) -> OrchestratorOp {
            return ResolveGateOp{.tool_use_id = id, .decision = gate::Allow{}, .decided = std::move(reply)};
        });
    };
    EXPECT_TRUE(decide("t1"));
    EXPECT_FALSE(decide("t1"));
    EXPECT_FALSE(decide("unknown"));
}

}  // namespace
}  // namespace kivo_core::orchestrator
