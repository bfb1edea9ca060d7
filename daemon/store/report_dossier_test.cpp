/*
 * Checks how a dossier is built from a goal status and the stored summary events of its run, and
 * how its text reads back. Fixture tests write raw event rows through `summary` and pass
 * `status_with_issues`, adjusted where needed, to `build_report_dossier`. Status and rows meet in
 * the run id "goal-1" and the issue identifiers, so these must change together. The JSON test at
 * the end drives `deserialize` alone and needs no database.
 */
#include "daemon/store/report_dossier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::store {
namespace {

using kivo_core::store::RunStore;
using kivo_core::store::SqliteGateStore;
using kivo_daemon::dto::GoalStatusDto;

// Gives each test a store over its own database file. `runs_` is empty until SetUp fills it; a
// fatal failure there keeps the test body from running, so `runs()` dereferences it unchecked.
class ReportDossierTest : public testing::Test {
  protected:
    void SetUp() override {
        auto db = SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        auto runs = RunStore::create(*db);
        ASSERT_TRUE(runs) << runs.error().text();
        runs_.emplace(std::move(*runs));
    }
    const RunStore& runs() const { return *runs_; }
    // Stores the event text as given, valid JSON or not, so a test can plant damaged rows. A
    // failed ASSERT leaves only this helper, not the calling test.
    void summary(std::string_view run, std::string_view key, std::string_view event) {
        ASSERT_TRUE(runs().insert_stream_event(run, key, event));
    }

    // Declared before `runs_` and so destroyed after it: the directory outlives the store whose
    // file it holds.
    kivo_test::TempDir dir_;
    std::optional<RunStore> runs_;
};

GoalStatusDto status_with_issues() {
    GoalStatusDto s;
    s.goal_id = "goal-1";
    s.target = "ENG-1";
    s.phase = "done";
    s.issues = {{"ENG-1", "Первая", "Done"}, {"ENG-2", "Вторая", "In Progress"}};
    return s;
}

std::string summary_event(std::string_view text) {
    return nlohmann::json{{"kind", "summary"}, {"text", text}}.dump();
}

// The two issues cover opposite gaps: ENG-1 has an outcome but no wave, written as null, and ENG-2
// has wave 3 but no outcome, written as "". `sweep` 7 and `at` 99 must not appear, as the dossier
// has no field for them.
TEST_F(ReportDossierTest, FactsComeFromTheStatusAndAbsentValuesAreWrittenAsNull) {
    GoalStatusDto s = status_with_issues();
    s.end = "converged";
    s.outcomes = {{"ENG-1", "merged"}};
    s.spawn_waves = {{"ENG-2", 3}};
    s.verify_history = {{.issue = "ENG-1", .sweep = 7, .wave = 2, .attempt = 1,
                         .verdict = "pass", .reason = "ok", .at = 99,
                         .source_issue = "ENG-0"}};
    s.escalations = {"esc"};
    s.parked = {"ENG-3"};

    const ReportDossier d = build_report_dossier(s, runs());
    EXPECT_EQ(d.serialize(),
              R"({"target":"ENG-1","phase":"done","end":"converged","error":null,)"
              R"("issues":[{"identifier":"ENG-1","title":"Первая","status":"Done","outcome":"merged","wave":null},)"
              R"({"identifier":"ENG-2","title":"Вторая","status":"In Progress","outcome":"","wave":3}],)"
              R"("verify":[{"issue":"ENG-1","wave":2,"attempt":1,"verdict":"pass","reason":"ok",)"
              R"("source_issue":"ENG-0","repair_issue":null}],)"
              R"("escalations":["esc"],"parked":["ENG-3"],"session_summaries":[]})");
    EXPECT_EQ(ReportDossier::deserialize(d.serialize()), d);
}

// A row's issue comes from its session key, either bare ("ENG-2") or after the run id
// ("goal-1:ENG-2:long"). One key gives at most one summary, its latest usable one; an issue with
// several keys can have several.
TEST_F(ReportDossierTest, SummariesAreCleanedAndMappedToTheRunsIssues) {
    const std::string s600(600, 'a');
    // One character over the limit, and the last one takes two bytes in UTF-8. The text is cut to
    // 600 characters with "…" added on top, while `s600` sits exactly at the limit and stays
    // whole.
    const std::string s601 = std::string(600, 'b') + "ц";
    summary("goal-1", "goal-1:ENG-1:exec", summary_event("first, replaced later"));
    summary("goal-1", "goal-1:ENG-1:exec", summary_event("  Сделано:\n\tвсё  "));
    summary("goal-1", "goal-1:ENG-1:review", summary_event("Bearer\tabc123"));
    // The assignment to TOKEN hides the whole summary; the plain word "tokens" in the next row
    // does not.
    summary("goal-1", "goal-1:ENG-1:review2", summary_event("export TOKEN=x"));
    summary("goal-1", "ENG-2", summary_event("used 12k tokens"));
    summary("goal-1", "goal-1:ENG-2:long", summary_event(s601));
    summary("goal-1", "goal-1:ENG-2:max", summary_event(s600));
    // Dropped: whitespace only, not an issue of the run, another run, bad rows.
    summary("goal-1", "goal-1:ENG-2:blank", summary_event(" \n\t "));
    summary("goal-1", "goal-1:ENG-9:exec", summary_event("elsewhere"));
    summary("goal-2", "goal-2:ENG-1:exec", summary_event("other run"));
    // Cut-off JSON, a failed marker and a text that is not a string, each under a key with no good
    // row to fall back on, so these keys yield nothing.
    summary("goal-1", "goal-1:ENG-1:zbad", R"({"kind":"summary","text":)");
    summary("goal-1", "goal-1:ENG-1:zfailed", R"({"kind":"summary","failed":true,"text":"x"})");
    summary("goal-1", "goal-1:ENG-1:ztext", R"({"kind":"summary","text":5})");
    // A failed marker or bad row after a good summary does not hide it.
    summary("goal-1", "goal-1:ENG-1:exec", R"({"kind":"summary","failed":true,"text":"x"})");
    // Not a summary event at all.
    summary("goal-1", "goal-1:ENG-1:other", R"({"kind":"assistant","text":"hi"})");

    const auto d = build_report_dossier(status_with_issues(), runs());
    const std::vector<ReportSessionSummary> want = {
        {"ENG-2", "used 12k tokens"},  // bare key "ENG-2" sorts before "goal-1:..."
        {"ENG-1", "Сделано: всё"},
        {"ENG-1", std::string(kSummarySecretNotice)},
        {"ENG-1", std::string(kSummarySecretNotice)},
        {"ENG-2", std::string(600, 'b') + "…"},
        {"ENG-2", s600},
    };
    EXPECT_EQ(d.session_summaries, want);
}

// Two ways to end up without summaries: no listed issue for the stored row to match, and a read
// that fails because the table is gone.
TEST_F(ReportDossierTest, WithoutIssuesOrWithoutTheTableTheRestIsStillComplete) {
    summary("goal-1", "goal-1:ENG-1:exec", summary_event("done"));
    GoalStatusDto no_issues = status_with_issues();
    no_issues.issues.clear();
    EXPECT_TRUE(build_report_dossier(no_issues, runs()).session_summaries.empty());

    kivo_test::exec_sql(runs().handle(), "DROP TABLE stream_events");
    const auto d = build_report_dossier(status_with_issues(), runs());
    EXPECT_TRUE(d.session_summaries.empty());
    EXPECT_EQ(d.issues.size(), 2u);
    EXPECT_EQ(d.target, "ENG-1");
}

TEST(ReportDossierJsonTest, ReaderIsLenientButNamesWhatIsMissing) {
    // Any key order, unknown keys, optional values missing; a record in its array form.
    auto d = ReportDossier::deserialize(
        R"({"parked":[],"extra":{"x":1},"phase":"failed","target":"T","issues":[["A","t","s","o",null]],)"
        R"("verify":[],"escalations":[],"session_summaries":[{"summary":"s","issue":"A"}]})");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->issues, (std::vector<ReportIssueFact>{{"A", "t", "s", "o", std::nullopt}}));
    EXPECT_EQ(d->end, std::nullopt);
    EXPECT_EQ(d->session_summaries, (std::vector<ReportSessionSummary>{{"A", "s"}}));

    struct Case {
        std::string text;
        std::string message;
    };
    // Reading stops at the first problem: the repeated `target` is reported rather than the
    // missing `phase`, and the 7 in `issues` rather than the fields that never follow.
    const Case cases[] = {
        {R"({"target":"T","issues":[],"verify":[],"escalations":[],"parked":[],"session_summaries":[]})",
         "missing field `phase`"},
        {R"({"target":"T","target":"U"})", "duplicate field `target`"},
        {"5", "invalid type: integer `5`, expected struct ReportDossier"},
        {R"({"target":"T","phase":"p","issues":[7]})",
         "invalid type: integer `7`, expected struct ReportIssueFact"},
        {R"({"target":"T","phase":"p","issues":[],"verify":[true]})",
         "invalid type: boolean `true`, expected struct ReportVerifyFact"},
        {R"({"target":"T","phase":"p","issues":[],"verify":[],"escalations":[],"parked":[],)"
         R"("session_summaries":[null]})",
         "invalid type: null, expected struct ReportSessionSummary"},
    };
    for (const auto& c : cases) {
        auto got = ReportDossier::deserialize(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace kivo_daemon::store
