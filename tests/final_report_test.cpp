// Final reports and issue labels through the real executable: a stored run's report written
// again by the fake agent, and the labels endpoint against the loopback fake tracker.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/platform/process_table.h"
#include "daemon/dto/goal_status.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_graphql.h"

namespace {

using kivo_test::Daemon;
using kivo_test::Running;

std::optional<kivo_test::RawResponse> get(const Daemon& d, std::string_view target) {
    return kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", target));
}

// The run's stored final report; none before it can be read.
std::optional<kivo_daemon::dto::FinalReportDto> stored_report(const Daemon& d,
                                                              std::string_view run_id) {
    const auto db = kivo_test::open_db(d.data / "core.db");
    const std::string text = kivo_test::query_text(
        db, "SELECT report_json FROM goal_runs WHERE run_id = '" + std::string(run_id) + "'");
    auto status = kivo_daemon::store::goal_report_from_str(text);
    if (!status) return std::nullopt;
    return status->final_report;
}

// Stores the ended run `run_id` of `target`, with a report (generation 1) in `state` whose
// summary is `summary`, into the data directory of a daemon that has run once.
void store_ended_run(Daemon& d, const std::string& run_id, const std::string& target,
                     const std::string& phase, const std::string& state,
                     const std::string& summary) {
    kivo_daemon::dto::GoalStatusDto status;
    status.goal_id = run_id;
    status.target = target;
    status.phase = phase;
    kivo_daemon::dto::FinalReportDto report;
    report.state = state;
    report.provider = "claude";
    report.model = "haiku";
    report.generation = 1;
    report.summary = summary;
    status.final_report = report;
    const auto db = kivo_test::open_db(d.data / "core.db");
    kivo_test::exec_sql(db, "INSERT INTO goal_runs (run_id, target, started_at, ended_at, phase, "
                            "report_json) VALUES ('" + run_id + "', '" + target + "', 10, 20, '" +
                                phase + "', '" + status.serialize() + "')");
}

// Stores a finished run "r-1" whose report (generation 1) is ready, in a fresh data directory.
void store_reported_run(Daemon& d) {
    {
        Running first(d);  // creates core.db with its tables
        ASSERT_TRUE(first.up);
    }
    store_ended_run(d, "r-1", "ENG-1", "done", "ready", "Старый отчёт");
}

// The agent environment of the report writer: the fake agent playing `steps`.
kivo_core::util::EnvList reporter_env(const std::string& steps,
                                      const std::filesystem::path& record = {}) {
    kivo_core::util::EnvList env = {
        {"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
        {"FAKE_AGENT_STEPS", steps},
        {"SHELL", "/bin/true"},  // a login shell that adds nothing to the agent's environment
        {"KIVO_SKIP_KEYCHAIN", "1"},
    };
    if (!record.empty()) env.emplace_back("FAKE_AGENT_RECORD", record.string());
    return env;
}

constexpr std::string_view kNewReport =
    R"(print-result 10 5 {"summary":"Новый отчёт","delivered":["ENG-1 готов"]})";

TEST(FinalReport, AStoredRunsReportIsWrittenAgainByTheAgent) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(store_reported_run(d));
    d.extra_env = reporter_env(std::string(kNewReport));
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto r = d.post("/goals/r-1/report", R"({"model":"haiku"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202U);
    EXPECT_EQ(r->body, R"({"generation":2,"ok":true})");

    std::optional<kivo_daemon::dto::FinalReportDto> written;
    EXPECT_TRUE(kivo_test::eventually(
        [&] {
            written = stored_report(d, "r-1");
            return written && written->state == "ready" && written->summary != "Старый отчёт";
        }));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->summary, "Новый отчёт");
    EXPECT_EQ(written->delivered, std::vector<std::string>{"ENG-1 готов"});
    EXPECT_EQ(written->generation, 2U);
    EXPECT_FALSE(written->refreshing);
    EXPECT_EQ(written->tokens, 15U);
    ASSERT_EQ(written->attempts.size(), 1U);
    EXPECT_EQ(written->attempts[0].state, "succeeded") << written->attempts[0].error.value_or("");
}

// A daemon started disarmed (as after the kill switch) starts no report writer: a report asked
// for is refused as not started, a report left "preparing" says it waits, and POST /arm starts
// both.
TEST(FinalReport, ReportsAskedForOrLeftWhileDisarmedWaitForArmingAndAreThenWritten) {
    Daemon d;
    ASSERT_NO_FATAL_FAILURE(store_reported_run(d));
    store_ended_run(d, "r-2", "ENG-2", "stopped", "preparing", "");
    kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                        "INSERT OR REPLACE INTO daemon_meta (key, value) VALUES ('armed', '0')");
    const std::filesystem::path record = d.home / "agents.jsonl";
    d.extra_env = reporter_env(std::string(kNewReport), record);
    Running daemon(d);
    ASSERT_TRUE(daemon.up);

    // Not answered as started, and asking again raises nothing.
    const std::string waits_text = "демон disarmed — отчёт будет написан после POST /arm";
    for (int ask = 0; ask < 2; ++ask) {
        auto r = d.post("/goals/r-1/report", R"({"model":"haiku"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 409U);
        EXPECT_EQ(r->body, R"({"code":"daemon_disarmed","error":")" + waits_text +
                               R"(","generation":2,"ok":false})");
    }
    std::optional<kivo_daemon::dto::FinalReportDto> asked;
    std::optional<kivo_daemon::dto::FinalReportDto> left;
    EXPECT_TRUE(kivo_test::eventually([&] {
        asked = stored_report(d, "r-1");
        left = stored_report(d, "r-2");
        return asked && left && left->error;
    }));
    ASSERT_TRUE(asked && left);
    EXPECT_TRUE(asked->refreshing);
    EXPECT_EQ(asked->generation, 2U);
    for (const auto* report : {&*asked, &*left}) {
        EXPECT_EQ(report->error, waits_text);
        EXPECT_TRUE(report->attempts.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(record));

    auto armed = d.post("/arm", "");
    ASSERT_TRUE(armed && armed->status == 200U) << (armed ? armed->body : "no answer");
    for (const char* run : {"r-1", "r-2"}) {
        std::optional<kivo_daemon::dto::FinalReportDto> written;
        EXPECT_TRUE(kivo_test::eventually(
            [&] {
                written = stored_report(d, run);
                return written && !written->refreshing && written->state != "preparing";
            }))
            << run;
        ASSERT_TRUE(written) << run;
        EXPECT_EQ(written->state, "ready") << run;
        EXPECT_EQ(written->summary, "Новый отчёт") << run;
        EXPECT_EQ(written->error, std::nullopt) << run;
        ASSERT_EQ(written->attempts.size(), 1U) << run;
        EXPECT_EQ(written->attempts[0].state, "succeeded") << run;
    }
}

// Whether a live process (zombies aside) is in the process group `group`.
bool group_alive(int group) {
    for (const auto& p : kivo_core::platform::ProcessTable().snapshot()) {
        if (p.live() && static_cast<int>(p.pgid) == group) return true;
    }
    return false;
}

TEST(FinalReport, AShutdownKillsTheReportWriterAndTheNextStartWritesTheReportAgain) {
    Daemon d;
    // Each wait below ends as soon as its state holds; the limits only bound a failure.
    d.run_limit = std::chrono::seconds(300);
    ASSERT_NO_FATAL_FAILURE(store_reported_run(d));
    const std::filesystem::path record = d.home / "agents.jsonl";
    d.extra_env = reporter_env("hang", record);
    int writer = 0;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        auto r = d.post("/goals/r-1/report", R"({"model":"haiku"})");
        ASSERT_TRUE(r && r->status == 202U) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                writer = kivo_test::read_fake_agent_record(record.string()).pid.value_or(0);
                return writer > 0;
            },
            std::chrono::seconds(120)));
        daemon.stop();
    }
    // The writer leads its own process group, which holds whatever it started. A killed
    // process may take a moment to die on a loaded machine; one left running never does.
    EXPECT_TRUE(
        kivo_test::eventually([&] { return !group_alive(writer); }, std::chrono::seconds(120)));
    // Cut off, not failed: the attempt stays open as stored, with no fallback written.
    const auto cut = stored_report(d, "r-1");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->refreshing);
    EXPECT_EQ(cut->summary, "Старый отчёт");
    ASSERT_EQ(cut->attempts.size(), 1U);
    EXPECT_EQ(cut->attempts[0].state, "running");

    // The next start records the attempt as interrupted and writes the report once more.
    d.extra_env = reporter_env(std::string(kNewReport));
    Running again(d);
    ASSERT_TRUE(again.up);
    std::optional<kivo_daemon::dto::FinalReportDto> written;
    EXPECT_TRUE(kivo_test::eventually(
        [&] {
            written = stored_report(d, "r-1");
            return written && !written->refreshing;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, "ready");
    EXPECT_EQ(written->summary, "Новый отчёт");
    ASSERT_EQ(written->attempts.size(), 2U);
    EXPECT_EQ(written->attempts[0].state, "failed");
    EXPECT_EQ(written->attempts[0].error, "демон перезапущен во время попытки reporter");
    EXPECT_EQ(written->attempts[1].state, "succeeded");
}

TEST(IssueLabels, AnswersTheTrackersLabelsAndTheFirstProduct) {
    kivo_test::FakeGraphql tracker;
    tracker.set_handler([](const kivo_test::RecordedRequest& req) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string id = body.value("/variables/id"_json_pointer, std::string());
        nlohmann::json labels = nlohmann::json::array();
        if (id == "ABC-7") labels = {"bug", "web", "api"};
        if (id == "ABC/7") labels = {"api"};
        nlohmann::json nodes = nlohmann::json::array();
        for (const auto& name : labels) nodes.push_back({{"id", "l"}, {"name", name}});
        if (id == "ABC-404") return kivo_test::FakeReply::json(R"({"data":{"issue":null}})");
        // How the tracker itself answers an id it does not know.
        if (id == "ABC-405") {
            return kivo_test::FakeReply::json(
                R"({"data":null,"errors":[{"message":"Entity not found: Issue","path":["issue"],)"
                R"("extensions":{"code":"INVALID_INPUT","userError":true}}]})");
        }
        if (id == "ABC-503") {
            return kivo_test::FakeReply::json(R"({"errors":[{"message":"query too complex"}]})");
        }
        return kivo_test::FakeReply::json(
            nlohmann::json{{"data", {{"issue", {{"id", "u"}, {"labels", {{"nodes", nodes}}}}}}}}
                .dump());
    });
    Daemon d;
    d.extra_env = {{"KIVO_LINEAR_API_KEY", "lin_test"},
                   {"LINEAR_BASE_URL", tracker.url()},
                   {"KIVO_PRODUCT_REPOS", "web=web-repo,api=api-repo"},
                   {"KIVO_SKIP_KEYCHAIN", "1"}};
    Running daemon(d);
    ASSERT_TRUE(daemon.up);

    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"/issue/ABC-7/labels", 200, R"({"issue":"ABC-7","labels":["bug","web","api"],"product":"web"})"},
        {"/issue/ABC-8/labels", 200, R"({"issue":"ABC-8","labels":[],"product":""})"},
        {"/issue/ABC%2F7/labels", 200, R"({"issue":"ABC/7","labels":["api"],"product":"api"})"},
        // The tracker answered: the id is wrong, not the tracker.
        {"/issue/ABC-404/labels", 404,
         R"({"error":"linear issue ABC-404: linear: not found: ABC-404"})"},
        {"/issue/ABC-405/labels", 404,
         R"({"error":"linear issue ABC-405: linear: not found: Entity not found: Issue"})"},
        {"/issue/ABC-503/labels", 502,
         R"({"error":"linear issue ABC-503: linear: query too complex"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(d, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    // The encoded slash reached the tracker as a slash inside the one id.
    bool asked = false;
    for (const auto& req : tracker.requests()) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        asked = asked || body.value("/variables/id"_json_pointer, std::string()) == "ABC/7";
    }
    EXPECT_TRUE(asked);
}

TEST(IssueLabels, WithoutATrackerKeyTheTrackerIsUnavailable) {
    Daemon d;
    d.extra_env = {{"KIVO_SKIP_KEYCHAIN", "1"}};
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto r = get(d, "/issue/ABC-7/labels");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502U);
    EXPECT_EQ(r->body, R"j({"error":"linear недоступен (нет токена)"})j");
}

}  // namespace
