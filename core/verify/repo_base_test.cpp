#include "core/verify/repo_base.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/scoped_env.h"

// This test sets environment variables: it must not run beside other threads reading it.
namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;

TEST(RepoBase, ComesFromTheVariableElseHomeElseTheCurrentDirectory) {
    kivo_test::ScopedEnv env;
    env.set("KIVO_REPO_BASE", "/srv/repos").set("HOME", "/home/u");
    EXPECT_EQ(repo_base(), fs::path("/srv/repos"));
    env.set("KIVO_REPO_BASE", "");
    EXPECT_EQ(repo_base(), fs::path("/home/u/projects"));
    env.set("KIVO_REPO_BASE", std::nullopt);
    EXPECT_EQ(repo_base(), fs::path("/home/u/projects"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(repo_base(), fs::path("."));
}

}  // namespace
}  // namespace kivo_core::scheduler
