#include "core/util/blocking_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/util/channel.h"
#include "core/util/oneshot.h"
#include "core/util/task.h"

namespace kivo_core::util {
namespace {

// Blocks until the call's own stop token fires, like a cooperative git or probe call.
bool wait_for_stop(const std::stop_token& stop) {
    auto [tx, rx] = oneshot<int>();
    auto r = rx.recv(stop);
    return !r && r.error() == WaitError::stopped;
}

TEST(BlockingPool, RunsCallsAndReturnsTheirResults) {
    BlockingPool pool("kivo_core::util::test", 2, 4);
    EXPECT_EQ(pool.run([](std::stop_token) { return std::string("resolved"); }, {}), "resolved");
    int n = 0;
    EXPECT_TRUE(pool.run([&n](std::stop_token) { n = 7; }, {}));
    EXPECT_EQ(n, 7);
    EXPECT_EQ(pool.run([](std::stop_token) -> int { throw std::runtime_error("x"); }, {}),
              std::unexpected(WaitError::closed));
}

TEST(BlockingPool, CallerGivingUpSignalsTheCallsStopToken) {
    BlockingPool pool("kivo_core::util::test", 1, 1);
    std::stop_source caller;
    auto [seen_tx, seen_rx] = oneshot<bool>();
    auto r = pool.run(
        [&caller, tx = std::move(seen_tx)](std::stop_token stop) mutable {
            caller.request_stop();  // the caller is aborted while the call runs
            tx.send(wait_for_stop(stop));
            return 1;
        },
        caller.get_token());
    EXPECT_EQ(r, std::unexpected(WaitError::stopped));
    EXPECT_EQ(seen_rx.recv({}), true);
}

TEST(BlockingPool, QueueIsBoundedAndShutdownStopsRunningCalls) {
    auto pool = std::make_unique<BlockingPool>("kivo_core::util::test", 1, 1);
    auto [started_tx, started_rx] = oneshot<int>();
    // Occupies the only worker until the pool shuts down.
    auto busy = spawn("kivo_core::util::test", [&pool, tx = std::move(started_tx)](
                                                   std::stop_token) mutable {
        return pool->run(
            [&tx](std::stop_token stop) {
                tx.send(1);
                return wait_for_stop(stop);
            },
            {});
    });
    ASSERT_EQ(started_rx.recv({}), 1);

    // A call holds its function object while it sits in the queue: the use count shows
    // whether the pool took it.
    auto queued_mark = std::make_shared<int>(0);
    auto refused_mark = std::make_shared<int>(0);
    EXPECT_EQ(pool->run([m = queued_mark](std::stop_token) { return *m; }, {}, no_wait),
              std::unexpected(WaitError::timed_out));
    EXPECT_EQ(queued_mark.use_count(), 2);
    EXPECT_EQ(pool->run([m = refused_mark](std::stop_token) { return *m; }, {}, no_wait),
              std::unexpected(WaitError::timed_out));
    EXPECT_EQ(refused_mark.use_count(), 1);

    pool.reset();
    EXPECT_EQ(busy.join({}), true);  // the running call saw its stop token fire
    EXPECT_EQ(queued_mark.use_count(), 1);
}

TEST(BlockingPool, SharedPoolIsOneInstanceForTheProcess) {
    EXPECT_EQ(&shared_blocking_pool(), &shared_blocking_pool());
    EXPECT_EQ(shared_blocking_pool().run([](std::stop_token) { return 5; }, {}), 5);
}

}  // namespace
}  // namespace kivo_core::util
