/*
 * Checks that fatal ends the process with its text on standard error, and that an exception
 * escaping a callable run under locked does so with the lock's name.
 */
#include "core/util/fatal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/util/mutex.h"

namespace kivo_core::util {
namespace {

TEST(FatalDeathTest, EndsTheProcessWithTheText) {
    EXPECT_DEATH(fatal("run db lock"), "^fatal: run db lock\n");
}

TEST(FatalDeathTest, ExceptionUnderANamedLockEndsWithTheLockName) {
    Mutex mu("sessions lock");
    EXPECT_EQ(locked(mu, [] { return 7; }), 7);
    EXPECT_DEATH(locked(mu, []() -> int { throw std::runtime_error("boom"); }), "fatal: sessions lock");
}

}  // namespace
}  // namespace kivo_core::util
