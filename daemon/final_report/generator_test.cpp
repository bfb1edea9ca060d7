#include "daemon/final_report/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/platform/process_table.h"
#include "core/util/text.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::final_report {
namespace {

using ::testing::ElementsAre;

// Repeated word for word because the generator's own constant sits in an unnamed namespace and
// cannot be reached from here. A change to the instruction has to be made in both places, or
// ReportPrompt fails.
constexpr std::string_view kInstruction =
    R"(Ты итоговый reporter автономного LOOP. Напиши отчёт на русском для аналитика, который понимает технические термины, но не пишет код. Опирайся ТОЛЬКО на факты досье. Не перечисляй файлы, функции, строки кода, коммиты и низкоуровневые diff-детали. Не выдумывай успех: покрой КАЖДЫЙ существенный terminal outcome, verify FAIL/ERROR, repair, escalation и parked item. Явно раздели доставленное, доработанное после проверок и требующее внимания. Длина адаптивная: пунктов столько, сколько нужно; пустую секцию оставь пустым массивом. Верни ТОЛЬКО JSON формы {"summary":"2-4 предложения","delivered":["..."],"reworked":["..."],"attention":["..."]}.)";

// The model plays no part in the outcome: the stop test that uses it ends before any answer is
// read.
constexpr std::string_view kHaiku = "claude-haiku-4-5-20251001";

// A finished run with one issue, one failed verification and no end or error.
store::ReportDossier sample_dossier() {
    // The fields left out matter as much as those set: `end`, `error` and the issue's `wave` must
    // come out as null, `escalations` and `parked` as empty lists.
    return store::ReportDossier{
        .target = "ENG-1",
        .phase = "done",
        .issues = {{.identifier = "ENG-2", .title = "Парсер", .status = "Done", .outcome = "pass"}},
        .verify =
            {{.issue = "ENG-2", .wave = 1, .attempt = 1, .verdict = "fail", .reason = "тест"}},
        .session_summaries = {{.issue = "ENG-2", .summary = "Починил парсер"}},
    };
}

// The fake agent's script step that prints `text` and a line feed (its backslashes kept).
std::string out_step(std::string_view text) {
    std::string step = "out ";
    for (char c : text) {
        // The agent decodes backslash escapes in its script, so each one is doubled to arrive as
        // written: \" inside a JSON text goes into the script as \\" and is printed as \" again.
        if (c == '\\') step += '\\';
        step += c;
    }
    return step;
}

// Takes a start time of 0 to mean that no live process has this number.
bool gone(int pid) {
    return kivo_core::platform::process_start_time(static_cast<uint32_t>(pid)) == 0;
}

// The fake agent plays both programs. Its script and record file reach it through the
// daemon's own environment, which is what the generator hands its children (scrubbed).
class GeneratorTest : public ::testing::Test {
  protected:
    // Every test starts without a proxy, because the claude path checks the proxy it finds and the
    // machine's own setting would otherwise change the child's environment.
    GeneratorTest() {
        // A login shell that adds nothing keeps the child environment to this process's own.
        env_.set("SHELL", "/bin/true");
        for (const char* name :
             {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"}) {
            env_.set(name, std::nullopt);
        }
        env_.set("FAKE_AGENT_RECORD", record_);
    }

    // Both program paths are the same fake agent, so `provider` alone decides which arguments,
    // environment and answer reader are used. The empty stop token can never be triggered; the
    // stop test therefore builds its own generator.
    GenerateResult run(const std::string& provider, const std::string& steps,
                       std::chrono::nanoseconds limit = kReportTimeLimit,
                       const store::ReportDossier& dossier = sample_dossier()) {
        env_.set("FAKE_AGENT_STEPS", steps);
        CliReportGenerator generator(kivo_test::fake_agent_path(), kivo_test::fake_agent_path(),
                                     limit);
        return generator.generate({.provider = provider, .model = "model-x"}, dossier, {});
    }
    // Reads the file anew on each call, so it can also be polled while the agent is still running.
    kivo_test::FakeAgentRecord recorded() const {
        return kivo_test::read_fake_agent_record(record_);
    }
    // The record exists once an agent has started, so its absence shows that nothing was run.
    bool ran() const { return std::filesystem::exists(record_); }

    // The order of these members counts: `record_` is built from `tmp_`, and `env_`, declared
    // last, is destroyed first, before the directory its variable points into.
    kivo_test::TempDir tmp_;
    std::string record_ = tmp_ / "agent.jsonl";
    kivo_test::ScopedEnv env_;
};

// Compares the full text, so it also holds the order of the fields, the indent of two blanks, the
// nulls and the missing final line break. Reordering the dossier's fields changes the prompt and
// fails here.
TEST(ReportPrompt, IsTheInstructionThenTheDossierAsPrettyJson) {
    EXPECT_EQ(report_prompt(sample_dossier()), std::string(kInstruction) + "\n\nДосье:\n" + R"({
  "target": "ENG-1",
  "phase": "done",
  "end": null,
  "error": null,
  "issues": [
    {
      "identifier": "ENG-2",
      "title": "Парсер",
      "status": "Done",
      "outcome": "pass",
      "wave": null
    }
  ],
  "verify": [
    {
      "issue": "ENG-2",
      "wave": 1,
      "attempt": 1,
      "verdict": "fail",
      "reason": "тест",
      "source_issue": null,
      "repair_issue": null
    }
  ],
  "escalations": [],
  "parked": [],
  "session_summaries": [
    {
      "issue": "ENG-2",
      "summary": "Починил парсер"
    }
  ]
})");
}

TEST_F(GeneratorTest, ClaudeRunsPrintModeWithTheScrubbedEnvironment) {
    // One harmless variable goes in beside three that must not get through: its arrival shows that
    // the child's environment is filtered and not simply empty.
    env_.set("KIVO_TEST_VISIBLE", "yes")
        .set("ANTHROPIC_API_KEY", "sk-secret")
        .set("OPENAI_API_KEY", "sk-other")
        .set("CLAUDE_CODE_SESSION_ID", "parent-session");
    // Covers three things at once: standard error is ignored when the exit succeeds, the fence
    // around the object is dropped, and the two token counts are added, 90 + 30 = 120. The lists
    // missing from the answer read as empty.
    auto out = run("claude",
                   "err working\n"
                   "read-prompt\n"
                   R"(print-result 90 30 ```json\n{"summary":"Готово.","delivered":["ENG-2"]}\n```)");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, (GeneratedReport{.report = {.summary = "Готово.", .delivered = {"ENG-2"}},
                                     .tokens = 120}));

    auto record = recorded();
    EXPECT_THAT(record.argv,
                ElementsAre("--print", "--model", "model-x", "--output-format", "json"));
    EXPECT_EQ(record.prompt, report_prompt(sample_dossier()));
    // The generator sets no working directory, so the child inherits that of this process.
    EXPECT_EQ(record.cwd, std::filesystem::current_path().string());
    EXPECT_EQ(record.env_value("KIVO_TEST_VISIBLE"), "yes");
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CLAUDE_CODE_SESSION_ID"}) {
        EXPECT_EQ(record.env_value(name), std::nullopt) << name;
    }
    // The pipe has to be closed after the prompt; an agent that reads its input to the end would
    // otherwise wait until the time limit.
    EXPECT_TRUE(record.stdin_eof);
}

TEST_F(GeneratorTest, CodexRunsExecAndTakesTheLastTextOfItsJsonLines) {
    env_.set("OPENAI_API_KEY", "sk-secret");
    // Five lines, each with its own role: prose that is skipped, a draft text with 15 tokens, a
    // count of 130 without text, the final text, and a count of 2. The last text replaces the
    // draft, and the largest count wins: neither the sum, 147, nor the last one, 2.
    const std::string steps =
        "out codex starting\n" +
        out_step(
            R"({"type":"item.completed","item":{"text":"черновик"},"usage":{"input_tokens":10,"output_tokens":5}})") +
        "\n" +
        out_step(R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":30}})") +
        "\n" +
        out_step(
            R"({"type":"agent_message","text":"Итог: {\"summary\":\"Сделано\",\"attention\":[\"ENG-3\"]}"})") +
        "\n" + out_step(R"({"usage":{"input_tokens":1,"output_tokens":1}})");
    auto out = run("codex", "read-prompt\n" + steps);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, (GeneratedReport{.report = {.summary = "Сделано", .attention = {"ENG-3"}},
                                     .tokens = 130}));

    auto record = recorded();
    EXPECT_THAT(record.argv, ElementsAre("exec", "-m", "model-x", "--sandbox", "read-only",
                                         "--skip-git-repo-check", "--ephemeral", "--json",
                                         "-"));
    EXPECT_EQ(record.prompt, report_prompt(sample_dossier()));
    EXPECT_EQ(record.env_value("OPENAI_API_KEY"), std::nullopt);
}

TEST_F(GeneratorTest, OnlyClaudeLosesADeadProxy) {
    // Nothing listens on this port, so the health check made for claude fails and the variable is
    // dropped. Codex gets the plain agent environment and keeps it.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(kivo_test::refused_port());
    env_.set("HTTPS_PROXY", proxy);
    const std::string answer = R"(out {"summary":"ok"})";
    ASSERT_TRUE(run("codex", answer));
    EXPECT_EQ(recorded().env_value("HTTPS_PROXY"), proxy);
    // Without this, the second check could read what the codex run recorded.
    std::filesystem::remove(record_);
    ASSERT_TRUE(run("claude", answer));
    EXPECT_EQ(recorded().env_value("HTTPS_PROXY"), std::nullopt);
}

TEST_F(GeneratorTest, ReadsTheAnswerOfEachProgram) {
    // What the whole output reads as when the last text of a codex run is empty.
    const std::string first = R"({"item":{"text":"{\"summary\":\"ранний\"}"}})";
    // An empty text still replaces the earlier one, so "ранний" is lost and the reader falls back
    // to the whole output.
    const std::string last = R"({"text":"","usage":{"input_tokens":2,"output_tokens":3}})";
    const std::string codex_two_lines = first + "\n" + last;
    // The expected error text is taken from the parser itself. The two lines begin with "{" and
    // end with "}", so they reach it uncut, as one candidate that is not a valid report.
    const auto whole_output =
        kivo_core::util::json::from_text<GeneratedFinalReport>(codex_two_lines);
    ASSERT_FALSE(whole_output);

    struct Case {
        const char* what;
        std::string provider;
        std::string steps;
        GenerateResult expected;
    };
    // Token counts are part of each expectation. Plain prose carries none and gives 0, a usage of
    // 4 and 1 gives 5, and an answer without an object still reports its 1 + 2 = 3 tokens with the
    // error.
    const Case cases[] = {
        {"claude output that is not JSON is the answer, with no tokens", "claude",
         R"(out Вот отчёт: {"summary":"Кратко"} — конец)",
         GeneratedReport{.report = {.summary = "Кратко"}, .tokens = 0}},
        {"claude JSON without a text result is read whole", "claude",
         R"(out {"result":7,"summary":"Из ответа","usage":{"input_tokens":4,"output_tokens":1}})",
         GeneratedReport{.report = {.summary = "Из ответа"}, .tokens = 5}},
        {"claude output that is not UTF-8 is decoded with replacements", "claude",
         R"(out {"summary":"a\xffb"})", GeneratedReport{.report = {.summary = "a\uFFFDb"}}},
        {"codex: an empty last text falls back to the whole output", "codex",
         out_step(first) + "\n" + out_step(last),
         std::unexpected(GeneratedReportError{"bad JSON: " + whole_output.error().text(), 5})},
        {"codex without any text line answers with its whole output", "codex",
         R"(out Итог: {"summary":"Из прозы"})",
         GeneratedReport{.report = {.summary = "Из прозы"}, .tokens = 0}},
        {"an answer without an object", "claude", "print-result 1 2 Не получилось",
         std::unexpected(GeneratedReportError{"нет JSON", 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.provider, c.steps), c.expected);
    }
}

TEST_F(GeneratorTest, AFailingExitQuotesItsStandardErrorCompacted) {
    std::string noise;
    // The agent turns \n into a real line feed, so compacting has both line breaks and runs of
    // blanks to fold. Forty repeats come to some 560 characters once folded, well over the limit
    // of 300.
    for (int i = 0; i < 40; ++i) noise += "строка\\n   ошибки ";
    auto out = run("claude", "err " + noise + "\nprint-result 3 4 {\"summary\":\"x\"}\nexit 2");
    std::string expected = "строка ошибки";
    while (expected.size() < 2000) expected += " строка ошибки";
    // The 7 tokens are the 3 + 4 of the printed result: standard output is read before the exit
    // status is judged, so a failed run still reports what it spent. The valid report in it is not
    // returned.
    EXPECT_EQ(out, std::unexpected(GeneratedReportError{
                       "CLI exit: " + kivo_core::util::cut_chars(expected, 300), 7}));
    ASSERT_FALSE(out);
    // "CLI exit: " is 10 characters, the quote 300, and the mark of the cut 1. The limit counts
    // characters, not bytes; in bytes this Cyrillic text would be nearly twice as long.
    EXPECT_EQ(kivo_core::util::count_chars(out.error().message), 10u + 300u + 1u);
}

TEST_F(GeneratorTest, ATimeOutKillsTheWholeGroup) {
    // On a loaded machine the agent may not have forked its child within the second: such an
    // attempt shows nothing about the kill, and is made again.
    for (int attempt = 1;; ++attempt) {
        // Each attempt must judge its own record, not the process numbers of the one before.
        std::filesystem::remove(record_);
        auto out = run("claude", "child\nhang", std::chrono::seconds(1));
        EXPECT_EQ(out, std::unexpected(GeneratedReportError{"timeout", 0}));
        auto record = recorded();
        if (!record.pid || record.children.size() != 1) {
            ASSERT_LT(attempt, 5) << "the agent never forked its child within the time limit";
            continue;
        }
        // Needs no waiting: the agent is a direct child, and it has been killed and collected by
        // the time `generate` returns.
        EXPECT_TRUE(gone(*record.pid));
        // The grandchild may be an orphan for a moment before it is reaped: a zombie counts as
        // gone.
        EXPECT_TRUE(kivo_test::eventually([&] { return gone(record.children[0]); }));
        return;
    }
}

TEST_F(GeneratorTest, OutputIsBoundedAndALeftoverChildDoesNotHoldTheAnswer) {
    // Over the capture limit on standard output: refused, naming the overflow.
    auto flood = run("claude", "big 9000000\nexit 0");
    ASSERT_FALSE(flood);
    // The agent ends its 9000000 bytes with a line feed, hence the 1 at the end; the limit is 8 *
    // 1024 * 1024. The size is checked before the answer is read, so a clean exit does not help.
    EXPECT_EQ(flood.error().message, "stdout is 9000001 bytes, over the 8388608-byte capture limit");

    // The agent answers and exits, leaving a child that holds its pipes: the answer counts,
    // and the child goes with the group.
    auto out = run("claude", "child\nprint-result 3 4 {\"summary\":\"готово\"}\nexit 0",
                   std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->report.summary, "готово");
    auto record = recorded();
    ASSERT_EQ(record.children.size(), 1u);
    // Shows that the child was killed and not just left behind when the pipes were given up.
    EXPECT_TRUE(kivo_test::eventually([&] { return gone(record.children[0]); }));
}

TEST_F(GeneratorTest, AStopAbandonsTheCallAndKillsTheAgent) {
    env_.set("FAKE_AGENT_STEPS", "hang");
    CliReportGenerator generator(kivo_test::fake_agent_path(), std::nullopt);
    std::stop_source stop;
    // Starts as a success, so the check below cannot pass unless the call really stored its error.
    // The thread writes it and this one reads it after the join, which is what makes the access
    // ordered.
    GenerateResult out = GeneratedReport{};
    // Declared after the generator, the stop source and the result, which its lambda holds by
    // reference, so that it is joined before they are destroyed.
    std::jthread call([&] {
        out = generator.generate({.provider = "claude", .model = std::string(kHaiku)},
                                 sample_dossier(), stop.get_token());
    });
    // The stop must hit a running agent. Requested earlier, it could end the call before there was
    // any process to kill.
    ASSERT_TRUE(kivo_test::eventually([&] { return recorded().pid.has_value(); }));
    stop.request_stop();
    call.join();
    EXPECT_EQ(out, std::unexpected(GeneratedReportError{"stopped", 0}));
    EXPECT_TRUE(gone(*recorded().pid));
}

TEST_F(GeneratorTest, RefusalsBeforeAnythingRuns) {
    const std::string agent = kivo_test::fake_agent_path();
    struct Case {
        std::optional<std::string> claude;
        std::optional<std::string> codex;
        std::string provider;
        std::string expected;
    };
    // The provider name is matched exactly, so "Claude" is refused, and an empty name leaves two
    // blanks in the message. The last case passes these checks and fails when the program is
    // started, with the system's own error text.
    const Case cases[] = {
        {std::nullopt, agent, "claude", "claude CLI не найден"},
        {agent, std::nullopt, "codex", "codex CLI не найден"},
        {agent, agent, "Claude", "provider Claude не поддерживается"},
        {agent, agent, "", "provider  не поддерживается"},
        {tmp_ / "no-such-claude", agent, "claude", "spawn: No such file or directory"},
    };
    // A script that would succeed: if a refusal were skipped, the call would return a report and
    // leave a record.
    env_.set("FAKE_AGENT_STEPS", R"(out {"summary":"x"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider + " / " + c.expected);
        CliReportGenerator generator(c.claude, c.codex);
        EXPECT_EQ(generator.generate({.provider = c.provider, .model = "m"}, sample_dossier(), {}),
                  std::unexpected(GeneratedReportError{c.expected, 0}));
        EXPECT_FALSE(ran());
    }
}

// A dossier larger than one command-line argument may be reaches either agent whole, on its
// standard input, and no process table shows it.
TEST_F(GeneratorTest, ADossierOverOneArgumentsLimitReachesEitherAgentWholeOnItsInput) {
    store::ReportDossier dossier = sample_dossier();
    // 200 KiB, above the 128 KiB that Linux allows for a single argument, so the prompt could not
    // be passed on the command line.
    dossier.session_summaries[0].summary = std::string(std::size_t{200} << 10, 'a');
    const std::string prompt = report_prompt(dossier);
    ASSERT_GT(prompt.size(), std::size_t{128} << 10);
    for (const std::string provider : {"claude", "codex"}) {
        SCOPED_TRACE(provider);
        std::filesystem::remove(record_);
        auto out = run(provider, "read-prompt\n" R"(out {"summary":"x"})", kReportTimeLimit,
                       dossier);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->report.summary, "x");
        const auto record = recorded();
        EXPECT_EQ(record.prompt, prompt);
        // The longest fixed argument, "--skip-git-repo-check", has 21 characters, so 64 leaves
        // room for a model name but not for a piece of the dossier.
        for (const std::string& arg : record.argv) EXPECT_LT(arg.size(), 64u) << arg;
    }
}

TEST(ReadReportAnswer, CutsReadsAndNormalisesTheObject) {
    // 100 characters over the limit for one text, so the item is cut to 1200 and marked with "…".
    const std::string long_text(1300, 'x');
    struct Case {
        const char* what;
        std::string answer;
        GenerateResult expected;
    };
    // An answer that begins with "{" and ends with "}" is not cut further, which is why two
    // objects in a row fail as trailing characters instead of yielding the first. Unknown members
    // such as "x" are ignored, while a repeated or missing summary is an error. Columns count
    // within the cut object: {"delivered":[]} is 16 bytes long, and the missing summary is noticed
    // at its end.
    const Case cases[] = {
        {"fenced with json", "\n```json\n{\"summary\":\"S\",\"reworked\":[\"R\"]}\n```\n",
         GeneratedReport{.report = {.summary = "S", .reworked = {"R"}}, .tokens = 9}},
        {"fenced without a tag", "```{\"summary\":\"S\"}```",
         GeneratedReport{.report = {.summary = "S"}, .tokens = 9}},
        {"prose around the object", "Вот отчёт:\n{\"summary\":\"S\",\"x\":{\"y\":1}}\nУдачи!",
         GeneratedReport{.report = {.summary = "S"}, .tokens = 9}},
        {"texts compacted, empty items dropped",
         "{\"summary\":\"  две\\n  строки \",\"delivered\":[\"\",\"  x  \",\" \\t \"],"
         "\"attention\":[\"" +
             long_text + "\"]}",
         GeneratedReport{.report = {.summary = "две строки",
                                    .delivered = {"x"},
                                    .attention = {std::string(1200, 'x') + "…"}},
                         .tokens = 9}},
        {"no braces", "Отчёт не готов", std::unexpected(GeneratedReportError{"нет JSON", 9})},
        {"the only } before the only {", "} и {",
         std::unexpected(GeneratedReportError{"нет JSON", 9})},
        {"only a fence", "```", std::unexpected(GeneratedReportError{"нет JSON", 9})},
        {"summary given twice", "{\"summary\":\"a\",\"summary\":\"b\"}",
         std::unexpected(
             GeneratedReportError{"bad JSON: duplicate field `summary` at line 1 column 25", 9})},
        {"no summary", "{\"delivered\":[]}",
         std::unexpected(
             GeneratedReportError{"bad JSON: missing field `summary` at line 1 column 16", 9})},
        {"a list of the wrong type", "{\"summary\":\"a\",\"delivered\":\"b\"}",
         std::unexpected(GeneratedReportError{
             "bad JSON: invalid type: string \"b\", expected a sequence at line 1 column 30", 9})},
        {"two objects", "{\"summary\":\"a\"} {\"summary\":\"b\"}",
         std::unexpected(
             GeneratedReportError{"bad JSON: trailing characters at line 1 column 17", 9})},
        {"a blank summary", "{\"summary\":\" \\n\\t \",\"delivered\":[\"x\"]}",
         std::unexpected(GeneratedReportError{"пустая summary", 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 9 is passed in and must come back unchanged with a report and with an error alike.
        EXPECT_EQ(read_report_answer(c.answer, 9), c.expected);
    }
}

TEST(DetectAgentBins, ResolvesBothProgramsWithTheFiveMinuteLimit) {
    kivo_test::TempDir tmp;
    kivo_test::ScopedEnv env;
    // HOME and PATH point to an empty directory and the shell adds nothing, so a codex or claude
    // installed on the machine cannot be found and turn an expected absence into a hit.
    env.set("SHELL", "/bin/true")
        .set("HOME", tmp.path())
        .set("PATH", tmp.path())
        .set("KIVO_CLAUDE_BIN", kivo_test::fake_agent_path())
        .set("KIVO_CODEX_BIN", std::nullopt);
    CliReportGenerator found = detect_agent_bins();
    EXPECT_EQ(found.claude_bin(), kivo_test::fake_agent_path());
    EXPECT_EQ(found.codex_bin(), std::nullopt);
    EXPECT_EQ(found.limit(), std::chrono::seconds(300));

    // The same check with the roles swapped: each variable leads to its own program, and the
    // lookup is made anew on every call.
    env.set("KIVO_CLAUDE_BIN", std::nullopt).set("KIVO_CODEX_BIN", kivo_test::fake_agent_path());
    found = detect_agent_bins();
    EXPECT_EQ(found.claude_bin(), std::nullopt);
    EXPECT_EQ(found.codex_bin(), kivo_test::fake_agent_path());
}

}  // namespace
}  // namespace kivo_daemon::final_report
