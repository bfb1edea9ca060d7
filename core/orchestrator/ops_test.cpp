#include "core/orchestrator/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo_core::orchestrator
