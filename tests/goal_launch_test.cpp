// Starting goals through the real executable: POST /goal against a loopback tracker, with the
// repositories in a temporary base.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_graphql.h"

namespace {

using kivo_test::Daemon;
using kivo_test::FakeReply;
using kivo_test::Running;

constexpr std::string_view kIssueAnswer =
    R"({"data":{"issue":{"identifier":"ENG-1","state":{"name":"Todo","type":"unstarted"},"labels":{"nodes":[{"name":"web"}]}}}})";

// A daemon whose tracker is `tracker`, whose product "web" lives in repository "site" under
// the daemon's home, and that has no notification command.
void point_at(Daemon& d, const kivo_test::FakeGraphql& tracker) {
    d.extra_env = {{"KIVO_LINEAR_API_KEY", "lin_api_test"},
                   {"LINEAR_BASE_URL", tracker.url()},
                   {"KIVO_REPO_BASE", d.home / "repos"},
                   {"KIVO_PRODUCT_REPOS", "web=site"}};
    std::filesystem::create_directories(d.home / "repos/site");
}

// The tracker keeps its window closed: a run waits in its pre-flight and goes no further.
void keep_window_closed(kivo_test::FakeGraphql& tracker) {
    tracker.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply{.status = 429, .headers = {{"Retry-After", "60"}}, .body = ""};
    });
}

std::string goal_id_of(const kivo_test::RawResponse& r) {
    EXPECT_EQ(r.status, 202u) << r.body;
    return nlohmann::json::parse(r.body).value("goal_id", "");
}

TEST(GoalLaunch, ASecondStartOfALiveTargetIsRefusedWithTheRunningRun) {
    kivo_test::FakeGraphql tracker;
    keep_window_closed(tracker);
    Daemon d;
    point_at(d, tracker);
    Running daemon(d);
    ASSERT_TRUE(daemon.up);

    const auto first = d.post("/goal", R"({"target":"ENG-1"})");
    ASSERT_TRUE(first);
    const std::string id = goal_id_of(*first);
    EXPECT_TRUE(id.starts_with("goal-")) << id;

    const auto second = d.post("/goal", R"({"target":"ENG-1"})");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409u);
    EXPECT_EQ(second->body, R"({"error":"цель уже идёт: ENG-1","goal_id":")" + id + R"("})");

    const auto db = kivo_test::open_db(d.data / "core.db");
    ASSERT_TRUE(kivo_test::eventually([&] {
        return kivo_test::query_text(
                   db, "SELECT ifnull((SELECT phase FROM goal_runs WHERE run_id = '" + id +
                           "'), '')") == "running";
    }));
    EXPECT_TRUE(kivo_test::eventually([&] { return tracker.request_count() >= 1; }));
}

// The keys of a nested model slot are read while the body's own key "models" is still being
// matched: they must neither stand in for a later member nor pull its text away.
TEST(GoalLaunch, ABodyIsReadAsItStandsWhateverKeysItsModelSlotsHold) {
    kivo_test::FakeGraphql tracker;
    keep_window_closed(tracker);
    Daemon d;
    point_at(d, tracker);
    Running daemon(d);
    ASSERT_TRUE(daemon.up);

    const std::string bodies[] = {
        R"({"target":"ENG-1","models":{"executor":{"model":"haiku","reporter":1}}})",
        R"({"target":"ENG-2",")" + std::string(40, 'k') +
            R"(":1,"models":{"executor":{"model":"haiku",")" + std::string(110, 'q') + R"(":1}}})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const auto started = d.post("/goal", body);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, 202u) << started->body;
    }
    const auto last =
        kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/goal/last-models"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, R"({"models":{"executor":{"model":"haiku","provider":""}}})");
}

// KIVO_GOAL_AUTONOMY is read as the stage switches are: "off" in any case (or 0, false) is
// off, never the most permissive mode; a word the daemon does not know refuses the start
// naming the words it knows, unless the request names the autonomy itself. The status of a
// run shows the autonomy it runs with, the default included.
TEST(GoalLaunch, TheAutonomyInForceIsShownAndAnUnknownWordRefusesTheStart) {
    struct Row {
        std::optional<std::string> variable;
        std::string body;
        unsigned status;
        std::string shown;  // the run's autonomy, or the refusal's body
    };
    const std::string refused =
        R"x({"error":"KIVO_GOAL_AUTONOMY=\"Always\" не распознан — допустимо off (также 0 или )x"
        R"x(false), safe или all, в любом регистре; цель не запущена (autonomy в запросе )x"
        R"x(важнее переменной)"})x";
    const Row rows[] = {
        {std::nullopt, R"({"target":"ENG-1"})", 202, "all"},
        {"OFF", R"({"target":"ENG-1"})", 202, "off"},
        {" False ", R"({"target":"ENG-1"})", 202, "off"},
        {"0", R"({"target":"ENG-1"})", 202, "off"},
        {"Safe", R"({"target":"ENG-1"})", 202, "safe"},
        {"ALL", R"({"target":"ENG-1"})", 202, "all"},
        {"Always", R"({"target":"ENG-1"})", 409, refused},
        {"Always", R"({"target":"ENG-1","autonomy":"safe"})", 202, "safe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable.value_or("<unset>") + " " + row.body);
        kivo_test::FakeGraphql tracker;
        keep_window_closed(tracker);
        Daemon d;
        point_at(d, tracker);
        if (row.variable) d.extra_env.emplace_back("KIVO_GOAL_AUTONOMY", *row.variable);
        Running daemon(d);
        ASSERT_TRUE(daemon.up);

        const auto started = d.post("/goal", row.body);
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, row.status) << started->body;
        if (row.status != 202) {
            EXPECT_EQ(started->body, row.shown);
            const auto goal = kivo_test::raw_request(
                d.port, kivo_test::http_request(d.port, "GET", "/goal"));
            ASSERT_TRUE(goal);
            EXPECT_EQ(goal->status, 404u) << goal->body;
            continue;
        }
        const std::string id = goal_id_of(*started);
        const auto goal =
            kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/goal"));
        ASSERT_TRUE(goal);
        EXPECT_EQ(nlohmann::json::parse(goal->body).value("autonomy", "<none>"), row.shown)
            << goal->body;
        const auto db = kivo_test::open_db(d.data / "core.db");
        EXPECT_TRUE(kivo_test::eventually([&] {
            return kivo_test::query_text(
                       db, "SELECT ifnull((SELECT autonomy FROM goal_runs WHERE run_id = '" + id +
                               "'), '')") == row.shown;
        }));
        const auto out = daemon.stop();
        EXPECT_NE(out.out.find("INFO kivo_daemon: цель запущена goal_id=" + id +
                               " target=ENG-1 autonomy=" + row.shown),
                  std::string::npos)
            << out.out;
    }
}

TEST(GoalLaunch, ARepositoryWithoutVerifyManifestEndsTheRunFailed) {
    kivo_test::FakeGraphql tracker;
    tracker.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply::json(std::string(kIssueAnswer));
    });
    Daemon d;
    point_at(d, tracker);
    Running daemon(d);
    ASSERT_TRUE(daemon.up);

    // Refusals that never reach a run.
    const auto no_target = d.post("/goal", R"({"fix_cap":1})");
    ASSERT_TRUE(no_target);
    EXPECT_EQ(no_target->status, 422u);
    for (const char* empty : {R"({"target":""})", R"({"target":"  "})"}) {
        const auto r = d.post("/goal", empty);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422u) << empty;
        EXPECT_EQ(r->body, R"({"error":"target пуст — укажи задачу, проект (имя, id или URL) или \"current\""})");
    }
    const auto bad_slot = d.post(
        "/goal", R"({"target":"ENG-1","models":{"review":{"provider":"claude","model":"opus"}}})");
    ASSERT_TRUE(bad_slot);
    EXPECT_EQ(bad_slot->status, 503u);
    EXPECT_EQ(
        bad_slot->body,
        R"x({"error":"слот review: провайдер 'claude' не поддерживается (ревью ведёт codex)"})x");

    const auto started = d.post("/goal", R"({"target":"ENG-1"})");
    ASSERT_TRUE(started);
    const std::string id = goal_id_of(*started);

    const auto db = kivo_test::open_db(d.data / "core.db");
    const std::string row = "FROM goal_runs WHERE run_id = '" + id + "'";
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            return kivo_test::query_text(db, "SELECT ifnull((SELECT phase " + row + "), '')") ==
                   "failed";
        }));
    const auto report =
        nlohmann::json::parse(kivo_test::query_text(db, "SELECT report_json " + row));
    const std::string manifest = (d.home / "repos/site/.kivo/verify.toml");
    EXPECT_TRUE(
        report.value("error", "").starts_with("отказ запуска цели: " + manifest + " не читается: "))
        << report.dump();
    // The plan and the issue list stay empty: the refusal says which issue it held back and where
    // its manifest is missing.
    EXPECT_TRUE(report.value("error", "").ends_with(
        " — не запущены задачи, которым нужен .kivo/verify.toml в их репозитории: ENG-1 "
        "(репозиторий site)"))
        << report.dump();
    EXPECT_EQ(report.value("end", ""), "interrupted");
    EXPECT_EQ(kivo_test::query_int(
                  db, "SELECT count(*) FROM goal_report_dossiers WHERE run_id = '" + id + "'"),
              1);

    // The run is over: the target starts again.
    const auto again = d.post("/goal", R"({"target":"ENG-1"})");
    ASSERT_TRUE(again);
    EXPECT_NE(goal_id_of(*again), id);
}

}  // namespace
