/*
 * Pins the executor prompt byte for byte. One test fixes the lengths and edges of the two shared
 * paragraphs, and the other builds a single issue and directory and runs executor_prompt over a
 * table of part combinations. The expected strings are plain concatenations in a fixed order:
 * task, autonomy, ship control, feedback. The shared paragraphs are taken from the constants
 * themselves, so a wording change there shows up in the first test, while a change of order or
 * condition shows up in the second.
 */
#include "core/scheduler/executor_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/session_drive.h"

namespace kivo_core::scheduler {
namespace {

TEST(ExecutorPrompt, FixedParagraphsHaveTheirExactLengthsAndTheShipMarkerEndsTheShipParagraph) {
    // size() counts UTF-8 bytes, and a Cyrillic letter takes two, so even a one-letter edit to the
    // paragraph moves this number.
    EXPECT_EQ(kAutonomyParagraph.size(), 1248u);
    EXPECT_EQ(kShipControlParagraph.size(), 426u);
    // The marker has to stand as a paragraph of its own at the very end, so text added after it in
    // the ship paragraph fails here.
    EXPECT_TRUE(kShipControlParagraph.ends_with(std::string("\n\n") +
                                                std::string(kShipControlMarker)));
    // The paragraph brings its own leading blank line, which is why the expectations below join it
    // to the task with no separator.
    EXPECT_TRUE(kAutonomyParagraph.starts_with("\n\nЛуп автономен: "));
}

struct PromptCase {
    std::string name;
    ExecutorPromptParts parts;
    std::string expected;
};

TEST(ExecutorPrompt, ComposesTaskAutonomyShipControlAndFeedbackUnderItsHeadingInOrder) {
    linear::LinearIssue issue;
    issue.identifier = "DOC-7";
    issue.title = "Поправить README";
    issue.description = "Только `docs/readme.md`.";
    const std::filesystem::path dir = "/repos/site.worktrees/P/DOC-7";

    // Written out in full rather than built from parts, so the places where identifier, title,
    // description and directory are inserted are checked too.
    const std::string docs_task =
        "Короткий docs-content executor LOOP.\n\nИдентификатор: DOC-7\nЗаголовок: Поправить "
        "README\nОписание из уже загруженного Linear snapshot:\n---\nТолько "
        "`docs/readme.md`.\n---\n\nScheduler уже создал и выдал единственный рабочий checkout: "
        "`/repos/site.worktrees/P/DOC-7`. Работай только в текущем cwd и только в явно "
        "заявленном docs scope. Не создавай новый worktree или branch и не переходи в другой "
        "checkout; не обращайся к Linear и не запускай slash-workflow; не читай "
        "credential-файлы и не вызывай raw HTTP/API. Внеси минимальное требуемое изменение, "
        "проверь затронутый docs scope и сделай локальный финальный commit. После commit "
        "заверши turn.";
    const std::string autonomy(kAutonomyParagraph);
    const std::string ship(kShipControlParagraph);
    const std::string feedback =
        "\n\nПрошлый verify FAIL:\nтест упал\nСначала устрани причину провала — не повторяй ту "
        "же ошибку.";
    // The kind is left at its default, verify_failed, which selects the first heading.
    const FixFeedback failed{.text = "тест упал"};
    // A refused proof is told as such, with its reason.
    const std::string refusal =
        "\n\nПрошлый proof отказан без прогона suite:\nв worktree незакоммиченные изменения\n"
        "Сначала устрани причину отказа — пока коммит и дерево те же, proof откажет снова.";
    const FixFeedback refused{.kind = FixFeedback::Kind::proof_refused,
                              .text = "в worktree незакоммиченные изменения"};

    // Fields a row leaves out keep their defaults, so the row with {} means the default command,
    // no merge and no feedback.
    const std::vector<PromptCase> cases = {
        {"standard, default command", {}, "/linear:work DOC-7" + autonomy},
        {"standard, own command, merge",
         {.executor_command = "/work", .merge_enabled = true},
         "/work DOC-7" + autonomy + ship},
        {"standard, merge, feedback",
         {.merge_enabled = true, .verify_feedback = failed},
         "/linear:work DOC-7" + autonomy + ship + feedback},
        {"docs-content", {.docs_content = true}, docs_task + autonomy},
        {"docs-content, feedback without merge",
         {.docs_content = true, .verify_feedback = failed},
         docs_task + autonomy + feedback},
        {"docs-content, merge, feedback",
         {.docs_content = true, .merge_enabled = true, .verify_feedback = failed},
         docs_task + autonomy + ship + feedback},
        {"standard, merge, refusal",
         {.merge_enabled = true, .verify_feedback = refused},
         "/linear:work DOC-7" + autonomy + ship + refusal},
        {"docs-content, refusal without merge",
         {.docs_content = true, .verify_feedback = refused},
         docs_task + autonomy + refusal},
    };
    for (const PromptCase& c : cases) {
        EXPECT_EQ(executor_prompt(issue, dir, c.parts), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
