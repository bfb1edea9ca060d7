/*
 * Rebuilds a final report from a run's stored facts. Verify facts are first grouped by issue; the
 * issues then fill the delivered, reworked and attention lists, and leftover verify groups,
 * escalations, parked work and the run's ending add further attention lines. The summary is made
 * last because it quotes the sizes of those lists. A refresh over an existing summary leaves
 * early, with just the request state and the error changed.
 */
#include "daemon/final_report/fallback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/util/text.h"

namespace kivo_daemon::final_report {

namespace {

// Longest line of a rebuilt report, in characters.
constexpr std::size_t kLineLimit = 1200;

constexpr std::string_view kNoReason = "первичная проверка не прошла";
constexpr std::string_view kNoFinalPass = "нет финального PASS";
constexpr std::string_view kNoCause = "причина не указана";
constexpr std::string_view kStoppedLine = "Прогон остановлен оператором до полного завершения.";

// The verify facts of one issue, in the dossier's order.
struct VerifyGroup {
    // Views the text of the first fact of the issue and, like the pointers below, stays valid only
    // while the dossier's verify list is alive and unchanged.
    std::string_view issue;
    std::vector<const store::ReportVerifyFact*> facts;
};

// Groups in the order their issue first appears, so that the lines built from them read the
// same on every rebuild.
std::vector<VerifyGroup> group_verify(const std::vector<store::ReportVerifyFact>& verify) {
    std::vector<VerifyGroup> groups;
    for (const auto& fact : verify) {
        auto it = std::ranges::find(groups, std::string_view(fact.issue), &VerifyGroup::issue);
        // `insert` returns the position of the new group, which holds even when the vector has
        // moved its storage.
        if (it == groups.end()) it = groups.insert(groups.end(), VerifyGroup{fact.issue, {}});
        it->facts.push_back(&fact);
    }
    return groups;
}

// Gives null for an issue with no verify facts. The pointer refers into `groups`, which must not
// grow while it is in use.
const VerifyGroup* find_group(const std::vector<VerifyGroup>& groups, std::string_view issue) {
    auto it = std::ranges::find(groups, issue, &VerifyGroup::issue);
    return it == groups.end() ? nullptr : &*it;
}

// Puts a text on one line by folding its whitespace, and cuts it at the limit with an ellipsis.
std::string line(std::string_view text) { return kivo_core::util::compact_text(text, kLineLimit); }

// Picks the wording by phase. A done run with nothing to attend to gets the short text; a phase
// other than "done" or "stopped" is reported as a problem.
std::string summary_text(std::string_view phase, std::size_t delivered, std::size_t attention) {
    if (phase == "done" && attention == 0) {
        return fmt::format(
            "LOOP завершён: {} результатов подтверждены. Подробности восстановлены из "
            "сохранённых фактов прогона.",
            delivered);
    }
    if (phase == "done") {
        return fmt::format(
            "LOOP завершён: {} результатов подтверждены, {} требуют внимания. Сводка "
            "восстановлена из сохранённых фактов прогона.",
            delivered, attention);
    }
    if (phase == "stopped") {
        return fmt::format(
            "LOOP остановлен: {} результатов подтверждены, {} требуют внимания. Сводка "
            "восстановлена без участия модели.",
            delivered, attention);
    }
    return fmt::format(
        "LOOP завершился с проблемой: {} результатов подтверждены, {} требуют внимания. Сводка "
        "восстановлена без участия модели.",
        delivered, attention);
}

}  // namespace

void fallback_final_report(dto::FinalReportDto& report, const store::ReportDossier& dossier,
                           std::string_view error) {
    // Must be read before `refreshing` is cleared on the next line, or the earlier report would be
    // overwritten.
    const bool previous_stands = report.refreshing && !report.summary.empty();
    report.refreshing = false;
    report.requested_provider.reset();
    report.requested_model.reset();
    report.error = std::string(error);
    if (previous_stands) return;

    const std::vector<VerifyGroup> groups = group_verify(dossier.verify);
    std::vector<std::string> delivered;
    std::vector<std::string> reworked;
    std::vector<std::string> attention;

    for (const auto& issue : dossier.issues) {
        // The issue's stored outcome decides, not its verify facts: an issue with outcome "fail"
        // needs attention even if one of its verdicts is "pass".
        if (issue.outcome != "pass") {
            const std::string_view outcome =
                issue.outcome.empty() ? kNoFinalPass : std::string_view(issue.outcome);
            attention.push_back(
                line(fmt::format("{} — {}: {}.", issue.identifier, issue.title, outcome)));
            continue;
        }
        delivered.push_back(
            line(fmt::format("{} — {}: финальная проверка PASS.", issue.identifier, issue.title)));
        const VerifyGroup* group = find_group(groups, issue.identifier);
        if (group == nullptr) continue;
        // Finds the first verdict that isn't "pass", wherever it stands. For pass, fail, error
        // "таймаут", pass it is the fail; its empty reason gives the stock wording, and the later
        // "таймаут" is not quoted.
        auto failed = std::ranges::find_if(
            group->facts, [](const store::ReportVerifyFact* f) { return f->verdict != "pass"; });
        if (failed == group->facts.end()) continue;
        const std::string_view reason =
            (*failed)->reason.empty() ? kNoReason : std::string_view((*failed)->reason);
        reworked.push_back(
            line(fmt::format("{} — {}: после «{}» результат исправлен и подтверждён PASS.",
                             issue.identifier, issue.title, reason)));
    }

    // Verify facts whose issue is not in the dossier's issue list would otherwise vanish from the
    // report. They give one line per issue with its last verdict: fail then error reads as error.
    for (const auto& group : groups) {
        const bool known = std::ranges::any_of(dossier.issues, [&](const auto& issue) {
            return issue.identifier == group.issue;
        });
        if (known) continue;
        attention.push_back(
            line(fmt::format("{}: verify завершился как {}, задача отсутствует в снимке.",
                             group.issue, group.facts.back()->verdict)));
    }

    for (const auto& text : dossier.escalations) {
        attention.push_back(line(fmt::format("Эскалация: {}", text)));
    }
    for (const auto& text : dossier.parked) {
        attention.push_back(line(fmt::format("Отложено: {}", text)));
    }

    // The error is preferred over the end, and the stock cause is used when both are absent.
    if (dossier.phase == "failed") {
        const std::string_view cause = dossier.error ? std::string_view(*dossier.error)
                                       : dossier.end ? std::string_view(*dossier.end)
                                                     : kNoCause;
        attention.push_back(line(fmt::format("Прогон завершился с ошибкой: {}", cause)));
    } else if (dossier.phase == "stopped") {
        attention.emplace_back(kStoppedLine);
    }

    report.state = "fallback";
    // The sizes have to be taken before the lists are moved into the report below.
    report.summary = summary_text(dossier.phase, delivered.size(), attention.size());
    if (!dossier.removed_branches.empty()) {
        // The length limit applies to the branch sentence on its own, so a long list of branches
        // can't cut the summary before it.
        report.summary += " " + line(fmt::format("Удалены ветки, сделанные прогоном, — их "
                                                 "коммиты уже в основной ветке: {}.",
                                                 fmt::join(dossier.removed_branches, ", ")));
    }
    report.delivered = std::move(delivered);
    report.reworked = std::move(reworked);
    report.attention = std::move(attention);
}

}  // namespace kivo_daemon::final_report
