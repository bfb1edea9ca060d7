#include "core/platform/process_privacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/util/read_file.h"
#include "core/util/subprocess.h"

namespace kivo_core::platform {
namespace {

namespace util = kivo_core::util;

// Set for the run of this test program that works inside a process started with the secrets.
constexpr const char* kInside = "KIVO_PRIVACY_TEST_INSIDE";
constexpr std::string_view kRemoved = "removed_5ecret_value";
constexpr std::string_view kKept = "kept_5ecret_value";

// Only the environment a process started with holds what /proc/<pid>/environ shows, so the
// work is done by this program started again with the variables set.
TEST(TakeEnvironmentValue, WipesTheStartBlockAndRemovesOrKeepsTheVariable) {
    if (std::getenv(kInside) == nullptr) {
        util::EnvList env = util::process_environment();
        env.insert(env.end(), {{kInside, "1"},
                               {"PRIVACY_REMOVED", std::string(kRemoved)},
                               {"PRIVACY_KEPT", std::string(kKept)}});
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        auto r =
            util::run({.program = std::string(self, static_cast<size_t>(n)),
                       .args = {"--gtest_filter=TakeEnvironmentValue."
                                "WipesTheStartBlockAndRemovesOrKeepsTheVariable"},
                       .env = env,
                       .out = util::Stdio::pipe,
                       .err = util::Stdio::pipe},
                      {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(r->status.success()) << r->out << r->err;
        EXPECT_NE(r->out.find("[       OK ]"), std::string::npos) << r->out << r->err;
        return;
    }

    auto start_block = [] {
        return util::read_file_bytes("/proc/self/environ", 1 << 20).value_or("");
    };
    ASSERT_NE(start_block().find(kRemoved), std::string::npos);
    // Changed after the start: the block still holds the first value, environ no longer
    // points at it.
    ASSERT_EQ(::setenv("PRIVACY_KEPT", "changed", 1), 0);

    std::string error;
    EXPECT_EQ(take_environment_value("PRIVACY_REMOVED", AfterTaking::remove, &error), kRemoved);
    EXPECT_EQ(take_environment_value("PRIVACY_KEPT", AfterTaking::keep_for_children, &error),
              "changed");
    EXPECT_EQ(take_environment_value("PRIVACY_UNSET", AfterTaking::remove, &error), std::nullopt);
    EXPECT_EQ(error, "");

    const std::string block = start_block();
    EXPECT_EQ(block.find(kRemoved), std::string::npos);
    EXPECT_EQ(block.find(kKept), std::string::npos);
    EXPECT_EQ(block.find("PRIVACY_REMOVED="), std::string::npos);
    EXPECT_NE(block.find(std::string(kInside) + "=1"), std::string::npos);  // the rest stays
    EXPECT_EQ(std::getenv("PRIVACY_REMOVED"), nullptr);
    ASSERT_NE(std::getenv("PRIVACY_KEPT"), nullptr);
    EXPECT_STREQ(std::getenv("PRIVACY_KEPT"), "changed");

    // What a child started from the environment gets.
    auto child = util::run(
        {.program = "/usr/bin/env", .env = util::process_environment(), .out = util::Stdio::pipe},
        {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->out.find("PRIVACY_REMOVED"), std::string::npos) << child->out;
    EXPECT_NE(child->out.find("PRIVACY_KEPT=changed\n"), std::string::npos) << child->out;

    EXPECT_TRUE(open_to_inspection());
    EXPECT_TRUE(close_to_inspection());
    EXPECT_FALSE(open_to_inspection());
}

}  // namespace
}  // namespace kivo_core::platform
