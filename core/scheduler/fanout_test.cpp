/*
 * Checks how issues are routed to repositories, from the alias lookup through grouping and blocker
 * order to the list of checkout paths. The inputs are small in-memory issues and two environment
 * variables, and the paths are only computed and compared, so none of the directories has to
 * exist. Expected lists are compared in order throughout, because the order of groups, issues and
 * paths is part of what callers get. Most tests share a fixture that maps web to site and api to
 * svc under /base, and override it where another mapping is needed.
 */
#include "core/scheduler/fanout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "tests/support/scoped_env.h"

// These tests set environment variables: they must not run beside other threads reading it.
namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using linear::LinearIssue;

// The default state counts as open, so a test names a state only when it wants a closed issue or a
// different open one.
LinearIssue issue(std::string id, std::vector<std::string> labels,
                  std::vector<std::string> blocked_by = {}, std::string state = "started") {
    LinearIssue i;
    i.identifier = std::move(id);
    i.labels = std::move(labels);
    i.blocked_by = std::move(blocked_by);
    i.state_type = std::move(state);
    return i;
}

// Keeps the order of the input, so comparing its result checks the sequence as well as the
// membership.
std::vector<std::string> ids(const std::vector<LinearIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.identifier);
    return out;
}

TEST(ProductRepo, TheVariableIsReadAtEveryLookupAndItsBadPiecesAreSkipped) {
    kivo_test::ScopedEnv env;
    struct Case {
        std::optional<std::string> variable;
        std::string alias;
        std::optional<std::string> want;
    };
    // Splits at commas into " web = site-repo", "bad", "=x" and "api=svc=2". The first is trimmed
    // on both sides of its sign, the second has no sign and the third has no name, so both are
    // skipped. The last splits at its first sign only, which leaves "svc=2" as the repository.
    const std::string mixed = " web = site-repo,bad,=x,api=svc=2";
    const Case cases[] = {
        {mixed, "web", "site-repo"},
        {mixed, "api", "svc=2"},
        {mixed, "bad", std::nullopt},
        {mixed, "", std::nullopt},
        {mixed, " web", std::nullopt},  // the asked alias is not trimmed
        {mixed, "Web", std::nullopt},   // case matters
        {"web=first,web=second", "web", "first"},
        {"web= ,web=second", "web", "second"},  // an empty repository skips the piece
        {"web\t=\tsite\n", "web", "site"},
        {"", "web", std::nullopt},
        {std::nullopt, "web", std::nullopt},
        {"web=site\xff", "web", std::nullopt},  // not UTF-8: the variable is not used at all
    };
    for (const Case& c : cases) {
        // An empty optional stands for an unset variable, which is a separate case from one set to
        // the empty string; both fall through to the built-in table.
        env.set("KIVO_PRODUCT_REPOS", c.variable);
        EXPECT_EQ(product_repo(c.alias), c.want)
            << c.variable.value_or("<unset>") << " / " << c.alias;
    }
}

class FanoutTest : public ::testing::Test {
  protected:
    FanoutTest() {
        // Tests may set the variables again in their own body, since the product lookup reads its
        // variable at every call.
        env.set("KIVO_PRODUCT_REPOS", "web=site,api=svc").set("KIVO_REPO_BASE", "/base");
    }
    kivo_test::ScopedEnv env;
};

TEST_F(FanoutTest, OpenIssuesGoToTheirFirstProductLabelAndTheRestStayUngroupedInOrder) {
    // U-1 differs from the alias only in case, so it has no product. W-1 skips docs, which is no
    // alias, and stops at web before it reaches api. W-2, A-2 and U-3 are closed and vanish; U-3
    // shows that the closed check comes before the product lookup, or it would turn up among the
    // ungrouped.
    const std::vector<LinearIssue> issues = {
        issue("U-1", {"Web"}),
        issue("W-1", {"docs", "web", "api"}),
        issue("A-1", {"api"}),
        issue("W-2", {"web"}, {}, "completed"),
        issue("A-2", {"api"}, {}, "canceled"),
        issue("U-2", {}),
        issue("U-3", {"docs"}, {}, "canceled"),
        issue("W-3", {"web"}, {}, "backlog"),
    };
    EXPECT_FALSE(product_key_of(issues[0]));
    ASSERT_TRUE(product_key_of(issues[1]));
    EXPECT_EQ(product_key_of(issues[1])->label, "web");

    const Fanout fanout = group_fanout(issues);
    EXPECT_EQ(ids(fanout.ungrouped), (std::vector<std::string>{"U-1", "U-2"}));
    ASSERT_EQ(fanout.groups.size(), 2u);
    // api comes first although W-1 precedes A-1 in the input: groups follow their keys, not the
    // first issue seen.
    EXPECT_EQ(fanout.groups[0].product, "api");
    EXPECT_EQ(fanout.groups[0].repo, "svc");
    EXPECT_EQ(fanout.groups[0].path, fs::path("/base/svc"));
    EXPECT_EQ(ids(fanout.groups[0].issues), (std::vector<std::string>{"A-1"}));
    EXPECT_EQ(fanout.groups[1].product, "web");
    EXPECT_EQ(fanout.groups[1].repo, "site");
    EXPECT_EQ(fanout.groups[1].path, fs::path("/base/site"));
    EXPECT_EQ(ids(fanout.groups[1].issues), (std::vector<std::string>{"W-1", "W-3"}));
}

TEST_F(FanoutTest, GroupsAreOrderedByTheirKeysBytes) {
    env.set("KIVO_PRODUCT_REPOS", "web-app=r1,web=r2,Zed=r3,\xc3\xa9t\xc3\xa9=r4");
    const Fanout fanout = group_fanout({issue("1", {"\xc3\xa9t\xc3\xa9"}), issue("2", {"web-app"}),
                                        issue("3", {"web"}), issue("4", {"Zed"})});
    std::vector<std::string> keys;
    for (const auto& g : fanout.groups) keys.push_back(g.product);
    // Z is 0x5A, w is 0x77 and the accented letter starts with 0xC3, so the keys must compare as
    // unsigned bytes; signed ones would put the last key first. web precedes web-app because a
    // prefix sorts before its extension.
    EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "web", "web-app", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(FanoutTest, AnIssueComesAfterTheIssuesOfItsGroupThatBlockIt) {
    struct Case {
        const char* name;
        std::vector<LinearIssue> issues;
        std::vector<std::string> want;
    };
    // In the first row, pass one holds A and emits B, and pass two emits A. In a cycle a pass
    // emits nothing, so all that is left is appended as it stands; the last row reaches that point
    // only after F and G have gone out, with P and Q still held.
    const Case cases[] = {
        {"B blocks A", {issue("A", {"web"}, {"B"}), issue("B", {"web"})}, {"B", "A"}},
        {"a cycle keeps input order",
         {issue("A", {"web"}, {"B"}), issue("B", {"web"}, {"A"})},
         {"A", "B"}},
        {"blockers elsewhere do not delay",
         {issue("A", {"web"}, {"X", "N"}), issue("B", {"web"}), issue("X", {"api"}),
          issue("N", {})},
         {"A", "B"}},
        {"closed blockers do not delay",
         {issue("A", {"web"}, {"C"}), issue("C", {"web"}, {}, "completed")},
         {"A"}},
        // B follows A within the first pass; D waits for the second.
        {"an issue freed during a pass goes in that pass",
         {issue("D", {"web"}, {"A"}), issue("A", {"web"}), issue("B", {"web"}, {"A"})},
         {"A", "B", "D"}},
        {"a chain against input order",
         {issue("C", {"web"}, {"B"}), issue("B", {"web"}, {"A"}), issue("A", {"web"})},
         {"A", "B", "C"}},
        {"a cycle after free issues",
         {issue("P", {"web"}, {"Q"}), issue("F", {"web"}), issue("Q", {"web"}, {"P"}),
          issue("G", {"web"}, {"F"})},
         {"F", "G", "P", "Q"}},
    };
    for (const Case& c : cases) {
        const Fanout fanout = group_fanout(c.issues);
        // Looked up by product because one row also produces an api group, which sorts ahead of
        // web.
        const auto web =
            std::ranges::find(fanout.groups, std::string("web"), &FanoutGroup::product);
        ASSERT_NE(web, fanout.groups.end()) << c.name;
        EXPECT_EQ(ids(web->issues), c.want) << c.name;
    }
}

// Only the presence of a provider matters to fanout_checkout_paths, which tests the pointer and
// calls none of these methods. Each returns an error instead of a made-up path.
class NoOpWorktrees final : public WorktreeProvider {
public:
    std::expected<fs::path, std::string> ensure(const fs::path&, std::string_view,
                                                std::stop_token) override {
        return std::unexpected("not used");
    }
    std::expected<void, std::string> remove(const fs::path&, std::string_view,
                                            std::stop_token) override {
        return std::unexpected("not used");
    }
    std::expected<std::optional<fs::path>, std::string> take_over(const fs::path&, std::string_view,
                                                                  std::string_view,
                                                                  std::stop_token) override {
        return std::unexpected("not used");
    }
};

TEST_F(FanoutTest, CheckoutPathsHonourTheRunsBaseAndListWorktreesOnlyWithAProvider) {
    const std::vector<LinearIssue> issues = {
        issue("W-2", {"web"}, {"W-1"}),
        issue("A-1", {"api"}),
        issue("W-1", {"web"}),
        issue("U-1", {"docs"}),
        issue("W-3", {"web"}, {}, "completed"),
    };
    // The run's own base takes precedence over the /base that the fixture puts in the environment.
    CheckoutContext context{.repo_base = "/run"};
    EXPECT_EQ(repo_checkout_path(context, "site"), fs::path("/run/site"));
    EXPECT_EQ(fanout_checkout_paths(context, issues),
              (std::vector<fs::path>{"/run/site", "/run/svc"}));

    context.worktrees = std::make_shared<NoOpWorktrees>();
    // W-3 is closed and U-1 has no product, so neither adds a path. Each worktree lies in a
    // sibling directory of its checkout, named with the suffix .worktrees, and sorts right after
    // it.
    EXPECT_EQ(
        fanout_checkout_paths(context, issues),
        (std::vector<fs::path>{"/run/site", "/run/site.worktrees/W-1", "/run/site.worktrees/W-2",
                               "/run/svc", "/run/svc.worktrees/A-1"}));

    // Without a base of its own the run uses repo_base(); a prefix makes keys one level deeper.
    context.repo_base.reset();
    context.key_prefix = "run7";
    // The slash in the key becomes a directory level, so the worktree lands in run7/W-1 under the
    // .worktrees directory.
    EXPECT_EQ(worktree_key_for(context, "W-1"), "run7/W-1");
    EXPECT_EQ(fanout_checkout_paths(context, {issue("W-1", {"web"})}),
              (std::vector<fs::path>{"/base/site", "/base/site.worktrees/run7/W-1"}));
}

TEST_F(FanoutTest, CheckoutPathsSortComponentByComponentAndSkipRefusedKeys) {
    // "a-x" sorts before "a/y" as text but after it component by component.
    env.set("KIVO_PRODUCT_REPOS", "p=a/y,q=a-x,r=a/y");
    CheckoutContext context{.repo_base = "/b", .worktrees = std::make_shared<NoOpWorktrees>()};
    EXPECT_EQ(worktree_key_for(context, "Q-1"), "Q-1");
    // Labels p and r both lead to a/y but form two groups, so that checkout is collected twice and
    // must appear once; removing duplicates relies on the sort having put equal paths side by
    // side. The issue named ".." has its key refused and adds no worktree, while the checkout of
    // its product stays listed.
    EXPECT_EQ(fanout_checkout_paths(context, {issue("Q-1", {"q"}), issue("P-1", {"p"}),
                                              issue("..", {"p"}), issue("R-1", {"r"})}),
              (std::vector<fs::path>{"/b/a/y", "/b/a/y.worktrees/P-1", "/b/a/y.worktrees/R-1",
                                     "/b/a-x", "/b/a-x.worktrees/Q-1"}));
}

}  // namespace
}  // namespace kivo_core::scheduler
