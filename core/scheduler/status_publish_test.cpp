/*
 * Checks publish_goal_status through a real watch: each test moves the sender into a
 * StatusContext, publishes, and reads back what the receiver holds. The value read must combine
 * the progress record with the context's stage and slot waits and the wave and end passed in. The
 * watch's version shows whether a publication was stored or dropped.
 */
#include "core/scheduler/status_publish.h"

#include <gtest/gtest.h>

namespace kivo_core::scheduler {
namespace {

// Leaves wave, stage, slot waits and end unset, so whatever a reader finds there came from the
// publisher.
GoalProgress sample_progress() {
    GoalProgress p;
    p.verify_history = {{.issue = "ENG-1", .sweep = 1, .wave = 1, .attempt = 1,
                         .verdict = Verdict::Fail, .reason = "r", .at = 5}};
    p.issues = {{"ENG-1", "Задача", "In Progress"}};
    p.proof_issues = {{.issue = "ENG-1", .profile = "fast", .cache = "miss"}};
    p.escalations = {"esc"};
    p.parked = {"ENG-9"};
    p.outcomes = {{"ENG-1", IssueOutcome::verified(Verdict::Fail)}};
    p.spawn_waves = {{"ENG-1", 1}};
    p.sweep = 2;
    return p;
}

TEST(StatusPublishTest, PublishesAnIndependentCopyWithTheCallersWaveStageAndEnd) {
    auto [tx, rx] = util::watch(GoalProgress{});
    StatusContext ctx{.status = std::move(tx), .stage = Stage::Waves,
                      .slot_waits = {{"executor", 1500}}};
    GoalProgress progress = sample_progress();

    publish_goal_status(ctx, progress, {"ENG-1"}, std::nullopt);
    // Later changes of the runner's own record do not reach the published value.
    progress.escalations.push_back("later");
    ctx.slot_waits["executor"] = 9;

    // Built afresh, since `progress` now also holds "later"; the slot wait must still read 1500,
    // not 9.
    GoalProgress want = sample_progress();
    want.wave = {"ENG-1"};
    want.stage = Stage::Waves;
    want.slot_waits = {{"executor", 1500}};
    EXPECT_EQ(rx.get(), want);
    EXPECT_EQ(rx.version(), 1u);
}

TEST(StatusPublishTest, AReaderSeesOnlyTheLatestOfTwoPublications) {
    auto [tx, rx] = util::watch(GoalProgress{});
    StatusContext ctx{.status = std::move(tx)};
    GoalProgress progress = sample_progress();
    publish_goal_status(ctx, progress, {"ENG-1"}, std::nullopt);
    ctx.stage = Stage::RateLimited;
    // The empty wave must replace {"ENG-1"}, not add to it.
    publish_goal_status(ctx, progress, {}, RunEnd::NoProgress);

    // One read takes in both publications, so the second read below finds nothing new and times
    // out.
    auto seen = rx.changed({});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->end, RunEnd::NoProgress);
    EXPECT_EQ(seen->stage, Stage::RateLimited);
    EXPECT_TRUE(seen->wave.empty());
    EXPECT_EQ(rx.changed({}, util::no_wait), std::unexpected(util::WaitError::timed_out));
}

TEST(StatusPublishTest, WithoutAWatchOrAReaderNothingChanges) {
    StatusContext unwatched;
    publish_goal_status(unwatched, sample_progress(), {"ENG-1"}, std::nullopt);  // only drops

    auto [tx, rx] = util::watch(GoalProgress{});
    StatusContext ctx{.status = std::move(tx)};
    publish_goal_status(ctx, sample_progress(), {"ENG-1"}, std::nullopt);
    // Drops the only receiver while ctx keeps the sender.
    rx = util::WatchReceiver<GoalProgress>();  // the goal task ended
    publish_goal_status(ctx, GoalProgress{}, {"ENG-2"}, RunEnd::Converged);

    // A new reader finds version 1 and the first wave: the publication made without readers was
    // not stored for later.
    auto late = ctx.status->subscribe();
    EXPECT_EQ(late.version(), 1u);
    EXPECT_EQ(late.get().wave, std::vector<std::string>{"ENG-1"});
}

}  // namespace
}  // namespace kivo_core::scheduler
