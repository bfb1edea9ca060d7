#include "core/verify/proof_lock.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/verify/proof_store.h"
#include "tests/support/proof_cache.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_test::ProofCacheDir;
using kivo_test::set_mtime;
using kivo_test::write_file;

const std::vector<Step> kSteps{{.cmd = "native verify profile full", .exit = 0, .duration_ms = 1}};

// The id of a process that existed and has been reaped.
pid_t dead_pid() {
    pid_t pid = 0;
    const char* argv[] = {"true", nullptr};
    if (::posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Counts the waits and moves the manual clock by each, as a real wait would; `on_wait` runs
// before the move and may say to stop waiting.
struct CountingSleeper {
    const util::ManualClock& clock;
    int waits = 0;
    int stop_after = -1;  // report a stop on this many waits; -1: never
    std::function<void()> on_wait{};

    util::Sleeper sleeper() {
        return [this](std::chrono::nanoseconds d, std::stop_token) {
            ++waits;
            if (on_wait) on_wait();
            clock.advance(d);
            return waits != stop_after;
        };
    }
};

// "hit", "lock" or the reason.
std::string describe(const ProofLockOutcome& outcome) {
    if (std::holds_alternative<ProofCacheHit>(outcome)) return "hit";
    if (std::holds_alternative<ProofLock>(outcome)) return "lock";
    return std::get<std::string>(outcome);
}

fs::path lock_dir(const ProofCacheDir& cache) {
    return fs::path(cache.root()) / "locks" / cache.lookup().key;
}

TEST(ProofLock, AFreeKeyIsLockedWithThisProcessIdUntilTheGuardIsDropped) {
    ProofCacheDir cache;
    const util::ManualClock clock;
    CountingSleeper sleeper{clock};
    const fs::path dir = lock_dir(cache);
    {
        auto outcome = acquire_proof_lock(cache.lookup(), {}, clock, sleeper.sleeper());
        ASSERT_TRUE(std::holds_alternative<ProofLock>(outcome));
        EXPECT_EQ(std::get<ProofLock>(outcome).dir(), dir);
        EXPECT_EQ(kivo_test::read_text_file(dir / "pid"), std::to_string(::getpid()));
        // Moving the guard hands the lock over; only the last owner releases it.
        ProofLock moved = std::move(std::get<ProofLock>(outcome));
        { auto gone = std::move(outcome); }
        EXPECT_TRUE(fs::exists(dir));

        // A second run of this process waits for it: the holder is alive.
        CountingSleeper second{.clock = clock, .stop_after = 3};
        EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), {}, clock, second.sleeper())),
                  ("proof lock остановлен для " + cache.lookup().key.substr(0, 12)));
        EXPECT_EQ(second.waits, 3);
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(sleeper.waits, 0);
}

TEST(ProofLock, APublishedProofIsAHitWithoutALock) {
    ProofCacheDir cache;
    ASSERT_TRUE(publish_proof(cache.lookup(), kSteps).has_value());
    const util::ManualClock clock;
    CountingSleeper sleeper{clock};
    EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), {}, clock, sleeper.sleeper())), "hit");
    EXPECT_FALSE(fs::exists(lock_dir(cache)));
    EXPECT_EQ(kivo_test::read_text_file(proof_entry_dir(cache.lookup()) / ".access"),
              "1700000000000");
}

// How long a waiter waits before it breaks a lock left with `pid` (none: no pid file), made
// `age` before the waiter's first attempt; none when it still waits after 100 waits.
TEST(ProofLock, StaleLocksAreBrokenByAgeAndByTheHoldersLiveness) {
    const std::string self = std::to_string(::getpid());
    const pid_t dead = dead_pid();
    ASSERT_GT(dead, 0);
    struct Case {
        std::optional<std::string> pid;
        std::chrono::nanoseconds age;
        std::optional<int> waits;  // before the lock is taken; none: still waiting
    };
    const Case cases[] = {
        // The recorded process is gone: broken at the first attempt, taken at the next.
        {std::to_string(dead), 0s, 0},
        // Without a usable pid a lock turns stale once more than 5 s old.
        {std::nullopt, 3s, 21},
        {"", 3s, 21},
        {"-123", 3s, 21},
        {"12a", 3s, 21},
        {"0", 3s, 21},
        {"4294967295", 3s, 21},
        {"\xff", 3s, 21},
        {std::nullopt, 5s + 1ns, 0},
        // A live holder keeps it until its lock is more than 2 hours old.
        {self, 0s, std::nullopt},
        {"+" + self, 3s, std::nullopt},
        {" " + self + "\n", 3s, std::nullopt},
        {self, 7200s + 1s, 0},
        {self, 7200s, 1},
        // A time in the future is age 0.
        {std::nullopt, -1h, std::nullopt},
    };
    for (const Case& c : cases) {
        ProofCacheDir cache;
        const util::ManualClock clock;
        const fs::path dir = lock_dir(cache);
        fs::create_directory(dir);
        if (c.pid) write_file(dir / "pid", *c.pid);
        set_mtime(dir, clock.wall_now() - c.age);
        CountingSleeper sleeper{.clock = clock, .stop_after = 100};
        const auto outcome = acquire_proof_lock(cache.lookup(), {}, clock, sleeper.sleeper());
        const std::string name =
            c.pid.value_or("(none)") + " age " + std::to_string(c.age.count()) + "ns";
        if (c.waits) {
            ASSERT_TRUE(std::holds_alternative<ProofLock>(outcome)) << name;
            EXPECT_EQ(sleeper.waits, *c.waits) << name;
            EXPECT_EQ(kivo_test::read_text_file(dir / "pid"), self) << name;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::string>(outcome)) << name;
            EXPECT_EQ(kivo_test::read_text_file(dir / "pid"), c.pid.value_or("")) << name;
        }
    }
}

TEST(ProofLock, WaitersReturnTheHoldersProofOnceItIsPublished) {
    ProofCacheDir cache;
    const util::ManualClock clock;
    const fs::path dir = lock_dir(cache);
    fs::create_directory(dir);
    write_file(dir / "pid", std::to_string(::getpid()));
    set_mtime(dir, clock.wall_now());

    CountingSleeper sleeper{clock};
    sleeper.on_wait = [&] {
        if (sleeper.waits == 3) {
            ASSERT_TRUE(publish_proof(cache.lookup(), kSteps, clock).has_value());
            write_file(proof_entry_dir(cache.lookup()) / ".access", "1");
        }
    };
    EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), {}, clock, sleeper.sleeper())), "hit");
    EXPECT_EQ(sleeper.waits, 3);
    EXPECT_EQ(kivo_test::read_text_file(proof_entry_dir(cache.lookup()) / ".access"),
              "1700000000300");
    // The holder's lock is its own to release.
    EXPECT_TRUE(fs::exists(dir / "pid"));
}

TEST(ProofLock, ReasonsForGoingOnWithoutTheCache) {
    {
        // Something other than a directory where the locks belong.
        ProofCacheDir cache;
        fs::remove(fs::path(cache.root()) / "locks");
        write_file(cache.root() + "/locks", "");
        EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), {})),
                  ("proof lock " + lock_dir(cache).string() + ": Not a directory (os error 20)"));
    }
    {
        // A live holder that never lets go: every attempt waits once, then the run gives up.
        ProofCacheDir cache;
        const util::ManualClock clock;
        fs::create_directory(lock_dir(cache));
        write_file(lock_dir(cache) / "pid", std::to_string(::getpid()));
        int waits = 0;
        const util::Sleeper no_time_passes = [&](std::chrono::nanoseconds d, std::stop_token) {
            EXPECT_EQ(d, 100ms);
            ++waits;
            return true;
        };
        EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), {}, clock, no_time_passes)),
                  ("proof lock timeout для " + cache.lookup().key.substr(0, 12)));
        EXPECT_EQ(waits, 12000);
    }
    {
        // A stop wakes the real wait at once.
        ProofCacheDir cache;
        fs::create_directory(lock_dir(cache));
        write_file(lock_dir(cache) / "pid", std::to_string(::getpid()));
        std::stop_source stop;
        stop.request_stop();
        EXPECT_EQ(describe(acquire_proof_lock(cache.lookup(), stop.get_token())),
                  ("proof lock остановлен для " + cache.lookup().key.substr(0, 12)));
    }
}

}  // namespace
}  // namespace kivo_core::verify
