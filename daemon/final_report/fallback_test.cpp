/*
 * Checks the rebuilt report as a whole record, so a field changed by mistake fails as surely as a
 * wrong line. `spent_report` supplies the starting state, and the small fact builders keep the
 * dossiers short. One table covers the run phases and the kinds of facts, a second test covers the
 * length limit, and a third covers the choice between keeping an earlier report and rebuilding it.
 */
#include "daemon/final_report/fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/text.h"

namespace kivo_daemon::final_report {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A report whose agent attempts are spent: everything the fallback must leave alone is set.
dto::FinalReportDto spent_report() {
    dto::FinalReportDto r;
    r.state = "preparing";
    r.provider = "claude";
    r.model = "haiku";
    // Provider, model, generation, tokens and attempts get distinctive values, so a reset of one
    // of them shows up in the comparison.
    r.generation = 3;
    // The requested slot differs from the provider and model above; the fallback must clear this
    // pair and leave the other.
    r.requested_provider = "codex";
    r.requested_model = "gpt-5";
    r.tokens = 42;
    r.attempts = {{.generation = 3, .attempt = 1, .state = "failed", .provider = "claude",
                   .model = "m", .tokens = 42, .error = "final reporter: x"}};
    return r;
}

// An empty `outcome` stands for an issue without a final verdict.
store::ReportIssueFact issue(std::string id, std::string title, std::string outcome) {
    return {.identifier = std::move(id), .title = std::move(title), .outcome = std::move(outcome)};
}

// The reason may be left out, which tests the stock wording used for a failure without one.
store::ReportVerifyFact verdict(std::string issue, std::string verdict, std::string reason = {}) {
    return {.issue = std::move(issue), .verdict = std::move(verdict), .reason = std::move(reason)};
}

// The member defaults let a case name just the fields that matter; lists left out are expected to
// be empty.
struct Case {
    std::string name{};
    store::ReportDossier dossier{};
    std::string summary{};
    std::vector<std::string> delivered{};
    std::vector<std::string> reworked{};
    std::vector<std::string> attention{};
};

TEST(FallbackReport, RebuildsTheReportFromTheDossier) {
    // The mixed case shows the order and the count of attention lines: two issues without a pass,
    // one verify group with no matching issue, one escalation and two parked items make the 6 in
    // its summary. ENG-9 has the verdicts fail and error, and the last one is quoted. ENG-3 passed
    // in the end but has a failed attempt, so it is listed as both delivered and reworked.
    const std::vector<Case> cases = {
        {
            .name = "clean done",
            .dossier = {.phase = "done",
                        .issues = {issue("ENG-1", "Парсер", "pass"), issue("ENG-2", "Кэш", "pass")},
                        .verify = {verdict("ENG-1", "pass"), verdict("ENG-2", "pass")}},
            .summary = "LOOP завершён: 2 результатов подтверждены. Подробности восстановлены из "
                       "сохранённых фактов прогона.",
            .delivered = {"ENG-1 — Парсер: финальная проверка PASS.",
                          "ENG-2 — Кэш: финальная проверка PASS."},
        },
        {
            .name = "reworked after a failure with an empty reason, first failure quoted",
            .dossier = {.phase = "done",
                        .issues = {issue("ENG-1", "Парсер", "pass")},
                        .verify = {verdict("ENG-1", "pass"), verdict("ENG-1", "fail"),
                                   verdict("ENG-1", "error", "таймаут"),
                                   verdict("ENG-1", "pass")}},
            .summary = "LOOP завершён: 1 результатов подтверждены. Подробности восстановлены из "
                       "сохранённых фактов прогона.",
            .delivered = {"ENG-1 — Парсер: финальная проверка PASS."},
            .reworked = {"ENG-1 — Парсер: после «первичная проверка не прошла» результат "
                         "исправлен и подтверждён PASS."},
        },
        {
            .name = "empty and other outcomes, verify without an issue, escalations, parked",
            .dossier = {.phase = "done",
                        .issues = {issue("ENG-1", "Парсер", ""), issue("ENG-2", "Кэш", "fail"),
                                   issue("ENG-3", "Ок", "pass")},
                        .verify = {verdict("ENG-9", "fail", "r"), verdict("ENG-3", "fail", "флейк"),
                                   verdict("ENG-9", "error")},
                        .escalations = {"ENG-2 ждёт решения"},
                        .parked = {"ENG-4 — нет доступа", "ENG-5"}},
            .summary = "LOOP завершён: 1 результатов подтверждены, 6 требуют внимания. Сводка "
                       "восстановлена из сохранённых фактов прогона.",
            .delivered = {"ENG-3 — Ок: финальная проверка PASS."},
            .reworked = {"ENG-3 — Ок: после «флейк» результат исправлен и подтверждён PASS."},
            .attention = {"ENG-1 — Парсер: нет финального PASS.", "ENG-2 — Кэш: fail.",
                          "ENG-9: verify завершился как error, задача отсутствует в снимке.",
                          "Эскалация: ENG-2 ждёт решения", "Отложено: ENG-4 — нет доступа",
                          "Отложено: ENG-5"},
        },
        {
            .name = "side branches the run removed follow the summary",
            .dossier = {.phase = "done",
                        .issues = {issue("ENG-1", "Парсер", "pass")},
                        .removed_branches = {"web: side", "web: fix-2"}},
            .summary = "LOOP завершён: 1 результатов подтверждены. Подробности восстановлены из "
                       "сохранённых фактов прогона. Удалены ветки, сделанные прогоном, — их "
                       "коммиты уже в основной ветке: web: side, web: fix-2.",
            .delivered = {"ENG-1 — Парсер: финальная проверка PASS."},
        },
        {
            .name = "failed without error or end",
            .dossier = {.phase = "failed"},
            .summary = "LOOP завершился с проблемой: 0 результатов подтверждены, 1 требуют "
                       "внимания. Сводка восстановлена без участия модели.",
            .attention = {"Прогон завершился с ошибкой: причина не указана"},
        },
        {
            .name = "failed with an end and an error: the error wins",
            .dossier = {.phase = "failed", .end = "interrupted", .error = "сеть\n  упала"},
            .summary = "LOOP завершился с проблемой: 0 результатов подтверждены, 1 требуют "
                       "внимания. Сводка восстановлена без участия модели.",
            .attention = {"Прогон завершился с ошибкой: сеть упала"},
        },
        {
            .name = "failed with only an end",
            .dossier = {.phase = "failed", .end = "interrupted"},
            .summary = "LOOP завершился с проблемой: 0 результатов подтверждены, 1 требуют "
                       "внимания. Сводка восстановлена без участия модели.",
            .attention = {"Прогон завершился с ошибкой: interrupted"},
        },
        {
            .name = "stopped",
            .dossier = {.phase = "stopped", .issues = {issue("ENG-1", "Парсер", "pass")}},
            .summary = "LOOP остановлен: 1 результатов подтверждены, 1 требуют внимания. Сводка "
                       "восстановлена без участия модели.",
            .delivered = {"ENG-1 — Парсер: финальная проверка PASS."},
            .attention = {"Прогон остановлен оператором до полного завершения."},
        },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh report, since the call changes it in place.
        dto::FinalReportDto report = spent_report();
        fallback_final_report(report, c.dossier, "final reporter: boom");

        // The expected report is the same starting state with the permitted changes applied by
        // hand. Fields not assigned below must therefore come through the call untouched.
        dto::FinalReportDto want = spent_report();
        want.state = "fallback";
        want.requested_provider.reset();
        want.requested_model.reset();
        want.error = "final reporter: boom";
        want.summary = c.summary;
        want.delivered = c.delivered;
        want.reworked = c.reworked;
        want.attention = c.attention;
        // Compares the list order too, so lines in the right lists but in another sequence fail.
        EXPECT_EQ(report, want);
    }
}

TEST(FallbackReport, CompactsEveryLineButTheStoppedOne) {
    // With 6 characters before the 1300 x's, the title alone exceeds the 1200-character limit, and
    // the cut falls inside the run of x's.
    const std::string title = "Очень " + std::string(1300, 'x');
    // The escalation has a line break and a tab in a row, which must become one space.
    store::ReportDossier dossier{.phase = "stopped",
                                 .issues = {issue("ENG-1", title, "pass")},
                                 .escalations = {"первая\n\tстрока"}};
    dto::FinalReportDto report = spent_report();
    fallback_final_report(report, dossier, "e");

    ASSERT_EQ(report.delivered.size(), 1U);
    // The limit counts characters, not bytes: 1200 are kept and the ellipsis adds one. A Cyrillic
    // letter takes two bytes in UTF-8, so a byte count would give another number.
    EXPECT_EQ(kivo_core::util::count_chars(report.delivered[0]), 1201U);
    EXPECT_TRUE(report.delivered[0].starts_with("ENG-1 — Очень xxx"));
    EXPECT_TRUE(report.delivered[0].ends_with("x…"));
    // The stop notice comes after the escalation, because the run's ending is added last.
    EXPECT_THAT(report.attention, ElementsAre("Эскалация: первая строка",
                                              "Прогон остановлен оператором до полного завершения."));
}

TEST(FallbackReport, APreviousReportStandsThroughAFailedRefresh) {
    // Both conditions for keeping the earlier report are set here: a refresh is under way and the
    // summary isn't empty.
    dto::FinalReportDto report = spent_report();
    report.state = "ready";
    report.refreshing = true;
    report.summary = "Прежняя сводка";
    report.delivered = {"прежний пункт"};

    // Copied before the call, so state "ready", the old summary and the old delivered line are all
    // part of the expectation.
    dto::FinalReportDto want = report;
    want.refreshing = false;
    want.requested_provider.reset();
    want.requested_model.reset();
    want.error = "слот reporter: x";

    // A rebuild from this failed dossier would set the state to "fallback" and add an attention
    // line, so equality shows that the dossier was not used.
    fallback_final_report(report, {.phase = "failed"}, "слот reporter: x");
    EXPECT_EQ(report, want);

    // A refresh over a report that never had a summary gets the rebuilt one.
    dto::FinalReportDto blank = spent_report();
    // With `refreshing` set and no summary, there is nothing to keep and the rebuild must run.
    blank.refreshing = true;
    fallback_final_report(blank, {.phase = "done"}, "e");
    EXPECT_EQ(blank.state, "fallback");
    EXPECT_FALSE(blank.refreshing);
    // A done run with an empty dossier has nothing to report, so no attention line may appear.
    EXPECT_THAT(blank.attention, IsEmpty());
}

}  // namespace
}  // namespace kivo_daemon::final_report
