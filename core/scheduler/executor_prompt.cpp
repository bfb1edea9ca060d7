/*
 * Builds the text prompt for one executor turn from an issue, a checkout directory and a set of
 * option parts. A base task comes first, either a self-contained docs brief or a command plus the
 * issue identifier. Autonomy rules, optional ship-control rules and optional feedback from a
 * failed attempt are then appended in that order.
 */
#include "core/scheduler/executor_prompt.h"

#include <fmt/format.h>

namespace kivo_core::scheduler {

namespace {

// (identifier, title, description, directory)
constexpr std::string_view kDocsContentTask =
    "Короткий docs-content executor LOOP.\n\nИдентификатор: {}\nЗаголовок: {}\nОписание из уже "
    "загруженного Linear snapshot:\n---\n{}\n---\n\nScheduler уже создал и выдал единственный "
    "рабочий checkout: `{}`. Работай только в текущем cwd и только в явно заявленном docs "
    "scope. Не создавай новый worktree или branch и не переходи в другой checkout; не обращайся "
    "к Linear и не запускай slash-workflow; не читай credential-файлы и не вызывай raw "
    "HTTP/API. Внеси минимальное требуемое изменение, проверь затронутый docs scope и сделай "
    "локальный финальный commit. После commit заверши turn.";

// (verify reason)
constexpr std::string_view kVerifyFeedback =
    "\n\nПрошлый verify FAIL:\n{}\nСначала устрани причину провала — не повторяй ту же ошибку.";
// (why the proof refused the tree)
constexpr std::string_view kRefusalFeedback =
    "\n\nПрошлый proof отказан без прогона suite:\n{}\nСначала устрани причину отказа — пока "
    "коммит и дерево те же, proof откажет снова.";

}  // namespace

// Starts with a blank line of its own, so it can be appended to either base task without a
// separator. It is appended as is, not run through fmt, so braces added here would stay literal.
const std::string_view kAutonomyParagraph =
    "\n\nЛуп автономен: вопросы оператору запрещены — решай сам и бери рекомендуемый вариант "
    "(AskUserQuestion/ExitPlanMode авто-резолвятся первым вариантом). Стоп только на "
    "обязательных эскалациях (деструктив/секреты/вне чекаута). Если работа физически невозможна "
    "без внешнего действия оператора (например, интерактивный login), подними ровно один "
    "AskUserQuestion: header «Нужен человек», question — точное действие человеческим языком, "
    "единственная option «Продолжить», её description — как ты проверишь результат. Никогда не "
    "проси и не помещай в вопрос пароль, токен или другой секрет. После «Продолжить» первым "
    "шагом выполни указанную проверку; если действие не сделано, подними такой blocker заново с "
    "обновлённым объяснением.";

const std::string_view kShipControlParagraph =
    "\n\nТы работаешь под ship-контролем LOOP: сделай локальный финальный коммит, но не пушь "
    "ветку или main, не делай rebase/merge и не меняй Linear-issue в терминальный статус. "
    "Заверши turn после коммита: review, verify, rebase, merge и Ready to Release выполняет "
    "scheduler.\n\nKIVO_LOOP_SHIP_CONTROL=1";

std::string executor_prompt(const linear::LinearIssue& issue, const std::filesystem::path& dir,
                            const ExecutorPromptParts& parts) {
    // The docs brief embeds title, description and directory because it forbids the executor to
    // query Linear or leave its checkout; executor_command is ignored there. The other form
    // carries only the identifier: command "/run" and issue "AB-7" give "/run AB-7", and dir is
    // unused.
    std::string prompt =
        parts.docs_content
            ? fmt::format(kDocsContentTask, issue.identifier, issue.title, issue.description,
                          dir.string())
            : fmt::format("{} {}", parts.executor_command, issue.identifier);
    prompt += kAutonomyParagraph;
    // Tells the executor to stop after a local commit, since the scheduler does the push-side
    // steps when merging is enabled.
    if (parts.merge_enabled) prompt += kShipControlParagraph;
    if (const auto& feedback = parts.verify_feedback) {
        // Any kind other than proof_refused gets the verify wording. A refusal means the suite
        // never ran, and the same commit and tree would be refused again. The feedback text is a
        // format argument, so braces in it are copied literally.
        prompt += feedback->kind == FixFeedback::Kind::proof_refused
                      ? fmt::format(kRefusalFeedback, feedback->text)
                      : fmt::format(kVerifyFeedback, feedback->text);
    }
    return prompt;
}

}  // namespace kivo_core::scheduler
