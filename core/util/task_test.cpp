#include "core/util/task.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/util/channel.h"
#include "core/util/log.h"

namespace kivo_core::util {
namespace {

TEST(Task, JoinGivesTheBodysResult) {
    auto t = spawn("kivo_core::util::test", [](std::stop_token) { return 41 + 1; });
    EXPECT_EQ(t.join({}), 42);
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.join({}), std::unexpected(WaitError::closed));  // taken already

    int touched = 0;
    auto v = spawn("kivo_core::util::test", [&touched](std::stop_token) { touched = 1; });
    EXPECT_TRUE(v.join({}));
    EXPECT_EQ(touched, 1);
}

TEST(Task, AbortWakesTheBodysWaitAtOnce) {
    auto [tx, rx] = channel<int>(1);
    auto t = spawn("kivo_core::util::test", [rx = std::move(rx)](std::stop_token stop) mutable {
        auto r = rx.recv(stop);
        return r ? WaitError::closed : r.error();
    });
    EXPECT_EQ(t.join({}, no_wait), std::unexpected(WaitError::timed_out));
    t.abort();
    EXPECT_EQ(t.join({}), WaitError::stopped);
}

TEST(Task, DestroyingATaskAbortsAndJoinsIt) {
    auto [tx, rx] = channel<int>(1);
    {
        auto t = spawn("kivo_core::util::test",
                       [rx = std::move(rx)](std::stop_token stop) mutable { (void)rx.recv(stop); });
    }
    EXPECT_TRUE(tx.closed());  // the body ended and dropped its receiver
}

TEST(Task, EscapingExceptionIsLoggedAndEndsTheTaskWithoutResult) {
    std::ostringstream out;
    log::init({.filter = "info", .color = false, .out = &out});
    auto t = spawn("kivo_core::util::test", [](std::stop_token) -> int {
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(t.join({}), std::unexpected(WaitError::closed));
    EXPECT_NE(out.str().find("kivo_core::util::test: task failed error=boom"), std::string::npos)
        << out.str();
    log::init({.color = false});
}

TEST(Task, CallerStopEndsTheJoinNotTheTask) {
    auto [tx, rx] = channel<int>(1);
    auto t = spawn("kivo_core::util::test",
                   [rx = std::move(rx)](std::stop_token stop) mutable { return rx.recv(stop); });
    std::stop_source caller;
    caller.request_stop();
    EXPECT_EQ(t.join(caller.get_token()), std::unexpected(WaitError::stopped));
    ASSERT_TRUE(tx.send(9, {}));
    auto r = t.join({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
}

}  // namespace
}  // namespace kivo_core::util
