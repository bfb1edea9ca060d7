/*
 * Checks the reviewer at two levels: the pure text functions directly, and whole review calls
 * against a real git checkout with a scripted fake agent in place of codex. For a whole call, a
 * test sets the agent's steps in the environment, calls the reviewer, then compares the verdict
 * and what the agent recorded of its arguments, prompt, directory, environment and processes. Rig
 * holds the state these tests share, and script() has to come before the call, since the
 * environment is read when codex is started. The last tests cover runs that are cut off or leave
 * processes behind.
 */
#include "core/scheduler/reviewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {

// Readable failure messages.
void PrintTo(const ReviewVerdict& v, std::ostream* os) {
    // Indexed by the value of Kind, so the names must stay in the order in which the enum declares
    // them.
    constexpr const char* kinds[] = {"Clean", "Findings", "Error"};
    *os << kinds[static_cast<int>(v.kind)] << "(" << ::testing::PrintToString(v.text) << ")";
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A copy of the notice that stands in for hidden error output. It is written out here, so a change
// of the wording in the source fails the credential tests.
constexpr std::string_view kSecretNotice =
    "Подробности проверки скрыты: строка может содержать секрет";

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// was not yet waited for still exists, so true means it is also reaped. A refusal for lack of
// permission counts as still there.
bool process_gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a mismatch in the comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A real checkout (a work item's worktree on its own branch, one commit past "main") and the
// fake agent standing in for codex, scripted through the daemon's environment, which the
// reviewer passes on to it.
struct Rig {
    // The order of the members matters: the paths below are built from `tmp`, which therefore has
    // to be declared before them.
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    kivo_test::ScopedEnv env;
    std::string repo = tmp / "site";
    std::string worktree = tmp / "wt";
    std::string record = tmp / "record.jsonl";
    std::string first;   // the repository's first commit
    std::string second;  // main's head, where the work item's branch starts

    Rig() {
        first = git.init_repo(repo);
        // `commit -a` takes in only files git already tracks, so this relies on the first commit
        // holding README.
        kivo_test::write_file(repo + "/README", "second\n");
        git.git(repo, {"commit", "-q", "-am", "second"});
        second = git.git(repo, {"rev-parse", "HEAD"});
        // Taken while main is at `second`, so the merge base of the new branch and main is
        // `second`. The commit made in the worktree below gives the branch a change of its own to
        // review.
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
        kivo_test::write_file(worktree + "/README", "third\n");
        git.git(worktree, {"commit", "-q", "-am", "third"});
        env.set("SHELL", "/bin/sh").set("FAKE_AGENT_RECORD", record);
    }

    // The steps are parted by newlines. A new script replaces the last one and applies to the next
    // codex run, because the reviewer builds the child's environment anew on every call.
    void script(const std::string& steps) { env.set("FAKE_AGENT_STEPS", steps); }

    // The default limit of 600s is meant to stay out of the way; tests about the limit pass their
    // own.
    CodexReviewer reviewer(std::optional<std::string> model = std::nullopt,
                           std::chrono::milliseconds timeout = 600s) const {
        return CodexReviewer(kivo_test::fake_agent_path(), std::move(model), timeout);
    }

    // Runs a code review with no known base, so git is asked for it, and with an empty stop token,
    // which can never be stopped. A missing verdict fails the test but still gives a value to
    // compare, so the caller does not read an empty expected.
    ReviewVerdict round(const CodexReviewer& r,
                        const std::optional<std::string>& context = std::nullopt) const {
        auto verdict = r.review_round("ABC-1", worktree, context, std::nullopt, {});
        EXPECT_TRUE(verdict.has_value());
        return verdict.value_or(ReviewVerdict::error("stopped"));
    }

    kivo_test::FakeAgentRecord recorded() const {
        return kivo_test::read_fake_agent_record(record);
    }
};

std::string code_prompt(std::string_view description) {
    return review_prompt("ABC-1", description, false, std::nullopt);
}

// Bounded texts keep their end, and the ellipsis is added on top of the byte limit.
TEST(TruncatedTexts, FindingsAndErrorOutputKeepTheirTails) {
    // 5000 bytes of error output whose cut point (2048 bytes before the end) falls inside "é".
    const std::string err = std::string(2951, 'x') + "é" + std::string(2047, 'y');
    ASSERT_EQ(err.size(), 5000u);
    // 2951 + 2 + 2047 bytes make 5000, so the last 2048 begin with the second byte of "é". That
    // half character is dropped and 2047 bytes remain after the ellipsis.
    EXPECT_EQ(codex_exit_text(1, err), "codex exit Some(1): …" + std::string(2047, 'y'));
    // A text below the limit gets no ellipsis and keeps its newline, since error output is not
    // trimmed.
    EXPECT_EQ(codex_exit_text(std::nullopt, "boom\n"), "codex exit None: boom\n");
    EXPECT_EQ(verdict_of_answer(std::string(20000, 'f')),
              ReviewVerdict::findings("…" + std::string(16384, 'f')));
}

// The error output is checked for a credential whole, before its tail is cut off: wherever the
// cut falls (2048 bytes before the end), nothing of a credential is stored.
TEST(TruncatedTexts, ACredentialAnywhereInTheErrorOutputHidesItWhereverTheCutFalls) {
    const std::string hidden = fmt::format("codex exit Some(1): {}", kSecretNotice);
    const std::string pad(3000, 'x');
    // 48 bytes long: 8 for the prefix and 40 sevens. The cut points in the cases are counted from
    // this length.
    const std::string token = "sk-live-" + std::string(40, '7');
    // `credential` placed so that its last `kept` bytes (and what follows) are the kept tail.
    auto across_cut = [&](const std::string& credential, std::size_t kept) {
        // The filler makes up the rest of the 2048 kept bytes. With `kept` at 10, the tail is the
        // last ten sevens and 2038 times 'z', and the marker lies before the cut.
        return pad + credential + std::string(2048 - kept, 'z');
    };
    const std::string bearer = "Authorization: Bearer " + token;
    struct Case {
        std::string what;
        std::string err;
    };
    // For the bearer form, 0 leaves nothing of the credential in the tail, 48 leaves exactly the
    // token, and 51 adds the "er " before it. In the PASSWORD case 48 + 9 + 5 keeps the token, the
    // nine bytes of "PASSWORD=" and five bytes of padding, so the marker is whole within the tail.
    const Case cases[] = {
        {"marker and token cut away whole", across_cut(bearer, 0)},
        {"cut between the marker and the token", across_cut(bearer, token.size())},
        {"cut inside the token", across_cut(bearer, 10)},
        {"cut inside the marker", across_cut(bearer, token.size() + 3)},
        {"marker broken over a line, the token kept", across_cut("bearer\n" + token, token.size())},
        {"key=value form, cut after the name", across_cut("TOKEN=" + token, 40)},
        {"marker in the kept tail, in another case",
         across_cut("PASSWORD=" + token, token.size() + 9 + 5)},
        {"a short output", "failed: AUTHORIZATION: Basic abc"},
    };
    // Each case expects the notice alone, with no part of the output next to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(codex_exit_text(1, c.err), hidden);
    }
    // Without a credential the tail is kept as it was.
    EXPECT_EQ(codex_exit_text(1, pad + "token: " + pad),
              "codex exit Some(1): …" + std::string(2048, 'x'));
}

// Takes each branch once: whole seconds, a fraction trimmed from "500" to "5", and values below
// one second, with zero among them.
TEST(DurationText, WritesTheLimitWithItsUnit) {
    EXPECT_EQ(duration_text(600s), "600s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(250ms), "250ms");
    EXPECT_EQ(duration_text(0ms), "0ms");
}

TEST(ReviewPrompt, CodeReviewWithContextIsTheFixedTextInOrder) {
    // Spelled out in full and not put together from the source's constants, so a changed word, a
    // lost blank line or swapped arguments fail here.
    const std::string expected =
        "Ты независимый код-ревьюер задачи ABC-1. Ревьюй ТОЛЬКО дифф: DIFF в этом чекауте. Ищи "
        "реальные дефекты: корректность, регрессии, нарушенные инварианты репы (CLAUDE.md), дыры "
        "в тестах. Вкусовщину не предлагай. Ничего не меняй — только анализ. Если проблем нет, "
        "ответь РОВНО строкой: NO ISSUES FOUND. Иначе — нумерованный список находок: "
        "файл:строка, суть, почему дефект.\n"
        "\n"
        "Fake Test Detection — отдельно проверь тесты диффа (известный класс дыр этой репы — "
        "зелёные фейк-тесты):\n"
        "- упадут ли они, если откатить прод-изменение диффа (тест, зелёный без кода, — фейк);\n"
        "- не ассертят ли мок/фикстуру вместо реального кода;\n"
        "- нет ли закомментированных или пустых тест-кейсов;\n"
        "- для FakeSource-тестов: проверяется ли ручная ветка поведения, а не только реплей "
        "скрипта фикстуры.";
    EXPECT_EQ(review_prompt("ABC-1", "DIFF", false, std::nullopt), expected);
    // The context is placed between its heading and the instruction unchanged, line break
    // included.
    EXPECT_EQ(review_prompt("ABC-1", "DIFF", false, "1. починил\n2. отклонил"),
              expected +
                  "\n\nКонтекст прошлого раунда (ответ фикс-сессии — что починено, что и почему "
                  "отклонено):\n1. починил\n2. отклонил\n\nНе повторяй отклонённые находки без "
                  "нового аргумента; проверь, что починенное реально починено.");
    EXPECT_EQ(review_prompt("ABC-1", "DIFF", true, std::nullopt),
              "Ты лёгкий semantic-reviewer docs-content задачи ABC-1. Проверь ТОЛЬКО DIFF: "
              "фактическую корректность текста, внутренние противоречия и сломанные локальные "
              "ссылки. Не делай code-review, architecture-review и не предлагай вкусовые "
              "улучшения. Ничего не меняй. Если ошибок нет, ответь РОВНО: NO ISSUES FOUND. Иначе "
              "дай короткий нумерованный список с файлом и конкретной ошибкой.");
}

TEST(CodexReviewer, TurnsEachKindOfCodexRunIntoItsVerdict) {
    Rig rig;
    // The same layout as in the TruncatedTexts test: the cut falls inside "é", here after the
    // bytes have passed through a real pipe.
    const std::string err5000 = std::string(2951, 'x') + "é" + std::string(2047, 'y');
    struct Case {
        std::string what;
        std::string steps;
        ReviewVerdict want;
    };
    // In the steps a real newline parts two steps, while a doubled backslash reaches the agent as
    // an escape that it decodes itself: "\\xff" becomes one invalid byte, which the verdict shows
    // as U+FFFD. The cases fall into three groups: answers of a good exit, error texts of a bad
    // one, and output beyond the kept size.
    const Case cases[] = {
        {"marker followed by blank lines", "out NO ISSUES FOUND\nout \nout \\t",
         ReviewVerdict::clean()},
        {"explanation, then the marker alone with spaces",
         "out Проверил дифф.\nout    NO ISSUES FOUND  \\r", ReviewVerdict::clean()},
        {"CRLF line endings", "out-raw ok\\r\\nNO ISSUES FOUND\\r\\n\\r\\n",
         ReviewVerdict::clean()},
        {"stderr of a successful run is ignored", "err warning: slow\nout NO ISSUES FOUND",
         ReviewVerdict::clean()},
        {"lower case", "out no issues found", ReviewVerdict::findings("no issues found")},
        {"trailing full stop", "out NO ISSUES FOUND.", ReviewVerdict::findings("NO ISSUES FOUND.")},
        {"marker not on the last non-blank line", "out NO ISSUES FOUND\nout 1. a.cpp:3 leak\nout ",
         ReviewVerdict::findings("NO ISSUES FOUND\n1. a.cpp:3 leak")},
        {"invalid UTF-8 in findings", "out   1. \\xff bad  ",
         ReviewVerdict::findings("1. \xEF\xBF\xBD bad")},
        {"20000 bytes of findings", "big 20000",
         ReviewVerdict::findings("…" + std::string(16384, 'a'))},
        {"empty answer", "err only here\nout  \\t ",
         ReviewVerdict::error("ревьюер вернул пустой вывод")},
        {"non-zero exit, stderr untrimmed", "out NO ISSUES FOUND\nerr  boom\nexit 3",
         ReviewVerdict::error("codex exit Some(3):  boom\n")},
        {"exit 1 with 5000 bytes of stderr", "err-raw " + err5000 + "\nexit 1",
         ReviewVerdict::error("codex exit Some(1): …" + std::string(2047, 'y'))},
        {"invalid UTF-8 on stderr", "err-raw \\xc3(\nexit 2",
         ReviewVerdict::error("codex exit Some(2): \xEF\xBF\xBD(")},
        {"ended by a signal", "err dying\nsignal 9",
         ReviewVerdict::error("codex exit None: dying\n")},
        {"a credential on stderr", "err request failed: Authorization: Bearer sk-live-1\nexit 1",
         ReviewVerdict::error(fmt::format("codex exit Some(1): {}", kSecretNotice))},
        {"a credential whose marker the cut leaves behind",
         "err-raw Authorization: Bearer\\nsk-live-" + std::string(3000, 'y') + "\nexit 1",
         ReviewVerdict::error(fmt::format("codex exit Some(1): {}", kSecretNotice))},
        // More than the 8 MiB kept of a pipe: the flood is drained and its end still counts.
        {"a flooded stdout ending in the marker", "big 9437184\nout NO ISSUES FOUND",
         ReviewVerdict::clean()},
    };
    // One reviewer serves all the cases, which also shows that a call leaves nothing behind in it
    // that would change the next.
    const CodexReviewer reviewer = rig.reviewer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.script(c.steps);
        EXPECT_EQ(rig.round(reviewer), c.want);
    }
}

TEST(CodexReviewer, RunsCodexReadOnlyInTheWorktreeWithTheScrubbedAgentEnvironment) {
    Rig rig;
    rig.script("read-prompt\nout NO ISSUES FOUND");
    // One ordinary variable is set beside the ones that must be removed, so the test can tell a
    // scrubbed environment from an empty one.
    rig.env.set("KIVO_TEST_VISIBLE", "yes")
        .set("ANTHROPIC_API_KEY", "sk-secret")
        .set("OPENAI_API_KEY", "sk-openai")
        .set("CLAUDE_CODE_SESSION_ID", "parent-session");
    // This rig has no origin/main, so the base is the merge base with main, which is `second`.
    const std::string description = "`git diff " + rig.second + "...HEAD` (только закоммиченное)";

    EXPECT_EQ(rig.round(rig.reviewer()), ReviewVerdict::clean());
    auto record = rig.recorded();
    // The prompt comes on standard input, "-" standing for it.
    EXPECT_THAT(record.argv,
                ElementsAre("exec", "--sandbox", "read-only", "--skip-git-repo-check", "-"));
    EXPECT_EQ(record.prompt, code_prompt(description));
    // Both sides are resolved first, because a temporary directory may be reached through a
    // symbolic link and the child reports its own view of the path.
    EXPECT_EQ(std::filesystem::canonical(record.cwd), std::filesystem::canonical(rig.worktree));
    EXPECT_EQ(record.env_value("KIVO_TEST_VISIBLE"), "yes");
    EXPECT_EQ(record.env_value("ANTHROPIC_API_KEY"), std::nullopt);
    EXPECT_EQ(record.env_value("OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(record.env_value("CLAUDE_CODE_SESSION_ID"), std::nullopt);

    // With the old record gone, what is read next can only come from the run that follows.
    std::filesystem::remove(rig.record);
    const CodexReviewer with_model = rig.reviewer("gpt-5-codex");
    auto docs = with_model.review_docs_content("ABC-1", rig.worktree, {});
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(*docs, ReviewVerdict::clean());
    // The model goes between "exec" and the sandbox options, and a docs review is run with the
    // same arguments as a code review.
    EXPECT_THAT(rig.recorded().argv, ElementsAre("exec", "-m", "gpt-5-codex", "--sandbox",
                                                 "read-only", "--skip-git-repo-check", "-"));
    EXPECT_EQ(rig.recorded().prompt, review_prompt("ABC-1", description, true, std::nullopt));

    std::filesystem::remove(rig.record);
    // The context must reach the prompt through review_round; the expected text is built with
    // review_prompt, whose wording has its own test.
    EXPECT_EQ(rig.round(with_model, "починил всё"), ReviewVerdict::clean());
    EXPECT_EQ(rig.recorded().prompt, review_prompt("ABC-1", description, false, "починил всё"));
}

TEST(CodexReviewer, ReviewsAgainstTheFirstMergeBaseFound) {
    struct Case {
        std::string name;
        bool origin_main;  // refs/remotes/origin/main at the first commit
        bool main_branch;  // the repository's branch is still "main" (else "trunk")
        // A name instead of a commit id, because the ids are known only once the case has built
        // its Rig.
        std::string base;  // "first", "second" or "" for the generic description
    };
    // In the first case both refs resolve, to different commits, so the prompt shows which one was
    // used.
    const Case cases[] = {
        {"origin/main before main", true, true, "first"},
        {"main without origin/main", false, true, "second"},
        {"neither: codex still runs", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the refs of its repository, so it needs a fresh one.
        Rig rig;
        if (c.origin_main)
            rig.git.git(rig.repo, {"update-ref", "refs/remotes/origin/main", rig.first});
        // Renaming the branch leaves neither ref to resolve. The run must still give codex's
        // answer, with the description in words.
        if (!c.main_branch) rig.git.git(rig.repo, {"branch", "-m", "main", "trunk"});
        rig.script("read-prompt\nout 1. README: wrong");
        EXPECT_EQ(rig.round(rig.reviewer()), ReviewVerdict::findings("1. README: wrong"));
        const std::string description =
            c.base.empty() ? "закоммиченные изменения этой ветки против её базы"
                           : "`git diff " + (c.base == "first" ? rig.first : rig.second) +
                                 "...HEAD` (только закоммиченное)";
        // The agent's answer is the same in every case, so only the recorded prompt tells the
        // bases apart.
        EXPECT_EQ(rig.recorded().prompt, code_prompt(description));
    }
}

// A base the review stage has just read is the one reviewed, and no git runs again for it.
TEST(CodexReviewer, ABaseTheCallerReadIsReviewedWithoutAskingGitAgain) {
    struct Case {
        std::string name;
        std::optional<std::string> base;
        std::string description;
    };
    // The cases leave the refs alone and share one repository.
    Rig rig;
    // git would answer with the first commit; the caller's reading wins.
    rig.git.git(rig.repo, {"update-ref", "refs/remotes/origin/main", rig.first});
    // The second case hands over a reading that found no base. It must not be taken for a missing
    // reading, which would send the reviewer to git and bring up the first commit.
    const Case cases[] = {
        {"a base", rig.second, "`git diff " + rig.second + "...HEAD` (только закоммиченное)"},
        {"no base", std::nullopt, "закоммиченные изменения этой ветки против её базы"},
    };
    const std::string calls = rig.tmp / "git-calls";
    // Put in place after the setup has used git. A call that reaches the shim appends its
    // arguments, so the file exists as soon as there has been one.
    rig.git.put_git_shim("echo \"$@\" >> '" + calls + "'");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.script("read-prompt\nout 1. README: wrong");
        auto verdict = rig.reviewer().review_round("ABC-1", rig.worktree, std::nullopt,
                                                   ReviewBase{.base = c.base}, {});
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, ReviewVerdict::findings("1. README: wrong"));
        EXPECT_EQ(rig.recorded().prompt, code_prompt(c.description));
    }
    // Checked after both cases, so neither a given base nor a given absence of one led to a git
    // call.
    EXPECT_FALSE(std::filesystem::exists(calls));
}

TEST(CodexReviewer, AMissingOrUnstartableProgramIsAnErrorAndAMissingOneStartsNoGit) {
    Rig rig;
    const std::string calls = rig.tmp / "git-calls";
    rig.git.put_git_shim("echo \"$@\" >> '" + calls + "'");

    // As the goal run holds it.
    RunnerContext context;
    // No program is given, as when codex was not found at launch. The model is set all the same,
    // to show that it makes no difference.
    context.reviewer = std::make_shared<const CodexReviewer>(std::nullopt, "o3", 600s);
    for (bool docs : {false, true}) {
        auto verdict = docs ? context.reviewer->review_docs_content("ABC-1", rig.worktree, {})
                            : context.reviewer->review_round("ABC-1", rig.worktree, "ctx", std::nullopt, {});
        // A program that is not there is an ordinary Error verdict and not a scheduler error, so
        // the expected holds a value.
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(*verdict, ReviewVerdict::error("codex не найден (KIVO_CODEX_BIN/PATH)"));
    }
    // This has to come before the second half of the test, where git does run and creates the
    // file.
    EXPECT_FALSE(std::filesystem::exists(calls));

    // A path is given but nothing is there, so the call gets past the first check, looks up the
    // base and fails when it starts the program.
    const CodexReviewer broken(rig.tmp / "no-codex", std::nullopt, 600s);
    EXPECT_EQ(rig.round(broken),
              ReviewVerdict::error("spawn codex: No such file or directory (os error 2)"));
    // The base is looked for with exactly these arguments; origin/main, which this
    // repository's ref files show cannot resolve, without a git of its own.
    EXPECT_EQ(read_text(calls), "merge-base main HEAD\n");
}

TEST(CodexReviewer, ATimeOutKillsCodexAndEveryProcessItForked) {
    // On a loaded machine codex may not have forked its child (or even started) within the
    // time limit: such an attempt shows nothing about the kill, and is made again with a longer
    // limit, until one shows it.
    for (const auto limit : {1s, 5s, 25s, 125s}) {
        // A new rig gives each attempt an empty record, so a child seen here was forked in this
        // attempt.
        Rig rig;
        rig.script("child\nhang");
        // The timeout verdict is due even in an attempt that shows nothing about the kill, as the
        // limit covers codex's start too.
        EXPECT_EQ(rig.round(rig.reviewer(std::nullopt, limit)),
                  ReviewVerdict::error("codex-ревью дольше " + std::to_string(limit.count()) +
                                       "s — таймаут"));
        auto record = rig.recorded();
        // No pid means codex had not yet written its record, and no child means it was cut off
        // before forking. The longest limit turns either into a failure, so the loop cannot end
        // without having shown the kill.
        if (!record.pid || record.children.size() != 1) {
            ASSERT_NE(limit, 125s) << "codex never forked its child within the time limit";
            continue;
        }
        // Codex is a direct child and has been waited for by the time the call returns, so it must
        // be gone at once. Its own child is reaped by another process at a time nobody here
        // controls, hence the polling below.
        EXPECT_TRUE(process_gone(*record.pid));
        EXPECT_TRUE(kivo_test::eventually([&] { return process_gone(record.children[0]); },
                                          std::chrono::seconds(60)));
        // One attempt that shows the kill is enough; the longer limits are for slow machines.
        return;
    }
}

TEST(CodexReviewer, AnAnswerCountsWhenCodexExitsWhileItsChildHoldsThePipes) {
    Rig rig;
    // The forked child keeps the pipes open after codex has exited, so waiting for end of file
    // alone would not finish. The verdict has to come from codex's exit once the grace period is
    // over.
    rig.script("child\nout NO ISSUES FOUND\nexit 0");
    EXPECT_EQ(rig.round(rig.reviewer()), ReviewVerdict::clean());
    auto record = rig.recorded();
    ASSERT_EQ(record.children.size(), 1u);
    // The child left behind must not outlive the call for long, even though the run itself
    // succeeded.
    EXPECT_TRUE(kivo_test::eventually([&] { return process_gone(record.children[0]); }));
}

TEST(CodexReviewer, AStopKillsTheRunningCodexAndGivesNoVerdict) {
    Rig rig;
    rig.script("child\nhang");
    const CodexReviewer reviewer = rig.reviewer();
    std::stop_source stop;
    // Waits until codex has recorded its child, so that the stop meets a running codex and not the
    // base lookup before it. The result of the wait is not used: the stop is requested either way,
    // so a codex that never forks does not leave the call hanging until the limit.
    std::jthread stopper([&] {
        kivo_test::eventually([&] { return rig.recorded().children.size() == 1; });
        stop.request_stop();
    });
    auto verdict = reviewer.review_round("ABC-1", rig.worktree, std::nullopt, std::nullopt,
                                         stop.get_token());
    // Joined before the checks, so nothing else is reading the record while they run.
    stopper.join();
    ASSERT_FALSE(verdict.has_value());
    // A stop must not be dressed up as an Error verdict: the caller gets the Stopped error and no
    // verdict.
    EXPECT_EQ(verdict.error(), SchedulerError::of(SchedulerError::Kind::Stopped));
    auto record = rig.recorded();
    ASSERT_EQ(record.children.size(), 1u);
    // The same split as in the timeout test: codex is gone on return, its child soon after.
    EXPECT_TRUE(process_gone(*record.pid));
    EXPECT_TRUE(kivo_test::eventually([&] { return process_gone(record.children[0]); }));
}

}  // namespace
}  // namespace kivo_core::scheduler
