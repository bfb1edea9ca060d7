/*
 * Runs the external codex program over a branch's committed changes and turns however the run ends
 * into a verdict. Both review methods lead into codex_review, which settles the diff base, writes
 * the prompt to codex's standard input and waits for an exit, the time limit or a stop. Output is
 * read as an answer when codex exited with status 0; a failed start, a timeout or a bad exit
 * becomes an Error verdict, while a stop leaves through the error side of the expected. Calls
 * share no mutable state: the reviewer object holds the program, the model and the limit.
 */
#include "core/scheduler/reviewer.h"

#include <fmt/format.h>

#include <utility>

#include "core/agent_env/spawn.h"
#include "core/scheduler/fingerprint.h"
#include "core/util/fd.h"
#include "core/util/redact.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/util/wait.h"

namespace kivo_core::scheduler {

namespace {

using namespace std::chrono_literals;

// After codex itself has exited, how long a process it left behind may keep its pipes open.
constexpr std::chrono::milliseconds kExitGrace = 2s;

// The placeholders take the issue, the diff description and the marker, in that order, as in
// kCodePromptHead. Both texts are formatted through fmt::runtime, so a wrong placeholder or an
// undoubled literal brace compiles and throws when the prompt is built.
constexpr std::string_view kDocsPrompt =
    "Ты лёгкий semantic-reviewer docs-content задачи {}. Проверь ТОЛЬКО {}: фактическую "
    "корректность текста, внутренние противоречия и сломанные локальные ссылки. Не делай "
    "code-review, architecture-review и не предлагай вкусовые улучшения. Ничего не меняй. Если "
    "ошибок нет, ответь РОВНО: {}. Иначе дай короткий нумерованный список с файлом и конкретной "
    "ошибкой.";

constexpr std::string_view kCodePromptHead =
    "Ты независимый код-ревьюер задачи {}. Ревьюй ТОЛЬКО дифф: {} в этом чекауте. Ищи реальные "
    "дефекты: корректность, регрессии, нарушенные инварианты репы (CLAUDE.md), дыры в тестах. "
    "Вкусовщину не предлагай. Ничего не меняй — только анализ. Если проблем нет, ответь РОВНО "
    "строкой: {}. Иначе — нумерованный список находок: файл:строка, суть, почему дефект.";

// One element is one prompt line. Neighbouring literals without a comma between them join into one
// element, so a lost comma would merge two lines.
constexpr std::string_view kFakeTestLines[] = {
    "Fake Test Detection — отдельно проверь тесты диффа (известный класс дыр этой репы — "
    "зелёные фейк-тесты):",
    "- упадут ли они, если откатить прод-изменение диффа (тест, зелёный без кода, — фейк);",
    "- не ассертят ли мок/фикстуру вместо реального кода;",
    "- нет ли закомментированных или пустых тест-кейсов;",
    "- для FakeSource-тестов: проверяется ли ручная ветка поведения, а не только реплей скрипта "
    "фикстуры.",
};

constexpr std::string_view kContextHeading =
    "Контекст прошлого раунда (ответ фикс-сессии — что починено, что и почему отклонено):";
constexpr std::string_view kContextInstruction =
    "Не повторяй отклонённые находки без нового аргумента; проверь, что починенное реально "
    "починено.";

// The three-dot form compares HEAD with its merge base with `base`, which leaves uncommitted edits
// out. Without a base codex gets a description in words and has to find the range itself.
std::string diff_description(const std::optional<std::string>& base) {
    if (base) return fmt::format("`git diff {}...HEAD` (только закоммиченное)", *base);
    return "закоммиченные изменения этой ветки против её базы";
}

// The last line of `text` that is not blank, trimmed; empty when there is none.
std::string_view last_non_blank_line(std::string_view text) {
    while (!text.empty()) {
        const std::size_t nl = text.rfind('\n');
        const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
        // A "\r\n" ending leaves the "\r" on the line; trimming removes it with the blanks.
        if (auto trimmed = util::trim(line); !trimmed.empty()) return trimmed;
        // This was the first line of the text. Going on would take substr(0, npos), the whole text
        // again, and never end.
        if (nl == std::string_view::npos) break;
        text = text.substr(0, nl);
    }
    return {};
}

}  // namespace

CodexReviewer::CodexReviewer(std::optional<std::string> codex_bin, std::optional<std::string> model,
                             std::chrono::milliseconds timeout)
    : codex_bin_(std::move(codex_bin)), model_(std::move(model)), timeout_(timeout) {}

std::expected<ReviewVerdict, SchedulerError> CodexReviewer::review_round(
    std::string_view issue, const std::filesystem::path& worktree,
    const std::optional<std::string>& previous_round, const std::optional<ReviewBase>& known_base,
    std::stop_token stop) const {
    return codex_review(*this, issue, worktree, false, previous_round, known_base,
                        std::move(stop));
}

std::expected<ReviewVerdict, SchedulerError> CodexReviewer::review_docs_content(
    std::string_view issue, const std::filesystem::path& worktree, std::stop_token stop) const {
    // The docs review has no way to be handed a base, so codex_review looks it up.
    return codex_review(*this, issue, worktree, true, std::nullopt, std::nullopt, std::move(stop));
}

std::string review_prompt(std::string_view issue, std::string_view diff_description, bool docs,
                          const std::optional<std::string>& context) {
    if (docs) {
        // `context` is not used here: a docs prompt carries nothing from a previous round.
        return fmt::format(fmt::runtime(kDocsPrompt), issue, diff_description, kNoIssuesMarker);
    }
    std::string prompt =
        fmt::format(fmt::runtime(kCodePromptHead), issue, diff_description, kNoIssuesMarker);
    // The head has no newline of its own. This one and the one put before the first list line
    // leave a blank line between them.
    prompt += "\n";
    for (std::string_view line : kFakeTestLines) {
        prompt += "\n";
        prompt += line;
    }
    if (context) {
        prompt += "\n\n";
        prompt += kContextHeading;
        prompt += "\n";
        prompt += *context;
        prompt += "\n\n";
        prompt += kContextInstruction;
    }
    return prompt;
}

std::vector<std::string> codex_args(const std::optional<std::string>& model) {
    std::vector<std::string> args{"exec"};
    if (model) {
        args.emplace_back("-m");
        args.push_back(*model);
    }
    args.insert(args.end(), {"--sandbox", "read-only", "--skip-git-repo-check", "-"});
    return args;
}

ReviewVerdict verdict_of_answer(std::string_view out) {
    // `answer` is a view into `text`, so `text` has to live until the verdict has its own copy of
    // the words.
    const std::string text = util::from_utf8_lossy(out);
    const std::string_view answer = util::trim(text);
    if (answer.empty()) return ReviewVerdict::error("ревьюер вернул пустой вывод");
    // The comparison is exact, and text before the marker does not matter: "Проверил дифф.\nNO
    // ISSUES FOUND" is clean, while "NO ISSUES FOUND." with a full stop is handed on as findings.
    if (answer == kNoIssuesMarker || last_non_blank_line(answer) == kNoIssuesMarker) {
        return ReviewVerdict::clean();
    }
    return ReviewVerdict::findings(util::truncate_with_ellipsis(answer, kReviewerFindingsBytes));
}

std::string codex_exit_text(std::optional<int> exit_code, std::string_view err) {
    // "None" stands for a run without an exit code, such as one ended by a signal.
    const std::string code = exit_code ? fmt::format("Some({})", *exit_code) : "None";
    // The text goes to the run journal and from there into exports: an error output that
    // quotes a credential must not travel with it, wherever the cut would fall.
    return fmt::format("codex exit {}: {}", code,
                       util::redact_keep_tail(util::from_utf8_lossy(err),
                                              util::kCheckDetailsHiddenNotice,
                                              kReviewerErrorBytes));
}

std::string duration_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Padding to three digits keeps the leading zeros: 1050 ms gives "050", trimmed to "05", so
    // "1.05s" and not "1.5s". The remainder is not zero here, so trimming stops before the string
    // is empty.
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
}

std::expected<ReviewVerdict, SchedulerError> codex_review(
    const CodexReviewer& reviewer, std::string_view issue, const std::filesystem::path& worktree,
    bool docs, const std::optional<std::string>& context,
    const std::optional<ReviewBase>& known_base, std::stop_token stop) {
    if (!reviewer.codex_bin()) {
        return ReviewVerdict::error("codex не найден (KIVO_CODEX_BIN/PATH)");
    }
    // Two kinds of absence meet here: no `known_base` means git has to be asked, while a
    // `known_base` holding no base is already an answer and is taken as it is.
    const std::optional<std::string> base =
        known_base ? known_base->base
                   : review_base(worktree.native(), GitBound{.limit = kGitProbeLimit, .stop = stop});
    // A stopped merge-base run looks like a missing base; no codex may start after it.
    if (stop.stop_requested()) {
        return run_stopped();
    }

    // The clock starts after the base lookup, which has its own limit, so slow git calls do not
    // shorten codex's time.
    const util::Deadline deadline = util::deadline_in(reviewer.timeout());
    util::SpawnOptions options{
        .program = *reviewer.codex_bin(),
        .args = codex_args(reviewer.model()),
        .env = spawn::scrub_agent_env(spawn::build_agent_env()),
        .cwd = worktree.native(),
        .in = util::Stdio::pipe,
        .out = util::Stdio::pipe,
        .err = util::Stdio::pipe,
    };
    // The prompt goes on standard input: a previous round's context quotes a fix session's
    // whole answer, which may be longer than the system lets one argument be.
    auto ran = util::run(options, {.input = review_prompt(issue, diff_description(base), docs, context),
                                   .deadline = deadline,
                                   .stop = stop,
                                   .keep_tail = kReviewerKeptOutputBytes,
                                   .exit_grace = kExitGrace});
    if (!ran) {
        // The system's own text, without the runner's "subprocess: exec {program}: " framing.
        return ReviewVerdict::error(
            fmt::format("spawn codex: {}", util::os_error_text(ran.error().code)));
    }
    // How the run ended is settled before the exit status is looked at, so a codex cut off by the
    // limit is reported as a timeout and not as a failed exit.
    switch (ran->end) {
        case util::RunOutput::End::stopped:
            return run_stopped();
        case util::RunOutput::End::deadline:
            return ReviewVerdict::error(
                fmt::format("codex-ревью дольше {} — таймаут", duration_text(reviewer.timeout())));
        case util::RunOutput::End::exited:
            break;
    }
    // A bad exit voids the answer even when the marker was printed. After a good exit, standard
    // error is dropped.
    if (!ran->status.success()) {
        return ReviewVerdict::error(codex_exit_text(ran->status.exit_code(), ran->err));
    }
    return verdict_of_answer(ran->out);
}

}  // namespace kivo_core::scheduler
