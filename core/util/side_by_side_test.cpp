#include "core/util/side_by_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo_core::util {
namespace {

// Each call waits until every call has started: run one after another, none would see the
// others, and each would give up at the (generous) limit.
TEST(SideBySide, EveryCallRunsAtOnceAndAllHaveReturnedAtTheEnd) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool saw_all[3] = {false, false, false};
    std::thread::id ran_on[3];
    auto call = [&](int i) {
        return [&, i] {
            ran_on[i] = std::this_thread::get_id();
            std::unique_lock lock(mu);
            ++started;
            cv.notify_all();
            saw_all[i] = cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 3; });
        };
    };
    side_by_side({call(0), call(1), call(2)});
    EXPECT_TRUE(saw_all[0]);
    EXPECT_TRUE(saw_all[1]);
    EXPECT_TRUE(saw_all[2]);
    EXPECT_EQ(ran_on[0], std::this_thread::get_id());
    EXPECT_NE(ran_on[1], std::this_thread::get_id());
    EXPECT_NE(ran_on[2], std::this_thread::get_id());
}

TEST(SideBySide, OneCallRunsOnTheCallersThreadAndNoneIsNothing) {
    std::thread::id ran_on;
    side_by_side({[&] { ran_on = std::this_thread::get_id(); }});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    side_by_side({});
}

}  // namespace
}  // namespace kivo_core::util
