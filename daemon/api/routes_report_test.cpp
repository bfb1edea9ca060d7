/*
 * Exercises the report route over real loopback HTTP, and the marking step directly on a bare goal
 * slot. The fixture plants runs in the run map and in the store, and a fake generator takes the
 * place of the real reporter. Holding that generator freezes a report halfway, so a test can look
 * at the state between the 202 reply and the finished text. A test that holds it has to release it
 * and wait for the reporter to go before it reads the final status. Replies are compared as text,
 * and the run map and the stored row are then checked against what the reply claimed.
 */
#include "daemon/api/routes_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/api/routes.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goalstatus/build.h"
#include "tests/support/control_rig.h"
#include "tests/support/fake_report_generator.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::routes {
namespace {

using kivo_test::FakeReportGenerator;
using ::testing::StartsWith;

// The report phase entries of the run, as (attempt, open) pairs.
std::vector<std::pair<std::uint32_t, bool>> report_entries(const dto::GoalStatusDto& s) {
    std::vector<std::pair<std::uint32_t, bool>> entries;
    for (const auto& t : s.proof.phases) {
        if (t.issue == s.goal_id && t.phase == "report") {
            // An entry gets its duration when it is closed, so a missing one means that attempt is
            // still open.
            entries.emplace_back(t.attempt, !t.duration_ms.has_value());
        }
    }
    return entries;
}

// The control API over a real core.db with the fake generator installed, on a loopback port.
class ReportRouteTest : public testing::Test {
  protected:
    // The server already exists when this runs, because it is built as a member. That works since
    // the handler asks the control for its generator on every request instead of keeping one.
    void SetUp() override { rig_.control->set_report_generator(generator_); }

    DaemonControl& control() { return *rig_.control; }
    GoalSlot& slot() { return control().goal_slot(); }

    // A run in `phase`; with `summary`, its report is a finished one with that summary, an
    // error and one closed report entry.
    dto::GoalStatusDto run(std::string id, std::string phase,
                           std::optional<std::string> summary = std::nullopt) {
        dto::GoalStatusDto s;
        s.goal_id = std::move(id);
        s.target = "ENG-1";
        s.phase = std::move(phase);
        if (summary) {
            // This needs an ended phase: a run that has not ended gets no report here, and the
            // dereferences below would then read an empty optional. Pass `summary` only with
            // "stopped", "failed" or "done".
            begin_final_report(s);
            finish_report_attempt(s);
            s.final_report->state = "ready";
            s.final_report->summary = *summary;
            // The requested slot is emptied so that a value seen there later can only come from
            // the request under test.
            s.final_report->requested_provider.reset();
            s.final_report->requested_model.reset();
            // A leftover error lets the refresh test see that marking clears it.
            s.final_report->error = "старая ошибка";
        }
        return s;
    }

    // `s` in the run map and in goal_runs.
    void plant(dto::GoalStatusDto s) {
        // The store is written first because the next line moves `s` away.
        control().tables().upsert_goal_run(s);
        slot().put_run(std::move(s));
    }

    std::optional<kivo_test::RawResponse> post(std::string_view run_id, std::string_view body) {
        const std::string target = "/goals/" + std::string(run_id) + "/report";
        return kivo_test::raw_request(
            server_.port(), kivo_test::http_request(server_.port(), "POST", target, body,
                                                    {{"Content-Type", "application/json"}}));
    }

    // The 202 reply only says the reporter was started, so the finished report has to be awaited
    // separately. A timeout fails the test but returns from this helper only; the caller carries
    // on.
    void wait_reported(std::string_view run_id) {
        ASSERT_TRUE(kivo_test::eventually([&] { return !rig_.reporting(run_id); }));
    }

    // The order of these members matters: the server's router is built on the control inside the
    // rig, so the rig must come first. Destruction runs the other way and takes the server down
    // before the control it serves.
    kivo_test::ControlRig rig_;
    std::shared_ptr<FakeReportGenerator> generator_ = std::make_shared<FakeReportGenerator>();
    kivo_test::TestServer server_{build_router(*rig_.control)};
};

TEST_F(ReportRouteTest, RefusalsChangeNothing) {
    plant(run("g-run", "running"));
    plant(run("g-done", "done", "Сводка"));
    plant(run("g-bad", "failed", "Сводка"));
    // The dossier text is valid JSON but an array, which freezing refuses as damaged. That is the
    // 500 case below, and it comes before the run is marked.
    kivo_test::exec_sql(*rig_.db, "INSERT INTO goal_report_dossiers (run_id, dossier_json) "
                                  "VALUES ('g-bad', '[1]')");
    // This row exists in the store alone, and its status text does not parse. The lookup then
    // yields no status, so the reply is the same 404 as for an unknown run.
    kivo_test::exec_sql(*rig_.db, "INSERT INTO goal_runs (run_id, started_at, report_json) "
                                  "VALUES ('g-unreadable', 1, '{nope')");
    struct Case {
        std::string run_id;
        std::string body;
        unsigned status;
        std::string answer;  // the whole body; a prefix when it ends in "…"
    };
    // The cases follow the handler's order of checks: lookup, ended phase, reporter slot, dossier.
    // Provider names are matched with case, so "Claude" is refused although "claude" is the
    // default. The 422 case fails on the missing model, not on the empty provider, which another
    // test sends successfully.
    const std::vector<Case> cases = {
        {"g-none", R"({"model":"haiku"})", 404, R"({"error":"прогон не найден"})"},
        {"g-unreadable", R"({"model":"haiku"})", 404, R"({"error":"прогон не найден"})"},
        {"g-run", R"({"model":"haiku"})", 409,
         R"({"error":"итоговый отчёт доступен только после завершения LOOP"})"},
        {"g-done", R"({"provider":"Claude","model":"haiku"})", 400,
         R"({"error":"слот reporter: провайдер 'Claude' не поддерживается"})"},
        {"g-done", R"({"provider":"codex","model":"  "})", 400,
         R"({"error":"слот reporter: пустая codex-модель"})"},
        {"g-done", R"({"provider":""})", 422, "Failed to deserialize the JSON body…"},
        {"g-bad", R"({"model":"haiku"})", 500, R"({"error":"повреждён dossier: …)"},
    };
    // A copy of the whole run map, taken under the lock. Comparing it after all refusals catches a
    // raised generation, a cleared error or a stored run that was loaded into the map.
    const auto before = slot().with_lock([](GoalSlotState& s) { return s.runs; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run_id + " " + c.body);
        auto r = post(c.run_id, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.answer.ends_with("…")) {
            // The character "…" takes three bytes in UTF-8, so dropping three bytes leaves exactly
            // the expected prefix.
            EXPECT_THAT(r->body, StartsWith(c.answer.substr(0, c.answer.size() - 3)));
        } else {
            EXPECT_EQ(r->body, c.answer);
        }
    }
    EXPECT_EQ(slot().with_lock([](GoalSlotState& s) { return s.runs; }), before);
    EXPECT_FALSE(rig_.stored("g-none"));

    // The missing generator is checked before the run is looked up, so even a run that could be
    // reported gets 503. The fixture keeps its own pointer to the fake, which can still be asked
    // below what it received.
    control().set_report_generator(nullptr);
    auto r = post("g-done", R"({"model":"haiku"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503U);
    EXPECT_EQ(r->body, R"({"error":"reporter недоступен"})");
    EXPECT_THAT(generator_->slots(), testing::IsEmpty());
}

TEST_F(ReportRouteTest, ARefreshKeepsTheOldReportVisibleAndASecondRequestIsDeduped) {
    plant(run("g-1", "done", "Старая сводка"));
    // Must come before the request; otherwise the reporter could finish before the intermediate
    // state is read.
    generator_->hold();
    generator_->push(FakeReportGenerator::report("Новая сводка", 9));

    auto r = post("g-1", R"({"model":"haiku"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202U);
    // The planted report has generation 1 and marking adds one, which gives 2.
    EXPECT_EQ(r->body, R"({"generation":2,"ok":true})");

    // The reply may arrive before the reporter's task reaches the generator, so the call is
    // awaited.
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
    const dto::GoalStatusDto marked = *slot().get_run("g-1");
    const dto::FinalReportDto& report = *marked.final_report;
    // A report with a summary stays "ready" and only raises `refreshing`, which keeps the old text
    // readable until the new one replaces it.
    EXPECT_EQ(report.state, "ready");
    EXPECT_EQ(report.summary, "Старая сводка");
    EXPECT_TRUE(report.refreshing);
    EXPECT_EQ(report.generation, 2U);
    EXPECT_EQ(report.requested_provider, "claude");
    EXPECT_EQ(report.requested_model, "haiku");
    EXPECT_FALSE(report.error);
    // Attempt 1 was closed when the run was planted; marking opened attempt 2 for the new
    // generation.
    EXPECT_EQ(report_entries(marked),
              (std::vector<std::pair<std::uint32_t, bool>>{{1, false}, {2, true}}));

    // Another slot does not start another reporter: while a refresh runs, the answer names the
    // running generation, and the single generator call is checked at the end.
    r = post("g-1", R"({"provider":"codex","model":"gpt-5"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202U);
    EXPECT_EQ(r->body, R"({"deduped":true,"generation":2,"ok":true})");

    generator_->release();
    wait_reported("g-1");
    const dto::GoalStatusDto done = *slot().get_run("g-1");
    EXPECT_EQ(done.final_report->state, "ready");
    EXPECT_EQ(done.final_report->summary, "Новая сводка");
    EXPECT_FALSE(done.final_report->refreshing);
    EXPECT_EQ(done.final_report->generation, 2U);
    EXPECT_EQ(done.final_report->tokens, 9U);
    EXPECT_EQ(report_entries(done),
              (std::vector<std::pair<std::uint32_t, bool>>{{1, false}, {2, false}}));
    EXPECT_EQ(rig_.stored("g-1"), done);
    EXPECT_EQ(generator_->slots().size(), 1U);
}

TEST_F(ReportRouteTest, ARunKnownOnlyFromTheStoreIsLoadedMarkedAndReported) {
    dto::GoalStatusDto stored = run("g-old", "stopped");
    // Only the store gets the run, so the handler must load it and put it into the run map before
    // marking; marking looks in the map alone.
    control().tables().upsert_goal_run(stored);
    ASSERT_FALSE(slot().current_run());
    generator_->push(FakeReportGenerator::report("Отчёт"));

    auto r = post("g-old", R"({"provider":"","model":"sonnet"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202U);
    // No report existed, so marking begins one at generation 1 instead of raising a number.
    EXPECT_EQ(r->body, R"({"generation":1,"ok":true})");
    wait_reported("g-old");

    auto current = slot().current_run();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->goal_id, "g-old");
    const dto::FinalReportDto& report = *current->final_report;
    EXPECT_EQ(report.state, "ready");
    EXPECT_EQ(report.generation, 1U);
    EXPECT_EQ(report.provider, "claude");
    EXPECT_EQ(report.model, "sonnet");
    EXPECT_EQ(report.summary, "Отчёт");
    // A single entry shows that marking did not push a second attempt on top of the one opened
    // when the report began.
    EXPECT_EQ(report_entries(*current), (std::vector<std::pair<std::uint32_t, bool>>{{1, false}}));
    EXPECT_EQ(rig_.stored("g-old"), current);
}

TEST_F(ReportRouteTest, APreparingReportIsRefusedOnlyWhileItsReporterRuns) {
    dto::GoalStatusDto first = run("g-1", "failed");
    begin_final_report(first);
    plant(first);
    generator_->hold();
    // Starting the reporter directly registers it as running for this run. That registration,
    // together with "preparing", is what makes the request below a 409.
    final_report::run_final_reporter(control(), first);
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));

    const dto::GoalStatusDto before = *slot().get_run("g-1");
    auto r = post("g-1", R"({"model":"haiku"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409U);
    EXPECT_EQ(r->body, R"({"error":"первичный отчёт ещё готовится"})");
    EXPECT_EQ(slot().get_run("g-1"), before);
    generator_->release();
    wait_reported("g-1");

    // A report left "preparing" by a reporter that is gone can be asked for again.
    dto::GoalStatusDto stale = run("g-2", "done");
    begin_final_report(stale);
    plant(stale);
    generator_->hold();
    r = post("g-2", R"({"model":"haiku"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202U);
    EXPECT_EQ(r->body, R"({"generation":2,"ok":true})");
    // Marking is done before the reply is sent and the held generator cannot finish, so this read
    // needs no wait.
    const dto::GoalStatusDto marked = *slot().get_run("g-2");
    EXPECT_EQ(marked.final_report->state, "preparing");
    EXPECT_FALSE(marked.final_report->refreshing);
    // Attempt 1 stays open because no reporter closed it; the new request only adds attempt 2.
    EXPECT_EQ(report_entries(marked),
              (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, true}}));
    generator_->release();
    wait_reported("g-2");
}

TEST(MarkReportPreparing, UnknownRunsAndRunsWithoutAReport) {
    GoalSlot slot;
    EXPECT_EQ(mark_report_preparing(slot, "g-1", "claude", "haiku"), ReportMark(ReportRunNotFound{}));

    // A status that cannot begin a report (it has not ended) gets a blank one.
    dto::GoalStatusDto running;
    running.goal_id = "g-1";
    running.phase = "running";
    slot.put_run(running);
    // The handler refuses a running run before it gets this far, so this branch is reached only by
    // calling the function directly.
    auto mark = mark_report_preparing(slot, "g-1", "", "");
    ASSERT_TRUE(std::holds_alternative<dto::GoalStatusDto>(mark));
    dto::FinalReportDto want;
    want.state = "preparing";
    want.generation = 1;
    want.requested_provider = "";
    want.requested_model = "";
    EXPECT_EQ(std::get<dto::GoalStatusDto>(mark).final_report, want);
    EXPECT_EQ(slot.get_run("g-1"), std::get<dto::GoalStatusDto>(mark));
    // No timing entry appears: none was opened with the blank report, and marking adds one only
    // where a report already existed.
    EXPECT_TRUE(report_entries(*slot.get_run("g-1")).empty());
}

}  // namespace
}  // namespace kivo_daemon::routes
