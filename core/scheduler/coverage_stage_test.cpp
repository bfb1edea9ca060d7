/*
 * Checks the coverage stage by running it for one issue against scripted judge and fix sessions
 * and comparing its outcome, journal rows, wave events and spawns with texts written out in full.
 * A shared fixture plays the orchestrator: it takes each op the stage sends, and on a spawn stores
 * the scripted answer in a real run store and publishes the session's state. Where the order of
 * ops or a stop in mid-run matters, a test reads the op queue itself while the stage runs on
 * another thread. A last test puts the real orchestrator and a fake agent in place of the script.
 */
#include "core/scheduler/coverage_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/session_drive.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "core/util/json_write.h"
#include "tests/support/fake_agent.h"
#include "tests/support/git_repos.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// CoverageOutcome and not in the unnamed one below. It prints only the field that belongs to the
// kind, while operator== compares all of them: two outcomes that differ in the unused field print
// alike and are still unequal.
void PrintTo(const CoverageOutcome& o, std::ostream* os) {
    if (o.kind == CoverageOutcome::Kind::Covered) {
        *os << "Covered(" << ::testing::PrintToString(o.tests) << ")";
    } else {
        *os << "Escalate(" << ::testing::PrintToString(o.reason) << ")";
    }
}

namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using StageResult = std::expected<CoverageOutcome, SchedulerError>;

// Both keys are spelled out instead of being built as the stage builds them, so a changed key
// format fails here. Neither holds the round number, so results of earlier rounds lie under the
// same key as the current one.
constexpr std::string_view kJudgeKey = "P:ABC-1:coverage";
constexpr std::string_view kFixKey = "P:ABC-1:coverage-fix";

using kivo_test::result_event;

// What one judge session does: answers `answer` (stored as its result) and ends in `end`, or
// hangs without ever ending.
struct Judge {
    // Left empty for an agent that ends without storing a result.
    std::optional<std::string> answer{};
    // An idle session with a stored answer counts as one that finished its turn.
    SessionState end = SessionState::idle;
    // Takes precedence over the two fields above: handle() returns before it stores `answer` or
    // looks at `end`.
    bool hang = false;
};

Judge answers(std::string text) {
    return Judge{.answer = std::move(text)};
}

// `findings` and `tests` are pasted in as raw JSON, so a caller passes a whole array with its own
// quotes; `status` is put between quotes without escaping. The doubled braces are fmt's escapes
// for the object's own braces.
std::string report(std::string_view status, std::string_view findings = "[]",
                   std::string_view tests = "[]") {
    return fmt::format(
        R"({{"schema_version":"1","issue":"ABC-1","status":"{}","findings":{},"nominated_tests":{}}})",
        status, findings, tests);
}

// The stage over the scripted orchestrator, a real run store and a manual clock. The test
// thread plays the orchestrator and the agents: every judge spawn gets the next scripted
// Judge, every fix spawn ends in the next scripted state (Done when none is left).
struct Coverage {
    // The context gets a token of `stop`, so a request_stop() on the fixture reaches a stage that
    // is already running.
    Coverage() {
        kivo_test::wire_scripted_run(context, orch, clock, stop.get_token());
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(dir / "core.db").value()).value();
    }

    // The checkout given to the stage is the fixture's temporary directory. It is a git repository
    // only where a test makes it one, and only there is a judge reset expected in the journal.
    StageResult run() {
        return kivo_test::play_orchestrator(
            orch, [this] { return run_coverage_stage(context, "ABC-1", "site", dir.path()); },
            [this](orchestrator::OrchestratorOp& op) { handle(op); },
            // Only a hanging judge waits for time to pass.
            [this] {
                // The clock is manual, so a wait limit can pass only through this call: 1800s
                // takes 15 steps. Advancing it without the flag could let the limit run out on a
                // judge that was about to answer.
                if (hanging) orch.advance(clock, 120s);
            });
    }

    // Wave events and spawns are recorded; other ops, such as SetMode, MarkAuto or Release, fall
    // through without a trace. A test that cares about those has to read the queue itself.
    void handle(orchestrator::OrchestratorOp& op) {
        if (auto line = kivo_test::wave_event_line(op)) {
            events.push_back(std::move(*line));
            return;
        }
        auto* spawn = std::get_if<orchestrator::SpawnOp>(&op);
        if (!spawn) return;
        // Checked here and not in one test, so that every spawn in every test run through run()
        // must carry the repo and the issue.
        EXPECT_EQ(spawn->repo, "site");
        EXPECT_EQ(spawn->issue, "ABC-1");
        const std::string& key = spawn->spec.key;
        spawns.push_back(key);
        if (key == kFixKey) {
            fix_prompts.push_back(spawn->spec.prompt);
            // The prompt was pushed just above, so the size is already one ahead: the first fix
            // reads fix_ends[0].
            const std::size_t n = fix_prompts.size() - 1;
            const SessionState end = n < fix_ends.size() ? fix_ends[n] : SessionState::done;
            // An agent that sits Idle has stored its answer first.
            if (end == SessionState::idle) store_event(key, result_event("тесты дописаны"));
            // Each spawn gets a fresh generation, because the keys come back in later rounds:
            // judge 1, fix 2, judge 3.
            orch.set_session(key, ++gen, end);
            return;
        }
        // Only two keys may be spawned, so whatever is not the fix has to be the judge.
        EXPECT_EQ(key, kJudgeKey);
        // Runs before the session is shown as ended, so the stage's look at the checkout after the
        // judge finds what was changed here. It gets the index of this judge, counted from 0.
        if (on_judge) on_judge(judged);
        const std::size_t n = judged++;
        // Past the end of the script a judge reports gaps. A stage that asks once too often
        // therefore runs on to its cap, where the outcome shows it, instead of ending as covered.
        const Judge judge = n < judges.size() ? judges[n] : Judge{.answer = report("gaps")};
        if (judge.hang) {
            hanging = true;
            // The session is shown as running and gets no later state, so the stage can leave it
            // only by its wait limit.
            orch.set_session(key, ++gen, SessionState::running);
            return;
        }
        // The answer must be in the store before the end state is published: the stage reads the
        // store once it sees the session end, and with the order reversed it could find nothing
        // and call the judge silent.
        if (judge.answer) store_event(key, result_event(*judge.answer));
        orch.set_session(key, ++gen, judge.end);
    }

    // Tests also call this before run(), to plant a result that is older than the judge's spawn.
    void store_event(std::string_view key, const std::string& event) {
        EXPECT_TRUE(context.store->insert_stream_event(context.run_id, key, event));
    }

    // Gives each row as "kind | text". The tests compare whole lists in order, so they rely on the
    // rows being loaded in the order they were written.
    std::vector<std::string> journal() const {
        std::vector<std::string> rows;
        for (const store::ActionRow& row : context.store->load_run_state("P").value().actions) {
            rows.push_back(row.decision + " | " + row.why);
        }
        return rows;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // context that holds the store whose database file lies in it.
    kivo_test::TempDir dir;
    util::ManualClock clock;
    kivo_test::ScriptedOrchestrator orch;
    std::stop_source stop;
    RunnerContext context;
    std::vector<Judge> judges;
    std::vector<SessionState> fix_ends;
    std::vector<std::string> events;
    std::vector<std::string> spawns;
    std::vector<std::string> fix_prompts;
    // Counts judge spawns and is at the same time the index of the next entry in `judges`.
    std::size_t judged = 0;
    std::function<void(std::size_t)> on_judge;  // what judge n does in the checkout
    // Set by the first judge that hangs and not cleared again, so a fixture serves one hanging
    // judge at most.
    bool hanging = false;
    std::uint64_t gen = 0;
};

// `judges` is the largest possible number of judges, one more than the fix cap. Tests that leave
// the cap as it was wired expect 4 here, which is a cap of 3.
std::string judge_event(int round, int judges) {
    return fmt::format("coverage | Coverage-судья: проверка {}/{} — покрытие AC тестами", round,
                       judges);
}

// The "-" stands where a stage name would be: these two texts are posted as notes, which have
// none.
const std::string kCoveredNote = "- | Покрытие подтверждено — к детерминированному прогону";
const std::string kBrokenNote = "- | Coverage-судья сломан — эскалация";
const std::string kFixEvent =
    "coverage-fix | Судья нашёл дыры покрытия — фикс-сессия дописывает тесты";

// One judge answer and everything it must leave behind. In each case the stage ends with this
// answer, so one spawn and no fix is part of what is expected.
struct AnswerCase {
    std::string name;
    Judge judge;
    CoverageOutcome outcome;
    std::vector<std::string> journal;
    std::vector<std::string> events;
};

TEST(CoverageStage, EachJudgeAnswerGivesItsOutcomeJournalAndEvents) {
    const std::string unparsable = "отчёт судьи не парсится (не JSON по контракту)";
    // The outcome carries the bare error, while the journal row puts the issue key before it. A
    // judge whose answer cannot be used is not asked again, hence a single judge event followed by
    // the note.
    auto error_case = [&](std::string name, Judge judge, std::string error) {
        return AnswerCase{std::move(name),
                          std::move(judge),
                          CoverageOutcome::escalate(error),
                          {"coverage-error | ABC-1: " + error},
                          {judge_event(1, 4), kBrokenNote}};
    };
    // Two objects fail because the second attempt reads from the first "{" to the last "}", which
    // spans both; "} … {" fails because there the last "}" stands before the first "{". The array
    // form lists fields in declaration order: three are enough as the others have defaults, while
    // two leave the status out. A numeric version is a type error and so unparsable, whereas "2"
    // is read and then refused. A missing issue becomes an empty string and fails only at the
    // comparison, which is why that message has two spaces in a row.
    const std::vector<AnswerCase> cases = {
        {"covered, one nomination filtered",
         answers(report("covered", "[]", R"(["mod::test_a","pkg.Case.test_b","run all"])")),
         CoverageOutcome::covered({"mod::test_a", "pkg.Case.test_b"}),
         {"coverage-nominations-filtered | ABC-1: отфильтрованы номинации не в формате "
          "single_test-раннера: [run all]",
          "coverage-covered | ABC-1: покрытие подтверждено (раунд 1), номинировано: "
          "[mod::test_a, pkg.Case.test_b]"},
         {judge_event(1, 4), kCoveredNote}},
        {"every nomination filtered",
         answers(report("covered", "[]", R"(["--all","tests/a.rs"])")),
         CoverageOutcome::covered({}),
         {"coverage-nominations-filtered | ABC-1: отфильтрованы номинации не в формате "
          "single_test-раннера: [--all, tests/a.rs]",
          "coverage-covered | ABC-1: покрытие подтверждено (раунд 1), номинировано: []"},
         {judge_event(1, 4),
          "- | Покрытие подтверждено; номинации не в формате раннера — red-on-revert будет "
          "пропущен",
          kCoveredNote}},
        {"text around the object, no findings or nominations",
         answers("Готово.\n```json\n{\"schema_version\":\"1\",\"issue\":\"ABC-1\",\"status\":"
                 "\"covered\"}\n```\n"),
         CoverageOutcome::covered({}),
         {"coverage-covered | ABC-1: покрытие подтверждено (раунд 1), номинировано: []"},
         {judge_event(1, 4), kCoveredNote}},
        {"the array form with three entries",
         answers(R"( ["1","ABC-1","covered"] )"),
         CoverageOutcome::covered({}),
         {"coverage-covered | ABC-1: покрытие подтверждено (раунд 1), номинировано: []"},
         {judge_event(1, 4), kCoveredNote}},
        error_case("two objects", answers(report("covered") + "\n" + report("covered")),
                   unparsable),
        error_case("a number schema_version",
                   answers(R"({"schema_version":1,"issue":"ABC-1","status":"covered"})"),
                   unparsable),
        error_case("the array form with two entries", answers(R"(["1","ABC-1"])"), unparsable),
        error_case("a duplicate key",
                   answers(R"({"schema_version":"1","issue":"ABC-1","status":"gaps",)"
                           R"("status":"covered"})"),
                   unparsable),
        error_case("no JSON at all", answers("} покрытие полное {"), unparsable),
        error_case("schema version 2",
                   answers(R"({"schema_version":"2","issue":"ABC-1","status":"covered"})"),
                   "незнакомая schema_version 2 (судья понимает 1)"),
        error_case("an unknown status",
                   answers(R"({"schema_version":"1","issue":"ABC-1","status":"pass"})"),
                   "неизвестный status pass (контракт: covered|gaps)"),
        error_case("a missing issue", answers(R"({"schema_version":"1","status":"covered"})"),
                   "отчёт о чужой issue  (судили ABC-1)"),
        error_case("another issue",
                   answers(R"({"schema_version":"1","issue":"ABC-2","status":"covered"})"),
                   "отчёт о чужой issue ABC-2 (судили ABC-1)"),
        error_case("a judge that ends without an answer",
                   Judge{.answer = std::nullopt, .end = SessionState::done},
                   "нет result-текста судьи (лента недоступна)"),
        error_case("a judge that hangs", Judge{.hang = true}, "судья не доиграл за cap ожидания"),
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps journal rows, events and counters of one case out of
        // the next.
        Coverage s;
        s.judges = {c.judge};
        const util::MonoTime started = s.clock.mono_now();
        StageResult result = s.run();
        // An unusable judge is an outcome and not a SchedulerError, so the error cases must hold a
        // value here too.
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(*result, c.outcome);
        EXPECT_THAT(s.journal(), ElementsAreArray(c.journal));
        EXPECT_THAT(s.events, ElementsAreArray(c.events));
        EXPECT_THAT(s.spawns, ElementsAre(kJudgeKey));
        // The judge is given the run's whole session limit (no gate wait: half an hour).
        if (c.judge.hang) EXPECT_GE(s.clock.mono_now() - started, 1800s);
    }
}

// `cap` goes into the context unchanged, zero included. `fix_ends` may be shorter than the number
// of fixes; the ones left over end as done.
struct RoundCase {
    std::string name;
    std::uint32_t cap;
    std::vector<Judge> judges;
    std::vector<SessionState> fix_ends;
    CoverageOutcome outcome;
    std::vector<std::string> journal;
    std::vector<std::string> events;
    // One less than the judges in each case: the last judge ends the stage, and each judge before
    // it sent one fix.
    std::size_t fixes;
};

// The cap counts fixes, so the judges may number one more. With cap 3 rounds 1 to 3 each send a
// fix, and round 4, being above the cap, escalates. Cap 0 is raised to 1, which gives two judges
// and one fix.
TEST(CoverageStage, GapsSendFixSessionsUntilTheJudgeIsSatisfiedOrTheCapIsUsedUp) {
    const Judge gaps = answers(report("gaps", R"(["нет теста на пустой ввод","мок вместо БД"])"));
    // The round is left as a placeholder and filled in per row. The string is not a compile-time
    // constant, so fmt takes it only through fmt::runtime.
    const std::string gaps_row =
        "coverage-gaps | ABC-1: дыры покрытия (раунд {}): - нет теста на пустой ввод\n- мок "
        "вместо БД";
    // The gaps of the last round get no coverage-gaps row: only the cap is journalled, without the
    // findings, and the findings go into the escalation reason. A fix that failed is journalled
    // and does not end the stage, so the next judge still decides.
    const std::vector<RoundCase> cases = {
        {"cap 3 with gaps every time",
         3,
         {gaps, gaps, gaps, gaps},
         {},
         CoverageOutcome::escalate("cap 3 фиксов покрытия исчерпан — дыры не закрыты:\n"
                                   "- нет теста на пустой ввод\n- мок вместо БД"),
         {fmt::format(fmt::runtime(gaps_row), 1), fmt::format(fmt::runtime(gaps_row), 2),
          fmt::format(fmt::runtime(gaps_row), 3),
          "coverage-cap | ABC-1: cap 3 фиксов покрытия исчерпан — дыры не закрыты"},
         {judge_event(1, 4), kFixEvent, judge_event(2, 4), kFixEvent, judge_event(3, 4), kFixEvent,
          judge_event(4, 4), "- | Cap раундов покрытия исчерпан — эскалация"},
         3},
        {"cap 0 is one fix",
         0,
         {gaps, gaps},
         {},
         CoverageOutcome::escalate("cap 1 фиксов покрытия исчерпан — дыры не закрыты:\n"
                                   "- нет теста на пустой ввод\n- мок вместо БД"),
         {fmt::format(fmt::runtime(gaps_row), 1),
          "coverage-cap | ABC-1: cap 1 фиксов покрытия исчерпан — дыры не закрыты"},
         {judge_event(1, 2), kFixEvent, judge_event(2, 2),
          "- | Cap раундов покрытия исчерпан — эскалация"},
         1},
        {"gaps without findings, a failed fix, then covered",
         3,
         {answers(report("gaps")), answers(report("covered", "[]", R"(["suite::empty_input"])"))},
         {SessionState::failed},
         CoverageOutcome::covered({"suite::empty_input"}),
         {"coverage-gaps | ABC-1: дыры покрытия (раунд 1): судья не назвал конкретных дыр — "
          "перепроверь покрытие AC",
          "coverage-fix-incomplete | ABC-1: фикс-сессия покрытия не доиграла (Some(Failed))",
          "coverage-covered | ABC-1: покрытие подтверждено (раунд 2), номинировано: "
          "[suite::empty_input]"},
         {judge_event(1, 4), kFixEvent, judge_event(2, 4), kCoveredNote},
         1},
        {"a fix that sat Idle with its answer stored played out, as the driver has it",
         3,
         {answers(report("gaps")), answers(report("covered"))},
         {SessionState::idle},
         CoverageOutcome::covered({}),
         {"coverage-gaps | ABC-1: дыры покрытия (раунд 1): судья не назвал конкретных дыр — "
          "перепроверь покрытие AC",
          "coverage-covered | ABC-1: покрытие подтверждено (раунд 2), номинировано: []"},
         {judge_event(1, 4), kFixEvent, judge_event(2, 4), kCoveredNote},
         1},
        // Round 1's report is still the key's newest result: it must not count for round 2.
        {"a second judge without an answer of its own",
         3,
         {gaps, Judge{.answer = std::nullopt, .end = SessionState::done}},
         {},
         CoverageOutcome::escalate("нет result-текста судьи (лента недоступна)"),
         {fmt::format(fmt::runtime(gaps_row), 1),
          "coverage-error | ABC-1: нет result-текста судьи (лента недоступна)"},
         {judge_event(1, 4), kFixEvent, judge_event(2, 4), kBrokenNote},
         1},
    };
    for (const RoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        Coverage s;
        s.context.fix_cap = c.cap;
        s.judges = c.judges;
        s.fix_ends = c.fix_ends;
        StageResult result = s.run();
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(*result, c.outcome);
        EXPECT_THAT(s.journal(), ElementsAreArray(c.journal));
        EXPECT_THAT(s.events, ElementsAreArray(c.events));
        // Shows that the stage used the whole script and went no further, since a judge past its
        // end would be counted as well.
        EXPECT_EQ(s.judged, c.judges.size());
        EXPECT_EQ(s.fix_prompts.size(), c.fixes);
    }
}

// What the judge wrote is journalled bounded and checked whole for a credential, wherever in
// it the credential stands; the fix session still gets every gap.
TEST(CoverageStage, TheJudgesWordsAreJournalledBoundedAndNeverWithACredential) {
    // The replacement text is written out here, so the comparison covers its wording as well as
    // the fact of the replacement.
    const std::string notice = "Подробности проверки скрыты: строка может содержать секрет";
    // Longer than the 16384 bytes that are kept, so the start has to be dropped.
    const std::string long_gap(20000, 'g');
    // The credential stands in front of 20000 filler bytes and so lies outside the kept end. If
    // the text were cut before it was checked, the row would hold nothing but filler and the
    // notice would be missing.
    const std::string secret_first =
        "Authorization: Bearer sk-live-" + std::string(40, '7') + std::string(20000, 'g');
    struct Case {
        std::string name;
        std::string answer;
        std::string row;  // the one journal row of the first judge
    };
    // The long gap becomes "- " and 20000 letters, 20002 bytes in all; the last 16384 stay behind
    // an ellipsis, so the dash is gone. The split credential has to be recognised after the
    // findings are joined into one text. For a nomination the notice replaces the whole joined
    // list, and for a status only the value inside the message.
    const std::vector<Case> cases = {
        {"a long gap keeps its end",
         report("gaps", "[\"" + long_gap + "\"]"),
         "coverage-gaps | ABC-1: дыры покрытия (раунд 1): …" + std::string(16384, 'g')},
        {"a credential far before the cut",
         report("gaps", "[\"" + secret_first + "\"]"),
         "coverage-gaps | ABC-1: дыры покрытия (раунд 1): " + notice},
        {"a credential split over two gaps",
         report("gaps", R"(["curl -H 'Authorization:","Bearer abc'"])"),
         "coverage-gaps | ABC-1: дыры покрытия (раунд 1): " + notice},
        {"a filtered nomination quoting a credential",
         report("covered", "[]", R"(["mod::a","run --token=abc"])"),
         "coverage-nominations-filtered | ABC-1: отфильтрованы номинации не в формате "
         "single_test-раннера: [" + notice + "]"},
        {"a status quoting a credential",
         R"({"schema_version":"1","issue":"ABC-1","status":"password=hunter2"})",
         "coverage-error | ABC-1: неизвестный status " + notice + " (контракт: covered|gaps)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Coverage s;
        // Allows two judges, enough for gaps followed by covered. The cases that end with the
        // first judge leave the second one unused.
        s.context.fix_cap = 1;
        s.judges = {answers(c.answer), answers(report("covered"))};
        StageResult result = s.run();
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_FALSE(s.journal().empty());
        // The row under test comes first in each case; a covered row or further rounds may follow
        // it.
        EXPECT_EQ(s.journal().front(), c.row);
        for (const std::string& row : s.journal()) {
            EXPECT_EQ(row.find("sk-live"), std::string::npos);
            EXPECT_EQ(row.find("hunter2"), std::string::npos);
            // The size is in bytes: 16384 kept, 3 for the ellipsis and 65 for the words before
            // them make 16452 for the longest row.
            EXPECT_LT(row.size(), 17000u);
        }
        // True for a single case. The prompt goes to the session and not into the journal, so
        // there the finding must arrive uncut and with its first bytes in place.
        if (c.answer.find(secret_first) != std::string::npos) {
            ASSERT_EQ(s.fix_prompts.size(), 1u);
            EXPECT_THAT(s.fix_prompts[0], testing::HasSubstr("- " + secret_first));
        }
    }
}

// The stage takes only results stored after its own spawn. Without that bound the planted report
// would pass the item with a test name from an earlier call.
TEST(CoverageStage, AnEarlierCallsCoveredReportIsNotThisJudgesVerdict) {
    Coverage s;
    s.store_event(kJudgeKey, result_event(report("covered", "[]", R"(["mod::stale_test"])")));
    // A failed session has still reached an end, so the error is the one for a missing result and
    // not the one for a judge that outlived the wait.
    s.judges = {Judge{.answer = std::nullopt, .end = SessionState::failed}};
    StageResult result = s.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, CoverageOutcome::escalate("нет result-текста судьи (лента недоступна)"));
}

// The judge only reads: tracked files it changed on a tree that had no such change are put
// back as committed, so that nothing it writes refuses the proof; a change that was there
// before it (a fix session's) is left for the proof to judge.
TEST(CoverageStage, TrackedFilesTheJudgeChangedAreResetToTheCommit) {
    // Both passes make the same edits during the judge's session; only the state of the tree
    // before it differs, and that alone decides about the reset.
    for (const bool dirty_before : {false, true}) {
        SCOPED_TRACE(dirty_before ? "dirty before the judge" : "clean before the judge");
        Coverage s;
        kivo_test::GitRepos repos;
        const std::string dir = s.dir.path();
        // The repository is created in the very directory that run() hands to the stage as its
        // checkout.
        repos.git(dir, {"init", "-q", "-b", "main"});
        repos.write(dir, "Cargo.lock", "locked\n");
        repos.commit(dir, "lock");
        // This change is not committed, so the stage finds the tree dirty before the judge starts
        // and gives up the right to reset it.
        if (dirty_before) repos.write(dir, "Cargo.lock", "by a fix\n");
        s.judges = {answers(report("covered"))};
        // Called while the judge's spawn is handled, thus after the stage has noted whether the
        // tree was clean. One tracked and one untracked file are written, because a hard reset
        // treats them differently.
        s.on_judge = [&](std::size_t) {
            repos.write(dir, "Cargo.lock", "rewritten by the judge's test run\n");
            repos.write(dir, "test-report.txt", "report\n");
        };

        StageResult result = s.run();

        ASSERT_TRUE(result);
        EXPECT_EQ(*result, CoverageOutcome::covered({}));
        // On the dirty tree the judge's text stays, although it overwrote the fix's: the two edits
        // cannot be told apart afterwards, and a reset would throw both away.
        EXPECT_EQ(kivo_test::read_text_file(dir + "/Cargo.lock"),
                  dirty_before ? "rewritten by the judge's test run\n" : "locked\n");
        // An untracked file is the verification's to set aside.
        EXPECT_EQ(kivo_test::read_text_file(dir + "/test-report.txt"), "report\n");
        // The covered row is in the journal too, so the rows are filtered by kind. The message
        // about a HEAD off its branch has the same kind; expecting exactly one row therefore also
        // shows that it was not written.
        std::vector<std::string> resets;
        for (const std::string& row : s.journal()) {
            if (row.starts_with("coverage-judge-reset")) resets.push_back(row);
        }
        EXPECT_EQ(resets, dirty_before ? std::vector<std::string>{}
                                       : std::vector<std::string>{
                                             "coverage-judge-reset | ABC-1: судья оставил "
                                             "изменения отслеживаемых файлов — откачены к "
                                             "коммиту"});
    }
}

// The stage returns before it posts an event or starts a session. If the switch were ignored, the
// unscripted judges would report gaps, and all the checks below would fail.
TEST(CoverageStage, OffIsCoveredWithNoNamesAndNothingElse) {
    Coverage s;
    s.context.coverage_enabled = false;
    StageResult result = s.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, CoverageOutcome::covered({}));
    EXPECT_THAT(s.journal(), IsEmpty());
    EXPECT_THAT(s.events, IsEmpty());
    EXPECT_THAT(s.spawns, IsEmpty());
}

// Follows the ops of two rounds one by one, with this thread in the orchestrator's place and the
// stage on its own thread, since the stage blocks until a session's state is published.
TEST(CoverageStage, TheJudgeAndTheFixAreSpawnedAsSpecifiedAndReleasedOrKilled) {
    Coverage s;
    // The two models differ, so a judge that was given the executor's model would show in the
    // comparison of the specs.
    s.context.judge_model = "claude-opus-4";
    s.context.executor_model = "claude-sonnet-4";
    // Seen again as "Safe" in the SetMode op of each session, the judge's as well as the fix's.
    s.context.autonomy = gate::Autonomy::safe;
    auto running = std::async(std::launch::async, [&] {
        return run_coverage_stage(s.context, "ABC-1", "site", s.dir.path());
    });
    const std::string judge(kJudgeKey);
    const std::string fix(kFixKey);
    // Mode and auto mark are sent before the spawn, so they are in place when the session starts.
    EXPECT_THAT(s.orch.next_ops(3),
                ElementsAre(testing::StartsWith("RecordEvent P:ABC-1 "),
                            "SetMode " + judge + " Safe", "MarkAuto " + judge + " Some(P)"));
    auto spawn = s.orch.next_op();
    ASSERT_TRUE(spawn && std::holds_alternative<orchestrator::SpawnOp>(*spawn));
    // Fields not set here keep their defaults, so the comparison also fails when the judge is
    // given anything extra. The prompt comes from the stage's own function; its wording is checked
    // in a test of its own further down.
    store::SessionSpec expected;
    expected.key = judge;
    expected.dir = s.dir.path();
    expected.prompt = coverage_judge_prompt("ABC-1");
    expected.permission_prompt_tool = "stdio";
    expected.model = "claude-opus-4";
    EXPECT_EQ(std::get<orchestrator::SpawnOp>(*spawn).spec, expected);

    // The judge that answered is released, the fix session that failed is killed.
    s.store_event(judge, result_event(report("gaps", R"(["нет теста"])")));
    // Generation 1 is what the Release below has to name, so that it is aimed at this session and
    // not at another one under the same key.
    s.orch.set_session(judge, 1, SessionState::idle);
    EXPECT_THAT(s.orch.next_ops(5),
                ElementsAre("Release " + judge + " Some(1)", testing::StartsWith("RecordEvent "),
                            "SetMode " + fix + " Safe", "MarkAuto " + fix + " Some(P)",
                            "Spawn " + fix + " repo=site issue=ABC-1"));
    // The incomplete fix leaves a journal row and no op, so after the kill the next thing in the
    // queue is the event of round 2.
    s.orch.set_session(fix, 1, SessionState::failed);
    EXPECT_THAT(s.orch.next_ops(5),
                ElementsAre("Kill " + fix + " Some(1)", testing::StartsWith("RecordEvent "),
                            "SetMode " + judge + " Safe", "MarkAuto " + judge + " Some(P)",
                            "Spawn " + judge + " repo=site issue=ABC-1"));
    // A stop while the second judge runs ends the stage; nothing is written after it.
    s.stop.request_stop();
    StageResult result = running.get();
    ASSERT_FALSE(result);
    // A stop is an error to the caller and must not look like an escalation, which would send the
    // item to a person.
    EXPECT_EQ(result.error().kind, SchedulerError::Kind::Stopped);
    // Both rows date from before the stop. The second judge has no answer either, yet there is no
    // coverage-error row, because the stop is checked before the report is read.
    EXPECT_THAT(s.journal(),
                ElementsAre("coverage-gaps | ABC-1: дыры покрытия (раунд 1): - нет теста",
                            "coverage-fix-incomplete | ABC-1: фикс-сессия покрытия не доиграла "
                            "(Some(Failed))"));
}

// The orchestrator can vanish at two points, each with its own error text: when the stage sends an
// op, and when it waits for a session's state.
TEST(CoverageStage, AGoneOrchestratorEndsTheStageWithItsError) {
    {
        Coverage s;
        // Closed before the stage starts, so its sends have no receiver from the outset.
        s.orch.close_ops();
        StageResult result = s.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "scheduler: orchestrator ops channel closed");
    }
    Coverage s;
    auto running = std::async(std::launch::async, [&] {
        return run_coverage_stage(s.context, "ABC-1", "site", s.dir.path());
    });
    // Event, mode, auto mark and spawn: once these four are taken, the judge has been requested
    // and what remains for the stage is to wait for a snapshot.
    EXPECT_EQ(s.orch.next_ops(4).size(), 4u);
    s.orch.close_snapshots();
    StageResult result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "scheduler: snapshot channel closed");
    // A lost orchestrator says nothing about the judge, so it must not be journalled as a broken
    // one.
    EXPECT_THAT(s.journal(), IsEmpty());
}
TEST(IsSingleTestName, AcceptsOnlyPlainRunnerNames) {
    // Exactly at the limit: 256 bytes are accepted, and one more is refused.
    const std::string longest(256, 'a');
    // ".hidden" and ":test" consist of permitted bytes and fail only by the rule for the first
    // one. A dash is refused anywhere, which keeps out flags such as "--nocapture" and also the
    // harmless "test-name". Letters outside ASCII fail because each of their bytes is outside the
    // set.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"mod::test_name", true},
        {"pkg.Case.test_name", true},
        {"T1", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"mod::test name", false},
        {"test-name", false},
        {"tests/a.rs", false},
        {".hidden", false},
        {":test", false},
        {"--nocapture", false},
        {"тест", false},
        {"a\n", false},
        {"a*", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_single_test_name(name), ok) << name;
}

// The prompts are repeated here in full instead of being taken from the templates, so any edit of
// a template has to be made in this test as well.
TEST(CoveragePrompts, AreTheFixedTextsByteForByte) {
    // Three parts joined by line breaks: the task, the example report and the line about the
    // status. The doubled braces of the example's template must come out as single ones, or the
    // judge would be shown invalid JSON.
    EXPECT_EQ(coverage_judge_prompt("ABC-1"),
              "Ты coverage-судья автономного лупа kivo для задачи ABC-1. "
              "В этом чекауте сам сделай `git diff main...HEAD` (фолбэк "
              "`origin/main`), прочитай acceptance criteria задачи ABC-1 в Linear "
              "(через Linear MCP, read-only — ничего не меняй и не "
              "комментируй) и изучи тесты диффа. Суди ПОКРЫТИЕ: "
              "каждый сценарий AC (happy paths И corner cases) покрыт "
              "интеграционным тестом? Рубрика fake-test-detection — "
              "такие тесты покрытием НЕ считаются, вноси в "
              "findings: (1) always-green тесты без содержательных "
              "ассертов; (2) ассерты на моках вместо реального "
              "пути кода; (3) hardcoded значения, подогнанные под "
              "тест; (4) ослабленные или удалённые ассерты в "
              "тест-диффе. Если проверяешь фейк-тест правкой "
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
              "проверку, убедись, что `git status` в чекауте чист. "
              "Выдать PASS ты НЕ можешь: только status \"covered\" "
              "(передать детерминированному прогону) или \"gaps\" "
              "(вернуть на дописывание тестов, findings — "
              "конкретные дыры: какой сценарий AC не покрыт и "
              "чем это доказать). В nominated_tests перечисли ТОЧНЫЕ "
              "имена тестов, доказывающих ключевые сценарии "
              "задачи (их прогонят отдельно) — СТРОГО в формате "
              "аргумента single_test-раннера из `.kivo/verify.toml` этой репы "
              "(cargo — `mod::test_name`, pytest/unittest — `pkg.Case.test_name`): только "
              "само имя, без пробелов, флагов и опций, иначе "
              "номинация будет отфильтрована. Вопросов "
              "оператору не задавай — решай сам. Финальное "
              "сообщение — РОВНО один JSON без markdown-обёртки и "
              "текста "
              "вокруг:\n{\"schema_version\":\"1\",\"issue\":\"ABC-1\",\"status\":\"covered\","
              "\"findings\":[],\"nominated_tests\":[\"имя_теста\"]}\nstatus: "
              "\"covered\" — покрытие полное; \"gaps\" — findings перечисляют "
              "дыры.");
    // The gap text holds "{a}" on purpose: it is passed to fmt as an argument and not as part of
    // the format, so braces in a finding come through unchanged.
    EXPECT_EQ(coverage_fix_prompt("ABC-1", "- нет теста {a}\n- мок"),
              "Фикс покрытия для ABC-1. Ниже — findings независимого "
              "coverage-судьи: какие сценарии acceptance criteria не покрыты "
              "интеграционными тестами или покрыты фиктивно. "
              "Допиши НАСТОЯЩИЕ интеграционные тесты по "
              "каждой находке (реальный путь кода, "
              "содержательные ассерты — не always-green, не моки "
              "вместо пути), почини фиктивные. Имплементацию "
              "меняй только если тест вскрыл реальный дефект. "
              "Коммить (conventional commit, ref ABC-1). Вопросов оператору "
              "не задавай — решай сам."
              "\n\n---\n- нет теста {a}\n- мок");
}

// The real orchestrator runs the fake agent as the judge; its answer is read from the store.
TEST(CoverageStageLive, AJudgeAgentsReportIsReadFromItsStoredResult) {
    kivo_test::OrchestratorRig rig;
    // The result has words before the object, so the report is found only by the second reading,
    // from the first "{" to the last "}". Findings are left out and take their default. The
    // closing step keeps the agent alive, so the stage has to go by the stored result and not by
    // the agent's exit.
    rig.agent_steps =
        "init s-1\nread\nresult Отчёт:\\n"
        R"({"schema_version":"1","issue":"ABC-1","status":"covered","nominated_tests":["e2e::login"]})"
        "\nhang";
    RunnerContext context;
    context.ops = rig.ops_tx;
    context.snapshots = rig.snapshots;
    // The stage reads from the same store the orchestrator writes to; with a separate one the
    // judge would seem silent.
    context.store = *rig.runs;
    context.run_id = "goal-1";
    context.key_prefix = "goal-1";
    context.clock = &rig.clock;
    context.gate_wait = 60s;

    util::Task<void> task = orchestrator::start_orchestrator(std::move(*rig.init));
    auto running = std::async(std::launch::async, [&] {
        return run_coverage_stage(context, "ABC-1", "site", rig.tmp.path());
    });
    // Waits at most 600 times 50ms, or 30 seconds, and after each wait that finds the stage still
    // running gives the orchestrator one more op to take up.
    for (int i = 0; i < 600 && running.wait_for(50ms) != std::future_status::ready; ++i) {
        (void)rig.ops_tx.send(orchestrator::RecordSummaryTokensOp{.tokens = 0}, {});
    }
    // The stage has to finish before the shutdown is sent, since it would otherwise return the
    // error of a lost orchestrator.
    StageResult result = running.get();
    (void)rig.ops_tx.send(orchestrator::ShutdownOp{}, {});
    (void)task.join({}, util::deadline_in(kivo_test::kReadyLimit));
    // Checked only after the orchestrator has been told to stop and joined, so a failed assertion
    // does not leave the test with its task still running.
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, CoverageOutcome::covered({"e2e::login"}));
    const auto record = kivo_test::read_fake_agent_record(rig.agent_record);
    // Guards the index below: an agent that got no input would otherwise be read out of range.
    ASSERT_FALSE(record.stdin_lines.empty());
    // The judge's prompt has no ship-control ending.
    EXPECT_THAT(record.stdin_lines[0], testing::HasSubstr("findings перечисляют дыры."));
    // The prompt's closing sentence was just found in this same input line, so the whole prompt is
    // in it and an ending added to the prompt would be found here too.
    EXPECT_THAT(record.stdin_lines[0], testing::Not(testing::HasSubstr("KIVO_LOOP_SHIP_CONTROL")));
}

}  // namespace
}  // namespace kivo_core::scheduler
