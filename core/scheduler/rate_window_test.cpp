/*
 * Checks how long, and how visibly, a run waits for a tracker that limits, fails or delays its
 * resolves. Two table tests pin the pause arithmetic. The fixture tests script the fake tracker's
 * replies by request number, call wait_linear_window or park_rate_limit, and compare what the call
 * left behind: journal rows in order, the published status and its version, the log, and how far
 * the manual clock moved. Request counter, clock, journal and status last as long as one fixture,
 * so a test that makes two calls sees the sum of both unless it resets them.
 */
#include "core/scheduler/rate_window.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/scheduler/journal.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using kivo_test::FakeReply;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

TEST(RateLimitPause, TheTrackersTimeCappedAtAMinuteAndNeverZero) {
    // 200 s is cut to the 60 s cap and a missing time takes the same 60 s, while 0 s is raised to
    // 1 s. The 1500 ms case shows that a time between the bounds passes through without rounding
    // to whole seconds.
    const std::pair<std::optional<std::chrono::nanoseconds>, std::chrono::nanoseconds> cases[] = {
        {200s, 60s}, {20s, 20s}, {std::nullopt, 60s}, {60s, 60s}, {0s, 1s}, {1500ms, 1500ms},
    };
    for (const auto& [retry, pause] : cases) {
        // In a failure message -1 marks the case without a retry time, which a count of 0 would
        // confuse with the 0 s case.
        EXPECT_EQ(rate_limit_pause(retry), pause) << (retry ? retry->count() : -1);
    }
}

constexpr std::string_view kIssueAnswer = R"({"data":{"issue":{"identifier":"ABC-1"}}})";

// The tracker's 429; an empty `retry_after` sends no retry time.
FakeReply rate_limited(std::string_view retry_after) {
    kivo_test::FieldList headers;
    // Leaving the header out differs from sending "0": without it the pause is 60 s, with "0" it
    // is 1 s.
    if (!retry_after.empty()) headers.emplace_back("Retry-After", std::string(retry_after));
    return {.status = 429,
            .headers = std::move(headers),
            .body = "",
            .delay = {},
            .drop = FakeReply::Drop::None};
}

// A run over a real store, its own manual clock (pauses move it) and a status watch, resolving
// through a tracker fake whose budget stays out of the way: a rate-limited resolve is the
// tracker's 429, tried by the client four times.
class RateWindowTest : public testing::Test {
  protected:
    // Turns request numbers into resolves: counting both from 0, failed resolve k begins at
    // request 4k, so request 4 is the first one of the second resolve. The 503 test counts on the
    // same four tries.
    static constexpr int kRequestsPerLimitedResolve = 4;

    RateWindowTest() : linear(0, /*budget_on=*/false) {
        auto db = store::SqliteGateStore::open(dir / "core.db");
        auto runs = store::RunStore::create(db.value());
        // The two ends of one watch: the context publishes through the sender, and the tests read
        // the latest value and the number of publications from the receiver. The version is still
        // 0 while nothing has been published.
        auto [tx, rx] = util::watch(GoalProgress{});
        status = std::move(rx);
        context.status = std::move(tx);
        context.store = std::move(runs.value());
        context.run_id = "goal-1";
        context.clock = &clock;
        context.stop = stop.get_token();
        context.target = "ABC-1";
    }

    // The first `limited` resolves are rate limited with `retry_after`; then the issue comes.
    void script(int limited, std::string retry_after = "200") {
        linear.fake.set_handler([this, limited, retry_after](const kivo_test::RecordedRequest&) {
            // Numbers the requests from 0. With limited = 31, requests 0 to 123 get the 429 and
            // request 124 gets the issue.
            const int n = served++;
            // Taken at this request because the first park is over by then and the second resolve
            // has just begun, so it shows what was published during the wait and not only after
            // it.
            if (n == kRequestsPerLimitedResolve) seen_stage = static_cast<int>(status.get().stage);
            if (n < limited * kRequestsPerLimitedResolve) return rate_limited(retry_after);
            return FakeReply::json(std::string(kIssueAnswer));
        });
    }

    // The run's rows in stored order, each flattened to "decision|why", so that one comparison
    // checks kinds, texts and order together.
    std::vector<std::string> journal() const {
        std::vector<std::string> out;
        for (const auto& row : context.store->load_run_state(context.run_id).value().actions) {
            out.push_back(row.decision + "|" + row.why);
        }
        return out;
    }

    std::chrono::nanoseconds elapsed() const { return clock.mono_now() - start; }

    // Declared first and so destroyed last: the context, which holds the store, is gone before the
    // directory its database lies in.
    kivo_test::TempDir dir;
    util::ManualClock clock;
    // Needs the clock declared above it, since members are initialised in declaration order.
    const util::MonoTime start = clock.mono_now();
    std::stop_source stop;
    kivo_test::FakeLinear linear;
    GoalProgress progress;
    util::WatchReceiver<GoalProgress> status;
    RunnerContext context;
    // Atomic, like the stage below, because wait_linear_window resolves off the test's thread
    // while the handler counts.
    std::atomic<int> served{0};
    std::atomic<int> seen_stage{-1};  // the published stage when the second resolve went out
};

TEST_F(RateWindowTest, AResolveThatSucceedsAtOnceOnlyJournalsWhereItCameFrom) {
    // Built with 45 where the fixture passes 0: here the second resolve is a cache hit, while the
    // fixture's tracker is asked again on a second call.
    kivo_test::FakeLinear cached(45, false);
    cached.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(std::string(kIssueAnswer));
    });
    // A stage other than the context's initial Planning, so that a stage put back can be told from
    // one merely reset.
    context.stage = Stage::Waves;

    for (int i = 0; i < 2; ++i) {
        auto resolved = wait_linear_window(context, cached.client, progress);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->target.issues.at(0).identifier, "ABC-1");
    }

    EXPECT_THAT(journal(), ElementsAre("resolve-cache|miss", "resolve-cache|hit"));
    EXPECT_EQ(context.stage, Stage::Waves);
    EXPECT_EQ(status.version(), 0u);  // nothing to tell: no park, no slow resolve
    EXPECT_THAT(progress.escalations, IsEmpty());
    // Two resolves but one request: the hit never reached the tracker.
    EXPECT_EQ(cached.fake.request_count(), 1u);
}

TEST_F(RateWindowTest, ParksThroughAClosedWindowEscalatesOnceAndResumesWithTheStageRestored) {
    // One limited resolve more than the patience holds: 30 pauses of 60 s make exactly 1800 s, and
    // the 31st shows that parking goes on after the escalation.
    script(31);
    context.stage = Stage::Waves;

    auto resolved = wait_linear_window(context, linear.client, progress);

    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->target.issues.at(0).identifier, "ABC-1");
    // The row gives both numbers, the tracker's 200 s and the capped 60 s. The 200 does not count
    // down because the fake sends the same header each time.
    const std::string park =
        "rate-limit-park|linear rate limit: окно ещё 200 с — прогон припаркован на 60 с, работа "
        "волн сохранена";
    const std::string escalation =
        "Linear rate limit: прогон ждёт окно уже 30 мин — гейты исправны, нужен оператор";
    std::vector<std::string> expected(30, park);
    // Comes after 30 park rows (1800 s waited) and before the 31st. The last pause must not add a
    // second one.
    expected.push_back("rate-limit-escalate|" + escalation);
    expected.push_back(park);
    expected.push_back(
        "rate-limit-resume|окно Linear открылось через 1860 с — прогон продолжает "
        "работу");
    expected.push_back("resolve-cache|miss");
    EXPECT_THAT(journal(), ElementsAreArray(expected));
    // The operator's list holds the same text as the journal row, once.
    EXPECT_THAT(progress.escalations, ElementsAre(escalation));
    EXPECT_EQ(elapsed(), 1860s);

    // Parked: the stage went to rate_limited and was published once, before the second resolve;
    // the pauses published nothing; the resume restored and published the stage.
    EXPECT_EQ(seen_stage.load(), static_cast<int>(Stage::RateLimited));
    EXPECT_EQ(context.stage, Stage::Waves);
    EXPECT_EQ(status.version(), 2u);
    EXPECT_EQ(status.get().stage, Stage::Waves);
    EXPECT_EQ(status.get().escalations, progress.escalations);
    EXPECT_EQ(status.get().end, std::nullopt);
}

TEST_F(RateWindowTest, PausesOfOneCallAddUpAndThoseOfEarlierCallsDoNot) {
    script(2, "");  // no retry time: 60 s each
    auto first = wait_linear_window(context, linear.client, progress);
    ASSERT_TRUE(first) << first.error();
    // The script does not reset the counter. The first call used 9 requests (two limited resolves
    // of four, then the answer), so without this line the next script, which limits only requests
    // 0 to 3, would answer at once and nothing would park.
    served = 0;
    script(1, "20");
    auto second = wait_linear_window(context, linear.client, progress);
    ASSERT_TRUE(second) << second.error();

    EXPECT_THAT(journal(),
                ElementsAre("rate-limit-park|linear rate limit — прогон припаркован на 60 с, "
                            "работа волн сохранена",
                            "rate-limit-park|linear rate limit — прогон припаркован на 60 с, "
                            "работа волн сохранена",
                            "rate-limit-resume|окно Linear открылось через 120 с — прогон "
                            "продолжает работу",
                            "resolve-cache|miss",
                            "rate-limit-park|linear rate limit: окно ещё 20 с — прогон "
                            "припаркован на 20 с, работа волн сохранена",
                            "rate-limit-resume|окно Linear открылось через 20 с — прогон "
                            "продолжает работу",
                            "resolve-cache|miss"));
    // The clock runs on over both calls, 2 × 60 s + 20 s, whereas the second resume row tells only
    // its own 20 s.
    EXPECT_EQ(elapsed(), 140s);
    EXPECT_EQ(context.stage, Stage::Planning);
}

TEST_F(RateWindowTest, AZeroRetryTimePausesOneSecond) {
    // A pause of 0 s would send again at once, as fast as the tracker answers, and the waited
    // time would never grow towards the escalation.
    script(3, "0");
    auto resolved = wait_linear_window(context, linear.client, progress);
    ASSERT_TRUE(resolved) << resolved.error();
    // The row keeps the tracker's own 0 s next to the 1 s really slept, and the resume row adds up
    // the sleeps: 3 × 1 s.
    const std::string park =
        "rate-limit-park|linear rate limit: окно ещё 0 с — прогон припаркован на 1 с, работа "
        "волн сохранена";
    EXPECT_THAT(journal(), ElementsAre(park, park, park,
                                       "rate-limit-resume|окно Linear открылось через 3 с — "
                                       "прогон продолжает работу",
                                       "resolve-cache|miss"));
    EXPECT_EQ(elapsed(), 3s);
}

TEST_F(RateWindowTest, AnotherTrackerErrorEndsTheWaitWithItsText) {
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(R"({"data":{"issue":null}})");
    });
    auto resolved = wait_linear_window(context, linear.client, progress);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "linear: not found: ABC-1");
    // Not even a resolve-cache row: that one is written for a resolve that gave an outcome.
    EXPECT_THAT(journal(), IsEmpty());
    EXPECT_EQ(status.version(), 0u);
}

TEST_F(RateWindowTest, ASlowResolvePublishesAtEveryFiveSecondMark) {
    context.stage = Stage::Waves;
    linear.fake.set_handler([this](const kivo_test::RecordedRequest&) {
        // A single jump over the marks at 5 s and 10 s, short of 15 s. Each mark passed counts, so
        // two publications are expected although the clock moved once.
        clock.advance(12s);  // the tracker takes its time
        return FakeReply::json(std::string(kIssueAnswer));
    });
    auto resolved = wait_linear_window(context, linear.client, progress);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(status.version(), 2u);  // at 5 s and 10 s
    EXPECT_EQ(status.get().stage, Stage::Waves);
    EXPECT_TRUE(status.get().wave.empty());
    EXPECT_EQ(status.get().end, std::nullopt);
    EXPECT_THAT(journal(), ElementsAre("resolve-cache|miss"));
}

TEST_F(RateWindowTest, AStopEndsTheWaitAtOnceWithNothingMoreWritten) {
    linear.fake.set_handler([this](const kivo_test::RecordedRequest&) {
        // The stop arrives while the first resolve is still under way, so the 429 that follows
        // must lead to no park row, no published stage and no pause.
        stop.request_stop();
        return rate_limited("200");
    });
    auto resolved = wait_linear_window(context, linear.client, progress);
    ASSERT_FALSE(resolved);
    EXPECT_THAT(journal(), IsEmpty());
    EXPECT_EQ(status.version(), 0u);
    EXPECT_EQ(elapsed(), 0s);
}

TEST(UnreachablePause, DoublesFromTwoSecondsUpToHalfAMinute) {
    // Four doublings of 2 s would give 32 s, so the count 4 is the first to meet the 30 s cap. The
    // count of four billion checks that the doubling cannot overflow or wrap round to a short
    // pause.
    const std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
        {0, 2s}, {1, 4s}, {2, 8s}, {3, 16s}, {4, 30s}, {9, 30s}, {4'000'000'000U, 30s},
    };
    for (const auto& [failures, pause] : cases) {
        EXPECT_EQ(unreachable_pause(failures), pause) << failures;
    }
}

// A tracker that cannot be reached (here: failing on its side) does not end the run: the resolve
// is asked again after growing pauses, the status tells the last failure meanwhile, and the
// run goes on as soon as the tracker answers.
TEST_F(RateWindowTest, AnUnreachableTrackerIsAskedAgainWithItsFailureInTheStatus) {
    // One object shared by both sides: the client notes its failures in it, and the context lets
    // the published status show them. The call below must therefore use this client and not the
    // fixture's.
    auto trouble = std::make_shared<linear::TrackerTrouble>();
    const linear::LinearClient client = linear.client.reporting_to(trouble);
    context.tracker_trouble = trouble;
    context.stage = Stage::Waves;
    constexpr int kFailedResolves = 3;
    std::atomic<int> told_before_second{-1};  // the status's trouble when the second went out
    std::optional<std::string> trouble_seen;
    linear.fake.set_handler([&](const kivo_test::RecordedRequest&) {
        const int n = served++;
        if (n == kRequestsPerLimitedResolve) {
            trouble_seen = status.get().tracker_trouble;
            told_before_second = static_cast<int>(status.version());
        }
        // Three resolves of four tries each: requests 0 to 11 fail and request 12 is answered.
        if (n < kFailedResolves * kRequestsPerLimitedResolve) return FakeReply::json("", 503);
        return FakeReply::json(std::string(kIssueAnswer));
    });
    kivo_test::LogCapture log;

    auto resolved = wait_linear_window(context, client, progress);

    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->target.issues.at(0).identifier, "ABC-1");
    EXPECT_EQ(elapsed(), 2s + 4s + 8s);
    EXPECT_EQ(told_before_second.load(), 1);
    EXPECT_EQ(trouble_seen, "linear: server error (status 503)");
    const auto waits = log.lines_with("linear не отвечает на резолве цели — ждём и повторяем");
    ASSERT_EQ(waits.size(), 3u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_THAT(waits[i], testing::HasSubstr(" WARN "));
        // 2 << i gives the expected pauses 2, 4 and 8 s for the three failures.
        EXPECT_THAT(waits[i],
                    testing::HasSubstr(fmt::format(
                        "target=ABC-1 secs={} e=\"linear: server error (status 503)\"", 2 << i)));
    }
    // Published at each wait and once the tracker answered, which clears the trouble; the
    // stage is the run's own throughout and nothing is journalled but the resolve.
    EXPECT_EQ(status.version(), 4u);
    EXPECT_EQ(status.get().tracker_trouble, std::nullopt);
    EXPECT_EQ(status.get().stage, Stage::Waves);
    EXPECT_THAT(journal(), ElementsAre("resolve-cache|miss"));
    EXPECT_THAT(progress.escalations, IsEmpty());

    // A stop during the wait ends it at once.
    served = 0;
    // Drops the resolution stored by the first half, so that this call has to ask the tracker.
    linear.cache->clear();
    linear.fake.set_handler([&](const kivo_test::RecordedRequest&) {
        // Request 3 is the last try of the first resolve, so the stop is set before the first
        // pause could begin. The clock therefore stays at the 14 s of the first half.
        if (served++ == kRequestsPerLimitedResolve - 1) stop.request_stop();
        return FakeReply::json("", 503);
    });
    auto stopped = wait_linear_window(context, client, progress);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(elapsed(), 2s + 4s + 8s);
}

TEST_F(RateWindowTest, ParkRateLimitGivesUpAfterHalfAnHourOfPauses) {
    script(1000);
    auto resolved = park_rate_limit(context, linear.client, "ABC-7");
    ASSERT_FALSE(resolved);
    // The error carries the tracker's own last time, 200 s, and not the 60 s pause made from it.
    EXPECT_EQ(resolved.error(), (TrackerWaitError{TrackerWaitError::RateLimited{200s}}));
    EXPECT_THAT(journal(), ElementsAreArray(std::vector<std::string>(
                               30,
                               "rate-limit-park|linear rate limit: окно ещё 200 с — resolve "
                               "repair ABC-7 отложен на 60 с")));
    EXPECT_EQ(elapsed(), 1800s);
    // After the 30th pause the tracker is asked once more before the call gives up: 31 resolves
    // for 30 pauses, 124 requests.
    EXPECT_EQ(served.load(), 31 * kRequestsPerLimitedResolve);
    // Unlike wait_linear_window, this call leaves the run's stage alone and publishes nothing
    // while it parks.
    EXPECT_EQ(status.version(), 0u);
    EXPECT_EQ(context.stage, Stage::Planning);
}

TEST_F(RateWindowTest, ParkRateLimitHandsBackTheOutcomeOrAnyOtherError) {
    script(2, "0");
    auto resolved = park_rate_limit(context, linear.client, "ABC-1");
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->target.issues.at(0).identifier, "ABC-1");
    EXPECT_EQ(elapsed(), 2s);
    // Only the two parks are journalled: success here adds neither a resume row nor a
    // resolve-cache row.
    EXPECT_THAT(journal(), ElementsAre("rate-limit-park|linear rate limit: окно ещё 0 с — resolve "
                                       "repair ABC-1 отложен на 1 с",
                                       "rate-limit-park|linear rate limit: окно ещё 0 с — resolve "
                                       "repair ABC-1 отложен на 1 с"));

    linear.fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(R"({"data":{"issue":null}})");
    });
    auto missing = park_rate_limit(context, linear.client, "ABC-404");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "linear: not found: ABC-404");
    // Still the two rows of the first call: an error other than a rate limit comes back without a
    // park.
    EXPECT_EQ(journal().size(), 2u);
}

}  // namespace
}  // namespace kivo_core::scheduler
