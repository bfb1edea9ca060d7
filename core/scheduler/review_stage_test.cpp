/*
 * Runs the review stage against scripted reviewers and fix sessions, then once with the real
 * orchestrator and a fake agent process. In the scripted tests the stage runs on its own thread
 * while the test thread answers its operations: a spawn makes the next scripted change in a real
 * git worktree, stores an answer and ends the session. Each case then compares what the reviewer
 * was told, the journal rows, the wave events and the returned notice. The git worktree is real
 * because the stalemate check depends on whether a commit was made.
 */
#include "core/scheduler/review_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/reviewer.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/stage_prompts.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "core/util/json_write.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_repos.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/scripted_reviewer.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using StageResult = std::expected<ReviewNotice, SchedulerError>;

// The run's prefix, the issue and the stage's suffix; every fix session in the scripted tests is
// spawned under it.
constexpr std::string_view kFixKey = "P:ABC-1:review-fix";

using kivo_test::ScriptedReviewer;

// What one fix session does in the work item's checkout before it ends.
struct Fix {
    bool commit = true;                              // commits a change of its own
    bool edit = false;                               // leaves an uncommitted edit
    std::optional<std::string> answer = "починено";  // its stored result text
    SessionState end = SessionState::done;
};

// The stage over the scripted orchestrator, a real run store and a real git worktree. The
// test thread plays the orchestrator and the fix agents: it answers every fix spawn with the
// next scripted Fix and records the wave events.
struct Stage {
    // Gives the branch a commit of its own first, so there is a committed diff to review before
    // any fix runs. The stop token is wired into the context here, which lets a test end the run
    // through the stop member.
    Stage() {
        worktree = repos.add_worktree("ABC-1", "kivo/ABC-1");
        repos.write(worktree, "docs/guide.md", "начало\n");
        repos.commit(worktree, "feat: guide");
        kivo_test::wire_scripted_run(context, orch, clock, stop.get_token());
        context.gate_wait = 600s;
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(db_dir / "core.db").value())
                .value();
    }

    // Runs `body` on its own thread while playing the fix agents `fixes`.
    StageResult run(std::function<StageResult()> body) {
        // The stage waits for its session while handle works, so a scripted fix is complete before
        // the stage looks at the worktree again.
        return kivo_test::play_orchestrator(
            orch, std::move(body),
            [this](const orchestrator::OrchestratorOp& op) { handle(kivo_test::op_text(op)); });
    }

    // Passes neither a head nor a state, so the stage reads the worktree's first state itself.
    StageResult rounds() {
        return run([this] { return run_review_stage(context, "ABC-1", "site", worktree); });
    }

    // Acts on two operations, recorded events and spawns; others, such as the mode changes sent
    // before a spawn, are ignored.
    void handle(const std::string& line) {
        if (line.starts_with("RecordEvent ")) {
            const auto event = nlohmann::json::parse(line.substr(line.find('{')));
            // Notes carry no stage and show up as "-", which keeps them apart from staged events
            // in the expected lists.
            events.push_back(event.value("stage", std::string("-")) + " | " +
                             event.at("text").get<std::string>());
            return;
        }
        if (!line.starts_with("Spawn ")) return;
        // A mismatch is recorded but play goes on: returning here would leave the stage waiting
        // for a session that no one ends.
        EXPECT_EQ(line, fmt::format("Spawn {} repo=site issue=ABC-1", kFixKey));
        const std::size_t n = spawned++;
        // Reports the surplus spawn and still ends the session, as failed, so that the stage can
        // finish and the test fails instead of hanging.
        if (n >= fixes.size()) {
            ADD_FAILURE() << "an unscripted fix session " << n + 1;
            orch.set_session(std::string(kFixKey), ++gen, SessionState::failed);
            return;
        }
        const Fix& fix = fixes[n];
        // Each session writes a file of its own, fix1.txt then fix2.txt, so every commit has
        // something new in it and moves HEAD.
        if (fix.commit) {
            repos.write(worktree, fmt::format("fix{}.txt", n + 1), "fix\n");
            repos.commit(worktree, fmt::format("fix: round {}", n + 1));
        }
        // Changes a tracked file without committing it, which the stage must not count as a change
        // of the reviewed code.
        if (fix.edit) repos.write(worktree, "docs/guide.md", fmt::format("правка {}\n", n + 1));
        // Stored before the session is shown as ended, since the stage looks for the answer once
        // it sees the end. Without an answer no event is stored, and the stage must fall back to
        // its own text.
        if (fix.answer) {
            EXPECT_TRUE(context.store->insert_stream_event(context.run_id, kFixKey,
                                                           kivo_test::result_event(*fix.answer)));
        }
        // All rounds share one key, so the generation goes up with each spawn to set the new
        // session apart from the ended one before it.
        orch.set_session(std::string(kFixKey), ++gen, fix.end);
    }

    // Reads the rows back from the store rather than from memory, so the tests compare what was
    // really persisted and in what order.
    std::vector<std::string> journal() const {
        std::vector<std::string> rows;
        for (const store::ActionRow& row : context.store->load_run_state("P").value().actions) {
            rows.push_back(row.decision + " | " + row.why);
        }
        return rows;
    }

    kivo_test::GitRepos repos;
    // Declared before context and so destroyed after it: the context lets go of its store before
    // the directory holding the database is cleaned up.
    kivo_test::TempDir db_dir;
    std::string worktree;
    util::ManualClock clock;
    kivo_test::ScriptedOrchestrator orch;
    std::stop_source stop;
    RunnerContext context;
    std::vector<Fix> fixes;
    std::vector<std::string> events;
    // Doubles as the index of the next scripted fix and as the count compared with the script's
    // length at the end.
    std::size_t spawned = 0;
    std::uint64_t gen = 0;
};

ReviewVerdict findings(std::string text) {
    return ReviewVerdict::findings(std::move(text));
}

std::string round_event(int round, int cap) {
    return fmt::format("review | Ревью-этап: раунд {}/{} — codex ревьюит дифф", round, cap);
}

// (round, byte length of the findings)
std::string findings_row(int round, int bytes) {
    // The length is in bytes, not characters: "Ф2" counts as 3, because the Cyrillic letter takes
    // two bytes in UTF-8.
    return fmt::format("review-findings | ABC-1: находки ревью раунда {} ({} байт) — фикс-сессия",
                       round, bytes);
}

const std::string kFixEvent = "fix | Ревью нашло проблемы — фикс-сессия";
const std::string kFixedRow = "review-fixed | ABC-1: фикс-сессия доиграла";
// How the scripted reviewer logs a round that was given no context, which is the case for the
// first round.
const std::string kNoContext = "round ABC-1 <none>";

// One run of the stage: the first fields are the script, the last four what it must leave behind.
// The notice defaults to none, so clean and stalemate cases leave it out, while skipped and capped
// ones spell it out.
struct RoundCase {
    std::string name;
    std::uint32_t cap;
    std::vector<ReviewVerdict> verdicts;
    std::vector<Fix> fixes;
    std::vector<std::string> calls;    // the reviewer's calls, with the context each one got
    std::vector<std::string> journal;  // kind | message
    std::vector<std::string> events;   // stage | text ("-" without a stage)
    ReviewNotice notice{};             // what the run's escalations are told
};

// Every way the rounds can end with success, one case each or more. Each case fixes the full order
// of journal rows and events, so an extra or missing write fails as surely as a wrong one.
TEST(ReviewStage, RoundsEndCleanSkippedStalemateOrAtTheCap) {
    // 300 bytes with line breaks: the wave event shows it on one line, cut to 159 bytes (the
    // 160th byte is inside a character) and "…"; the journal keeps all of it.
    std::string long_error = "ab\n\n";
    // Four ASCII bytes and 148 letters of two bytes each make the 300.
    for (int i = 0; i < 148; ++i) long_error += "ж";
    ASSERT_EQ(long_error.size(), 300u);
    // Collapsing turns the two line breaks into one space, leaving 3 bytes before the letters. 78
    // letters bring that to 3 + 156 = 159; a 79th would end at byte 161, past the limit of 160.
    std::string long_short = "ab ";
    for (int i = 0; i < 78; ++i) long_short += "ж";

    // In the first case the answer A3 turns up in no reviewer call, since no review follows the
    // last fix. The two stalemate cases differ in how the session ended but not in the outcome:
    // with no commit the code counts as unchanged, even when an edit was left behind. In the case
    // with a missing round 2 answer, round 3 must be told the fallback text and not A1, which is
    // still stored under the same key.
    const std::vector<RoundCase> cases = {
        {"cap 3 with findings and a commit every round",
         3,
         {findings("F1"), findings("F2"), findings("F3")},
         {Fix{.answer = "A1"}, Fix{.answer = "A2"}, Fix{.answer = "A3"}},
         {kNoContext, "round ABC-1 A1\n\nНаходки прошлого раунда:\nF1",
          "round ABC-1 A2\n\nНаходки прошлого раунда:\nF2"},
         {findings_row(1, 2), kFixedRow, findings_row(2, 2), kFixedRow, findings_row(3, 2),
          kFixedRow, "review-cap | ABC-1: cap 3 раундов дебатов исчерпан — к verify"},
         {round_event(1, 3), kFixEvent, round_event(2, 3), kFixEvent, round_event(3, 3), kFixEvent,
          "- | Cap раундов ревью исчерпан — к verify"},
         "ABC-1: cap 3 раундов ревью исчерпан — находки последнего раунда не закрыты"},
        {"cap 0 is one round",
         0,
         {findings("F1")},
         {Fix{}},
         {kNoContext},
         {findings_row(1, 2), kFixedRow,
          "review-cap | ABC-1: cap 1 раундов дебатов исчерпан — к verify"},
         {round_event(1, 1), kFixEvent, "- | Cap раундов ревью исчерпан — к verify"},
         "ABC-1: cap 1 раундов ревью исчерпан — находки последнего раунда не закрыты"},
        {"findings with no commit in the last round are a stalemate, not the cap",
         1,
         {findings("F1")},
         {Fix{.commit = false}},
         {kNoContext},
         {findings_row(1, 2), kFixedRow,
          "review-stalemate | ABC-1: код не изменился за раунд 1 при находках — claude wins"},
         {round_event(1, 1), kFixEvent,
          "- | Stalemate: фиксы отклонены аргументом — claude wins, к verify"}},
        {"a failed fix that only edited is incomplete, then a stalemate",
         3,
         {findings("F1")},
         {Fix{.commit = false, .edit = true, .answer = std::nullopt, .end = SessionState::failed}},
         {kNoContext},
         {findings_row(1, 2),
          "review-fix-incomplete | ABC-1: фикс-сессия не доиграла (Some(Failed))",
          "review-stalemate | ABC-1: код не изменился за раунд 1 при находках — claude wins"},
         {round_event(1, 3), kFixEvent,
          "- | Stalemate: фиксы отклонены аргументом — claude wins, к verify"}},
        {"a fix that sat Idle with its answer stored played out, as the driver has it",
         1,
         {findings("F1")},
         {Fix{.answer = "A1", .end = SessionState::idle}},
         {kNoContext},
         {findings_row(1, 2), kFixedRow,
          "review-cap | ABC-1: cap 1 раундов дебатов исчерпан — к verify"},
         {round_event(1, 1), kFixEvent, "- | Cap раундов ревью исчерпан — к verify"},
         "ABC-1: cap 1 раундов ревью исчерпан — находки последнего раунда не закрыты"},
        {"clean in round 2 after the fix answered",
         3,
         {findings("F1"), ReviewVerdict::clean()},
         {Fix{.answer = "A1: починил утечку"}},
         {kNoContext, "round ABC-1 A1: починил утечку\n\nНаходки прошлого раунда:\nF1"},
         {findings_row(1, 2), kFixedRow, "review-clean | ABC-1: ревью чисто (раунд 2) — к verify"},
         {round_event(1, 3), kFixEvent, round_event(2, 3),
          "- | Ревью чисто (NO ISSUES FOUND) — к verify"}},
        {"a round-2 fix without an answer never passes round 1's on",
         3,
         {findings("F1"), findings("Ф2"), ReviewVerdict::clean()},
         {Fix{.answer = "A1"}, Fix{.answer = std::nullopt}},
         {kNoContext, "round ABC-1 A1\n\nНаходки прошлого раунда:\nF1",
          "round ABC-1 Фикс-сессия отработала (Some(Done)); текст ответа "
          "недоступен.\n\nНаходки прошлого раунда:\nФ2"},
         {findings_row(1, 2), kFixedRow, findings_row(2, 3), kFixedRow,
          "review-clean | ABC-1: ревью чисто (раунд 3) — к verify"},
         {round_event(1, 3), kFixEvent, round_event(2, 3), kFixEvent, round_event(3, 3),
          "- | Ревью чисто (NO ISSUES FOUND) — к verify"}},
        {"an error in round 2 skips the review",
         3,
         {findings("F1"), ReviewVerdict::error("codex exit Some(1): boom")},
         {Fix{}},
         {kNoContext, "round ABC-1 починено\n\nНаходки прошлого раунда:\nF1"},
         {findings_row(1, 2), kFixedRow,
          "review-skipped-codex-unavailable | ABC-1: codex exit Some(1): boom"},
         {round_event(1, 3), kFixEvent, round_event(2, 3),
          "- | ⚠ Ревью пропущено: codex недоступен (codex exit Some(1): boom) — сразу к verify"},
         "ABC-1: ревью не состоялось — ревьюер недоступен (codex exit Some(1): boom); изменение "
         "не просмотрено"},
        {"a long multibyte error is cut in the event only",
         3,
         {ReviewVerdict::error(long_error)},
         {},
         {kNoContext},
         {"review-skipped-codex-unavailable | ABC-1: " + long_error},
         {round_event(1, 3),
          "- | ⚠ Ревью пропущено: codex недоступен (" + long_short + "…) — сразу к verify"},
         "ABC-1: ревью не состоялось — ревьюер недоступен (" + long_short +
             "…); изменение не просмотрено"},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository, store and orchestrator for each case, so no commit or journal row
        // carries over.
        Stage s;
        // Kept under its own type as well as in the context, so the recorded calls can be read
        // after the run.
        auto reviewer = std::make_shared<ScriptedReviewer>(c.verdicts, std::nullopt);
        s.context.reviewer = reviewer;
        s.context.review_max_rounds = c.cap;
        s.fixes = c.fixes;
        StageResult result = s.rounds();
        // Guards the reads of the result below, which need a value.
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_THAT(reviewer->calls, ElementsAreArray(c.calls));
        EXPECT_THAT(s.journal(), ElementsAreArray(c.journal));
        EXPECT_THAT(s.events, ElementsAreArray(c.events));
        // Catches a stage that stopped before using up its scripted fixes; surplus spawns are
        // caught in handle.
        EXPECT_EQ(s.spawned, c.fixes.size());
        EXPECT_EQ(*result, c.notice);
    }
}

// Either condition alone is enough to switch the stage off. The scripted findings would lead to a
// journal row and a spawn if the reviewer were asked, so the empty lists show that it was not.
TEST(ReviewStage, WithoutAReviewerOrWithReviewOffNothingHappens) {
    for (const bool with_reviewer : {false, true}) {
        Stage s;
        auto reviewer = std::make_shared<ScriptedReviewer>(
            std::vector<ReviewVerdict>{findings("F1")}, std::nullopt);
        if (with_reviewer) {
            s.context.reviewer = reviewer;
            s.context.review_enabled = false;
        }
        ASSERT_TRUE(s.rounds());
        EXPECT_THAT(reviewer->calls, IsEmpty());
        EXPECT_THAT(s.journal(), IsEmpty());
        EXPECT_THAT(s.events, IsEmpty());
        EXPECT_EQ(s.spawned, 0u);
    }
}

// The two ways the stage ends with an error. In both, the findings row is already written and must
// stay the last one.
TEST(ReviewStage, AClosedOrchestratorOrAStopEndsTheStageWithItsError) {
    {
        Stage s;
        s.context.reviewer = std::make_shared<ScriptedReviewer>(
            std::vector<ReviewVerdict>{findings("F1")}, std::nullopt);
        // Closed before the stage starts, yet the review still takes place: the round event that
        // cannot be delivered is no reason to end. The error comes from the fix session, which
        // cannot be spawned.
        s.orch.close_ops();
        StageResult result = s.rounds();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "scheduler: orchestrator ops channel closed");
        EXPECT_THAT(s.journal(), ElementsAre(findings_row(1, 2)));
    }
    {
        // The run is stopped while the fix session runs: nothing is written after the stop.
        Stage s;
        s.context.reviewer = std::make_shared<ScriptedReviewer>(
            std::vector<ReviewVerdict>{findings("F1")}, std::nullopt);
        // Runs without the usual player, so operations pile up in the queue unanswered and the fix
        // session stays unfinished until the stop.
        auto running = std::async(std::launch::async, [&] {
            return run_review_stage(s.context, "ABC-1", "site", s.worktree);
        });
        // Waiting for the fifth operation makes sure that the stop arrives after the findings were
        // journalled and the spawn was sent, and not during the review.
        ASSERT_TRUE(s.orch.wait_queued(5));  // round event, fix event, SetMode, MarkAuto, Spawn
        s.stop.request_stop();
        StageResult result = running.get();
        ASSERT_FALSE(result);
        // The kind is what sets a stop apart from a lost channel. No row about an incomplete fix
        // may follow, although the session did not finish.
        EXPECT_EQ(result.error().kind, SchedulerError::Kind::Stopped);
        EXPECT_THAT(s.journal(), ElementsAre(findings_row(1, 2)));
    }
}

// Compares the whole prompt byte for byte, so any change to the instruction has to be made here
// too. The braces in the findings must come through as they are, which shows that they are not
// read as a format string.
TEST(ReviewStage, TheFixPromptIsTheFixedInstructionThenTheFindings) {
    EXPECT_EQ(review_fix_prompt("ABC-1", "1. README: {опечатка}\n2. a.cpp:3"),
              "Ревью-фикс для ABC-1. Ниже — находки независимого "
              "code-review по закоммиченному диффу этой ветки. По "
              "каждой находке: валидная — почини и закоммить "
              "(conventional commit, ref ABC-1; строго в скоупе находки, чужое "
              "не трогай); невалидная — отклони одним абзацем "
              "аргументации. Если проверяешь находку правкой "
              "кода (сломать код — тест обязан покраснеть): "
              "Проверочная правка (сломать код и убедиться, что "
              "тест краснеет) и её откат живут ТОЛЬКО внутри "
              "выданного чекаута. Откатывай git-средствами "
              "этого же чекаута: `git checkout -- <файл>` (или `git restore "
              "<файл>`) вернёт файл к последнему коммиту — "
              "внешняя копия для этого не нужна. Если временная "
              "копия всё же нужна, положи её внутри корня "
              "сессии рядом с файлом и не коммить (стейджи "
              "только файлы по существу задачи, без `git add -A`). "
              "Запрещено: писать вне корня сессии (`/tmp`, `/var`, "
              "домашний каталог, любой абсолютный путь вне "
              "чекаута), вызывать `rm` в любом виде и делать `git "
              "reset` с жёстким сбросом. Это обязательные "
              "эскалации гейта (деструктив / вне чекаута): в "
              "автономном прогоне отвечать на них некому, гейт "
              "отвечает Deny и обрывает составную команду на "
              "середине — откат не доигрывает, а грязное "
              "дерево отменяет proof всей задачи. Закончив "
              "проверку, убедись, что `git status` в чекауте чист. В "
              "конце дай сводку: что починено (коммиты), что "
              "отклонено и почему. Вопросов оператору не "
              "задавай — решай сам."
              "\n\n---\n1. README: {опечатка}\n2. a.cpp:3");
    // The guard text is embedded in the prompt above; its length is pinned on its own, in bytes.
    EXPECT_EQ(prompts::kProbeEditGuard.size(), 1540u);
}

// docs is the scripted answer to the light review, empty where the case has none to give.
struct LightCase {
    std::string name;
    bool with_reviewer;
    bool enabled;
    std::optional<ReviewVerdict> docs;
    std::vector<std::string> calls;
    std::vector<std::string> journal;
    std::vector<std::string> events;
};

// Follows each answer of the light review to where it leads. The call list tells the paths apart:
// "docs ABC-1" alone means that the light review settled it, and a round after it means that the
// standard rounds ran.
TEST(DocsContentReview, ACleanLightReviewReplacesTheRoundsAnyOtherAnswerLeadsToThem) {
    const std::string light = "review-light | Лёгкое semantic-review docs-content: 1/1";
    // The case with review off has a clean answer ready, so its empty call list shows the reviewer
    // was not asked. The findings are 11 Cyrillic letters of two bytes and a space, which gives
    // the 23 bytes in the journal. The round that follows has no context, so the light findings
    // are not passed to it.
    const std::vector<LightCase> cases = {
        {"no reviewer",
         false,
         true,
         std::nullopt,
         {},
         {"light-review-escalate | ABC-1: light reviewer не подключён — standard review"},
         {}},
        {"review off", true, false, ReviewVerdict::clean(), {}, {}, {}},
        {"clean",
         true,
         true,
         ReviewVerdict::clean(),
         {"docs ABC-1"},
         {"review-light-clean | ABC-1: light review чисто"},
         {light, "- | Лёгкое semantic-review чисто — к proof"}},
        {"findings",
         true,
         true,
         findings("ссылка битая"),
         {"docs ABC-1", kNoContext},
         {"light-review-escalate | ABC-1: light review нашло 23 байт — standard review",
          "review-clean | ABC-1: ревью чисто (раунд 1) — к verify"},
         {light, round_event(1, 3), "- | Ревью чисто (NO ISSUES FOUND) — к verify"}},
        {"unavailable",
         true,
         true,
         ReviewVerdict::error("codex не найден"),
         {"docs ABC-1", kNoContext},
         {"light-review-escalate | ABC-1: light review недоступно (codex не найден) — standard "
          "review",
          "review-skipped-codex-unavailable | ABC-1: codex не найден"},
         {light, round_event(1, 3),
          "- | ⚠ Ревью пропущено: codex недоступен (codex не найден) — сразу к verify"}},
    };
    for (const LightCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        // The rounds repeat an unavailable light reviewer's error, and are clean otherwise.
        const ReviewVerdict round =
            c.docs && c.docs->kind == ReviewVerdict::Kind::Error ? *c.docs : ReviewVerdict::clean();
        // One round verdict is enough: it is either clean or an error, and both end the rounds at
        // once.
        auto reviewer =
            std::make_shared<ScriptedReviewer>(std::vector<ReviewVerdict>{round}, c.docs);
        if (c.with_reviewer) s.context.reviewer = reviewer;
        s.context.review_enabled = c.enabled;
        // Same player as in the round tests, with the docs entry point as the body; no case
        // scripts a fix, so any spawn is reported as a failure.
        StageResult result =
            s.run([&] { return run_docs_content_review(s.context, "ABC-1", "site", s.worktree); });
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_THAT(reviewer->calls, ElementsAreArray(c.calls));
        EXPECT_THAT(s.journal(), ElementsAreArray(c.journal));
        EXPECT_THAT(s.events, ElementsAreArray(c.events));
    }
}

// The real orchestrator runs the fake agent as the fix session, which commits in the real
// worktree before it answers; the fake agent also stands in for codex. The fix session's
// answer is longer than the system lets one program argument be: the next review still gets
// it whole.
TEST(ReviewStageLive, CodexFindingsAreFixedByACommittingAgentUntilTheCap) {
    kivo_test::GitRepos repos;
    const std::string worktree = repos.add_worktree("ABC-1", "kivo/ABC-1");
    repos.write(worktree, "README.md", "новое\n");
    repos.commit(worktree, "docs: readme");
    // Taken after the branch's own commit, so the count at the end covers the fix sessions'
    // commits alone.
    const std::string head_before = repos.git(worktree, {"rev-parse", "HEAD"});

    kivo_test::OrchestratorRig rig;
    const std::string answer_file = rig.tmp / "answer.txt";
    // 140 * 1024 is 143360 bytes, above the 131072 that Linux allows for a single argument.
    const std::string long_report(140 * 1024, 'r');
    // The script names this file by its path, so the long answer need not be part of the script
    // itself.
    kivo_test::write_file(answer_file, long_report + "\nПочинил: README");
    // The commit comes before the result, so the code has already changed when the answer ends the
    // turn. Appending to fix.txt gives the second session something to commit as well; overwriting
    // it with the same line would leave nothing to commit and end in a stalemate. The closing hang
    // keeps the process alive after its answer, so the session goes idle instead of exiting. The
    // git identity is given on the command line so that the commit does not depend on the
    // machine's configuration.
    rig.agent_steps =
        "init s-1\nread\n"
        "shell-wait echo fix >> fix.txt && git add fix.txt && "
        "git -c user.name=k -c user.email=k@k commit -qm 'fix: review'\n"
        "result-file " + answer_file + "\nhang";
    kivo_test::ScopedEnv env;
    // The reviewer's runs are recorded apart from the fix agent's, which go to the rig's own
    // record.
    const std::string codex_record = rig.tmp / "codex.jsonl";
    // These steps are for the fake agent in its role as codex, which gives the same finding in
    // each round, so the rounds can end at the cap but not clean. The finding is 14 ASCII bytes
    // and 8 letters of two bytes, the 30 seen in the journal.
    env.set("SHELL", "/bin/sh")
        .set("FAKE_AGENT_STEPS", "read-prompt\nout 1. README.md: опечатка")
        .set("FAKE_AGENT_RECORD", codex_record);

    RunnerContext context;
    context.ops = rig.ops_tx;
    context.snapshots = rig.snapshots;
    context.store = *rig.runs;
    context.run_id = "goal-1";
    context.key_prefix = "goal-1";
    context.clock = &rig.clock;
    context.gate_wait = 60s;
    // Two rounds are the fewest in which a reviewer can be told of an earlier fix.
    context.review_max_rounds = 2;
    // The real reviewer class with the fake agent as its program, so the way it hands over the
    // prompt is tested too.
    context.reviewer =
        std::make_shared<CodexReviewer>(kivo_test::fake_agent_path(), std::nullopt, 60s);

    // Started before the stage, which needs a running orchestrator to spawn its fix sessions.
    util::Task<void> task = orchestrator::start_orchestrator(std::move(*rig.init));
    auto running = std::async(std::launch::async,
                              [&] { return run_review_stage(context, "ABC-1", "site", worktree); });
    // A real orchestrator publishes only when something happens: nudge it while waiting.
    for (int i = 0; i < 1200 && running.wait_for(50ms) != std::future_status::ready; ++i) {
        (void)rig.ops_tx.send(orchestrator::RecordSummaryTokensOp{.tokens = 0}, {});
    }
    // Still waits if the loop above used up its 1200 waits of 50 ms, a minute in all. The
    // orchestrator is shut down after this, because the stage depends on it until it returns.
    StageResult result = running.get();
    (void)rig.ops_tx.send(orchestrator::ShutdownOp{}, {});
    (void)task.join({}, util::deadline_in(kivo_test::kReadyLimit));
    // Asserted after the shutdown and the join, so a failure here does not leave the test with the
    // orchestrator still running.
    ASSERT_TRUE(result) << result.error().to_string();

    std::vector<std::string> journal;
    for (const store::ActionRow& row : rig.runs->load_run_state("goal-1").value().actions) {
        journal.push_back(row.decision + " | " + row.why);
    }
    // An agent that answered and waits for its next turn sits Idle with its answer stored: its
    // turn is played out.
    EXPECT_THAT(journal,
                ElementsAre(findings_row(1, 30), kFixedRow, findings_row(2, 30), kFixedRow,
                            "review-cap | ABC-1: cap 2 раундов дебатов исчерпан — к verify"));
    EXPECT_EQ(*result,
              "ABC-1: cap 2 раундов ревью исчерпан — находки последнего раунда не закрыты");
    // One commit for each round. Had either session committed nothing, the stage would have ended
    // in a stalemate before the cap.
    EXPECT_EQ(repos.git(worktree, {"rev-list", "--count", head_before + "..HEAD"}), "2");
    // The second review was told the first fix's answer and the first findings.
    const auto codex_runs = kivo_test::read_fake_agent_runs(codex_record);
    // Stops the test before the second run is indexed if there is none.
    ASSERT_EQ(codex_runs.size(), 2u);
    ASSERT_TRUE(codex_runs[1].prompt.has_value());
    // The end of the long answer directly followed by the first findings shows that nothing was
    // cut between them.
    EXPECT_THAT(*codex_runs[1].prompt,
                testing::HasSubstr(long_report + "\nПочинил: README\n\nНаходки прошлого "
                                                 "раунда:\n1. README.md: опечатка"));
    const auto fix_runs = kivo_test::read_fake_agent_runs(rig.agent_record);
    // The last round's findings get a fix session as well, even though no review follows it.
    ASSERT_EQ(fix_runs.size(), 2u);
    // The agent has to run inside the issue's worktree, or its commits would land on another
    // branch.
    EXPECT_EQ(fix_runs[0].cwd, worktree);
}

}  // namespace
}  // namespace kivo_core::scheduler
