#include "core/platform/thread_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace kivo_core::platform {
namespace {

using std::chrono::microseconds;

// What one thread saw around its request; each case runs on a fresh thread so that the test
// runner's own thread keeps its default slice.
struct Seen {
    std::optional<microseconds> before;
    bool granted = false;
    std::optional<microseconds> after;
    int nice_after = 0;
    std::optional<microseconds> in_new_thread;
    bool child_has_default = false;
};

Seen request_on_fresh_thread(microseconds slice) {
    Seen seen;
    std::thread([&] {
        // A nice value of its own, which the request must keep.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3);
        seen.before = thread_slice();
        seen.granted = request_thread_slice(slice);
        seen.after = thread_slice();
        seen.nice_after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        std::thread([&] { seen.in_new_thread = thread_slice(); }).join();
        const pid_t child = ::fork();
        if (child == 0) ::_exit(thread_slice() == seen.before ? 0 : 1);
        int status = 0;
        seen.child_has_default = child > 0 && ::waitpid(child, &status, 0) == child &&
                                 WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }).join();
    return seen;
}

TEST(ThreadSlice, AGrantedSliceIsTheThreadsAloneAndKeepsItsNiceValue) {
    const Seen seen = request_on_fresh_thread(kShortSlice);
    if (!seen.before) {
        // A kernel without custom slices: the request is refused and nothing changes.
        EXPECT_FALSE(seen.granted);
        EXPECT_EQ(seen.after, std::nullopt);
        GTEST_SKIP() << "this kernel has no custom time slices";
    }
    ASSERT_NE(seen.before, kShortSlice);
    EXPECT_TRUE(seen.granted);
    EXPECT_EQ(seen.after, kShortSlice);
    EXPECT_EQ(seen.nice_after, 3);
    // Neither a thread nor a process started from it afterwards inherits the slice.
    EXPECT_EQ(seen.in_new_thread, seen.before);
    EXPECT_TRUE(seen.child_has_default);
}

TEST(ThreadSlice, ASliceOutsideTheKernelsRangeIsRefusedAndChangesNothing) {
    for (const microseconds slice : {microseconds(50), microseconds(200'000)}) {
        const Seen seen = request_on_fresh_thread(slice);
        EXPECT_FALSE(seen.granted) << slice.count();
        EXPECT_EQ(seen.after, seen.before) << slice.count();
        EXPECT_EQ(seen.nice_after, 3) << slice.count();
    }
}

}  // namespace
}  // namespace kivo_core::platform
