/*
 * Exercises a goal's launch checks one function at a time, without starting a run. The pre-flight
 * and team-state tests talk to a fake tracker that answers from a handler or from queued answers,
 * while the repository test reads manifests below a temporary directory. Injected sleepers record
 * the pre-flight's waits or cut them short, so those waits take no real time. The table tests set
 * up the environment or the tracker again for each row, so one row's answers do not reach the
 * next.
 */
#include "daemon/goal/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
using kivo_test::FakeReply;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Served through a handler, not the answer queue, because the same handler has to give the 429
// replies that come before it.
constexpr std::string_view kIssueAnswer =
    R"({"data":{"issue":{"identifier":"ENG-1","labels":{"nodes":[{"name":"web"}]}}}})";

FakeReply rate_limited(std::string retry_after) {
    return {.status = 429, .headers = {{"Retry-After", std::move(retry_after)}}, .body = ""};
}

// Records each wait the pre-flight asks for and never sleeps.
struct SleepLog {
    std::vector<std::chrono::nanoseconds> waits;
    // The returned function holds `this`, so the log must outlive it. Its result follows the
    // sleeper's contract: true lets the pre-flight resolve again, false (a stop was requested)
    // makes it give up with no result.
    kivo_core::util::Sleeper sleeper() {
        return [this](std::chrono::nanoseconds d, std::stop_token stop) {
            waits.push_back(d);
            return !stop.stop_requested();
        };
    }
};

TEST(GoalPreflight, ARateLimitWaitsAMinuteAtMostAndResolvesAgain) {
    kivo_test::FakeLinear linear(0, /*budget_on=*/false);
    // The client itself tries a limited request four times before it reports the limit.
    int served = 0;
    linear.fake.set_handler([&](const kivo_test::RecordedRequest&) {
        // Requests 0 to 3 get the 429 and use up the first resolve; request 4, sent after the one
        // wait, gets the issue. With fewer limited replies the client's own retries would reach
        // the answer and no wait would be recorded.
        return served++ < 4 ? rate_limited("300") : FakeReply::json(std::string(kIssueAnswer));
    });
    SleepLog sleeps;
    kivo_test::LogCapture log;

    auto resolved = preflight_goal_target(linear.client, "ENG-1", sleeps.sleeper(), {});

    ASSERT_TRUE(resolved);
    ASSERT_EQ(resolved->issues.size(), 1u);
    EXPECT_EQ(resolved->issues[0].identifier, "ENG-1");
    // The 300 s of the header are cut to 60 s, and the single entry shows that the second resolve
    // was not limited again.
    EXPECT_THAT(sleeps.waits, ElementsAre(60s));
    const auto warns = log.lines_with("linear rate limit на пре-флайте цели — ждём окно");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], HasSubstr("secs=60"));
}

TEST(GoalPreflight, AnotherTrackerErrorGivesNoResultWithoutWaiting) {
    kivo_test::FakeLinear linear(0, false);
    // A null issue is an error other than a rate limit, so the pre-flight returns at once and
    // leaves the report to the runner.
    linear.push_data({{"issue", nullptr}});
    SleepLog sleeps;
    EXPECT_EQ(preflight_goal_target(linear.client, "ENG-404", sleeps.sleeper(), {}), std::nullopt);
    EXPECT_TRUE(sleeps.waits.empty());
}

TEST(GoalPreflight, AStopDuringTheWaitEndsIt) {
    kivo_test::FakeLinear linear(0, false);
    // No request ever succeeds here, so only the stop can end the pre-flight's loop.
    linear.fake.set_handler([](const kivo_test::RecordedRequest&) { return rate_limited("5"); });
    std::stop_source stop;
    int waits = 0;
    auto sleeper = [&](std::chrono::nanoseconds, std::stop_token) {
        ++waits;
        // The stop arrives in the middle of the wait, and the false below reports the wait as
        // interrupted. Returning true would send the loop into one more resolve before it looked
        // at the stop.
        stop.request_stop();
        return false;
    };
    EXPECT_EQ(preflight_goal_target(linear.client, "ENG-1", sleeper, stop.get_token()),
              std::nullopt);
    EXPECT_EQ(waits, 1);
}

// The label picks the issue's repository through KIVO_PRODUCT_REPOS in the repository test; the
// team-state check reads the identifier alone.
kivo_core::linear::LinearIssue issue(std::string id, std::string label) {
    kivo_core::linear::LinearIssue out;
    out.identifier = std::move(id);
    out.state_type = "started";
    out.labels = {std::move(label)};
    return out;
}

TEST(GoalRepositories, EachRepositoryNeedsASafeNameAndALoadableManifest) {
    kivo_test::TempDir base;
    std::filesystem::create_directories(base / "site/.kivo");
    kivo_test::write_file(base / "site/.kivo/verify.toml", "version = 1\nsuite = [[\"true\"]]\n");
    std::filesystem::create_directories(base / "api");  // no manifest
    kivo_core::scheduler::CheckoutContext checkouts{.repo_base = base.path()};

    struct Row {
        std::string repos;  // KIVO_PRODUCT_REPOS
        // Success, or the start of the refusal. For a refused name it is the whole text; for a
        // missing manifest it stops where the loader's own reason begins.
        std::expected<void, std::string> want;
    };
    const std::string missing = (base / "api/.kivo/verify.toml") + " не читается: ";
    const std::string missing_site = (base / "site2/.kivo/verify.toml") + " не читается: ";
    // The end of the refusal for web=site,app=api: ENG-2 waits for the manifest of api, and ENG-1,
    // whose repository has one, is named as held back with it.
    const std::string held =
        " — не запущены задачи, которым нужен .kivo/verify.toml в их репозитории: ENG-2 "
        "(репозиторий api); с ними не запущены и ENG-1 — цель запускается, только когда "
        "манифест есть в каждом её репозитории";
    // The name site/../api would stay inside the base and is refused all the same: the rule is a
    // single path component, not where the path ends up.
    const Row rows[] = {
        {"web=site,app=site", {}},
        {"web=site,app=api", std::unexpected("отказ запуска цели: " + missing)},
        {"web=..,app=site",
         std::unexpected("отказ запуска цели: имя репозитория не годится для пути: \"..\"")},
        {"web=site/../api",
         std::unexpected(
             "отказ запуска цели: имя репозитория не годится для пути: \"site/../api\"")},
        {"web=" + base.path(),
         std::unexpected("отказ запуска цели: имя репозитория не годится для пути: \"" +
                         base.path() + "\"")},
        // Every name is checked before any manifest: an unsafe one refuses the goal first.
        {"web=..,app=api",
         std::unexpected("отказ запуска цели: имя репозитория не годится для пути: \"..\"")},
        // Each repository without a manifest is named with its issues.
        {"web=site2,app=api", std::unexpected("отказ запуска цели: " + missing)},
    };
    for (const auto& row : rows) {
        kivo_test::ScopedEnv env;
        env.set("KIVO_PRODUCT_REPOS", row.repos);
        auto checked =
            check_goal_repositories(checkouts, {issue("ENG-1", "web"), issue("ENG-2", "app")});
        if (row.want) {
            // The streamed error() is evaluated only when the expectation fails, which is when
            // there is an error to read.
            EXPECT_TRUE(checked) << row.repos << ": " << checked.error();
        } else {
            // ASSERT rather than EXPECT: the checks below read error(), which is undefined on a
            // success.
            ASSERT_FALSE(checked) << row.repos;
            // The manifest's own reason follows the path; the rest is exact.
            EXPECT_THAT(checked.error(), StartsWith(row.want.error())) << row.repos;
            if (row.want.error().find(missing) == std::string::npos) {
                EXPECT_EQ(checked.error(), row.want.error());
            }
            if (row.repos == "web=site,app=api") {
                EXPECT_THAT(checked.error(), EndsWith(held));
            }
            if (row.repos == "web=site2,app=api") {
                EXPECT_THAT(checked.error(), HasSubstr("; " + missing_site));
                // api comes before site2 although ENG-1 is the first issue, so the lists follow
                // the order of the fan-out groups, not of the issues. No repository here has a
                // manifest, so the text ends without the part about issues held back beside them.
                EXPECT_THAT(checked.error(),
                            EndsWith(" — не запущены задачи, которым нужен .kivo/verify.toml в их "
                                     "репозитории: ENG-2 (репозиторий api), ENG-1 (репозиторий "
                                     "site2)"));
            }
        }
    }
}

// The answer to the states query of one issue, whose team has the states `names`.
nlohmann::json team_with(const std::vector<std::string>& names) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const std::string& name : names) nodes.push_back({{"id", "s-" + name}, {"name", name}});
    // Indexing a null json value creates the objects on the way, which gives the nesting
    // issue.team.states.nodes.
    nlohmann::json d;
    d["issue"]["id"] = "uuid";
    d["issue"]["team"]["states"]["nodes"] = std::move(nodes);
    return d;
}

// Each team is asked once, through its first issue, in the order the teams first appear; the
// first team that lacks a state the goal moves issues to refuses the goal naming the states;
// a team whose states cannot be read is left for the publication to report.
TEST(GoalTeamStates, EachTeamIsAskedOnceAndTheFirstMissingStateRefusesTheGoal) {
    const std::vector<std::string> both = {"Todo", "In Progress", "Ready to Release"};
    struct Row {
        std::string name;
        std::vector<nlohmann::json> answers;  // in the order the teams are asked
        std::vector<std::string> asked;       // the issues asked about
        std::expected<void, std::string> want;
    };
    // Near misses count as missing because names are compared exactly: "Ready for Release" differs
    // by a word, "in progress" by case. The third row queues one answer only, since ENG is refused
    // before OPS is asked.
    const Row rows[] = {
        {"every team has both", {team_with(both), team_with(both)}, {"ENG-1", "OPS-3"}, {}},
        {"the second team lacks the release state",
         {team_with(both), team_with({"In Progress", "Ready for Release"})},
         {"ENG-1", "OPS-3"},
         std::unexpected("отказ запуска цели: в команде OPS нет состояния \"Ready to Release\" "
                         "— задачи двигаются по состояниям с точными именами \"In Progress\" "
                         "и \"Ready to Release\"")},
        {"the first team lacks both",
         {team_with({"Todo", "in progress"})},
         {"ENG-1"},
         std::unexpected("отказ запуска цели: в команде ENG нет состояний \"In Progress\", "
                         "\"Ready to Release\" — задачи двигаются по состояниям с точными "
                         "именами \"In Progress\" и \"Ready to Release\"")},
        {"an unreadable team is passed over",
         {nlohmann::json{{"issue", nullptr}}, team_with(both)},
         {"ENG-1", "OPS-3"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kivo_test::FakeLinear linear(0, false);
        for (const auto& answer : row.answers) linear.push_data(answer);
        kivo_test::LogCapture log;
        // ENG-4 comes after OPS-3 on purpose of the check: a team seen earlier must be remembered,
        // not just the previous one, or ENG would be asked twice.
        const auto checked = check_team_states(linear.client,
                                               {issue("ENG-1", "web"), issue("ENG-2", "web"),
                                                issue("OPS-3", "web"), issue("ENG-4", "web")},
                                               {});
        EXPECT_EQ(checked, row.want);
        std::vector<std::string> asked;
        // One request per team is expected, so the ids in the request bodies show both which issue
        // spoke for its team and the order of asking.
        for (const auto& body : linear.bodies()) {
            asked.push_back(body["variables"]["id"].get<std::string>());
        }
        EXPECT_EQ(asked, row.asked);
        // A team that was read and lacks a state is refused without this warning; only the
        // unreadable one is logged.
        EXPECT_EQ(log.lines_with("состояния команды не прочитаны").size(),
                  row.name == "an unreadable team is passed over" ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kivo_daemon
