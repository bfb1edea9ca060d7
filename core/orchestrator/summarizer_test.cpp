/*
 * Runs the summarizer against a scripted fake agent and checks both what the caller gets back and
 * what the child received. Each script travels in an environment variable, and the agent writes
 * its arguments, prompt, environment and pid to a record file that the tests read afterwards. The
 * cases cover the exact prompt, the child's environment, the reading of answers, and the ends
 * without one: timeout, stop and a program that cannot start.
 */
#include "core/orchestrator/summarizer.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kHaiku = "claude-haiku-4-5-20251001";

// The fake agent as the summary program, with the script `steps`.
struct PrintAgent {
    // Declared before the record path, which is built from it during initialization. Each
    // PrintAgent has its own directory, so one run never reads another's record.
    kivo_test::TempDir tmp;
    std::string record = tmp / "agent.jsonl";

    spawn::AgentEnv env(const std::string& steps) const {
        return {{"PATH", "/usr/bin:/bin"}, {"FAKE_AGENT_STEPS", steps}, {"FAKE_AGENT_RECORD", record}};
    }
    // The returned callback holds a pointer to this PrintAgent but its own copy of the steps, so
    // the options must not be used after the agent is gone.
    SummarizerOptions options(const std::string& steps,
                              std::chrono::nanoseconds limit = kSummaryTimeLimit) const {
        return {.environment = [this, steps] { return env(steps); }, .limit = limit};
    }
    std::expected<SummaryOutput, SummaryError> run(const std::string& steps,
                                                   std::chrono::nanoseconds limit = kSummaryTimeLimit) const {
        return summarize_with_claude(kivo_test::fake_agent_path(), "prompt", std::string(kHaiku),
                                     options(steps, limit));
    }
    kivo_test::FakeAgentRecord recorded() const { return kivo_test::read_fake_agent_record(record); }
};

// Signal 0 only probes for the process. A killed child that nobody has waited for still exists as
// a zombie, so ESRCH shows that it was reaped as well; any other errno, such as EPERM, means the
// pid is still in use.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SummaryPrompt, IsTheInstructionThenTheRecapBetweenRules) {
    EXPECT_EQ(summary_prompt("Оператор: привет"),
              "Ниже лог сессии между оператором и AI-агентом. Дай очень краткую (1-2 строки) "
              "РЕТРОСПЕКТИВУ на русском: что сделано или обсуждалось. Это сводка «что было», а не "
              "план — НЕ задавай вопросов, НЕ предлагай следующих шагов, НЕ приветствуй. Если "
              "работы ещё не было (сессия только открыта) — так и напиши одной фразой. Ответь "
              "только текстом сводки, без преамбул.\n\n---\nОператор: привет\n---");
}

// The recap is the session's transcript: it goes on standard input, since the process table
// shows a process's arguments to every user of the machine.
TEST(ClaudeSummarizer, RunsPrintModeWithExactArgumentsStreamsAndEnvironment) {
    PrintAgent agent;
    // The noise on standard error must not show up in the summary, since that stream is discarded.
    // The two numbers are token counts that come back summed: 120 + 30 = 150.
    const std::string steps =
        "err noise on standard error\nread-prompt\nprint-result 120 30 Сделано: тесты";
    ClaudeSummarizer summarizer(kivo_test::fake_agent_path(), std::string(kHaiku), agent.options(steps));
    auto out = summarizer.summarize("Агент: готово", {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, (SummaryOutput{.text = "Сделано: тесты", .tokens = 150}));

    auto record = agent.recorded();
    EXPECT_THAT(record.argv, ElementsAre("--print", "--model", std::string(kHaiku),
                                         "--output-format", "json"));
    EXPECT_EQ(record.prompt, summary_prompt("Агент: готово"));
    EXPECT_EQ(record.given_env(), agent.env(steps));  // nothing of the daemon's own environment
}

TEST(ClaudeSummarizer, DefaultEnvironmentIsTheScrubbedAgentEnvironment) {
    PrintAgent agent;
    kivo_test::ScopedEnv env;
    // The script and the record path are set in this process's own environment, so the agent works
    // at all only if the default environment passes ordinary variables on.
    env.set("FAKE_AGENT_STEPS", "print-result 1 1 ok")
        .set("FAKE_AGENT_RECORD", agent.record)
        .set("KIVO_TEST_VISIBLE", "yes")
        .set("ANTHROPIC_API_KEY", "sk-secret")
        .set("CLAUDE_CODE_SESSION_ID", "parent-session");
    // No options are given here, which is what makes the call use default_environment.
    ClaudeSummarizer summarizer(kivo_test::fake_agent_path(), std::string(kHaiku));
    auto out = summarizer.summarize("recap", {});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->text, "ok");
    auto record = agent.recorded();
    EXPECT_EQ(record.env_value("KIVO_TEST_VISIBLE"), "yes");
    EXPECT_EQ(record.env_value("ANTHROPIC_API_KEY"), std::nullopt);
    EXPECT_EQ(record.env_value("CLAUDE_CODE_SESSION_ID"), std::nullopt);
}

TEST(SummarizeWithClaude, ReadsTheAnswer) {
    struct Case {
        const char* what;
        std::string steps;
        std::expected<SummaryOutput, SummaryError> expected;
    };
    // The usage tokens are added up, 7 + 5 = 12 and 4 + 2 = 6, and still count when the text falls
    // back to the whole output. The empty cases share one error but reach it at different points:
    // blank output stops before the answer is parsed, a blank result only after.
    const Case cases[] = {
        {"JSON answer: its result, trimmed, and the usage tokens",
         "print-result 7 5 \\n  Починил парсер  \\t", SummaryOutput{"Починил парсер", 12}},
        {"JSON without result: the whole trimmed output, tokens still counted",
         R"(out   {"type":"result","usage":{"input_tokens":4,"output_tokens":2}}  )",
         SummaryOutput{R"({"type":"result","usage":{"input_tokens":4,"output_tokens":2}})", 6}},
        {"JSON whose result is not text", R"(out {"result":42})", SummaryOutput{R"({"result":42})", 0}},
        {"plain text: that text, no tokens", "out \\n  Готово: правки в конфиге \\n\\n",
         SummaryOutput{"Готово: правки в конфиге", 0}},
        {"exit status is ignored", "out итог\nexit 3", SummaryOutput{"итог", 0}},
        {"whitespace only", "out  \\t \\n ", std::unexpected(SummaryError{"пустой ответ"})},
        {"JSON whose result is whitespace", R"(out {"result":"  \\n "})",
         std::unexpected(SummaryError{"пустой ответ"})},
        {"no output", "exit 0", std::unexpected(SummaryError{"пустой ответ"})},
        {"output that is not UTF-8", "out ok \\xff\\xfe",
         std::unexpected(SummaryError{"read: stream did not contain valid UTF-8"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrintAgent agent;
        EXPECT_EQ(agent.run(c.steps), c.expected);
    }
}

TEST(SummarizeWithClaude, AHungAgentTimesOutAndIsKilled) {
    // On a loaded machine the agent may not even have recorded itself within the time limit:
    // such an attempt shows nothing about the kill, and is made again with a longer limit,
    // until one shows it.
    for (const int seconds : {1, 5, 25, 125}) {
        PrintAgent agent;
        auto out = agent.run("out partial\nhang", std::chrono::seconds(seconds));
        // Holds on every attempt, even one where the agent was too slow to record itself. The
        // partial output printed before the hang is thrown away.
        EXPECT_EQ(out, std::unexpected(SummaryError{"timeout"}));
        const auto pid = agent.recorded().pid;
        // Without a pid there is no process to probe, so the next longer limit is tried; at 125
        // seconds, the last one, the assertion fails the test instead.
        if (!pid) {
            ASSERT_NE(seconds, 125) << "the agent never started within the time limit";
            continue;
        }
        EXPECT_TRUE(process_gone(*pid));
        return;
    }
}

TEST(SummarizeWithClaude, AStopAbandonsTheCallAndKillsTheAgent) {
    PrintAgent agent;
    std::stop_source stop;
    // Starts as a success, so the final comparison can pass only if the call really wrote its
    // error here. It and the stop source are declared before the thread, so an early return joins
    // the thread while both still exist.
    std::expected<SummaryOutput, SummaryError> out = SummaryOutput{};
    std::jthread call([&] {
        out = summarize_with_claude(kivo_test::fake_agent_path(), "prompt", std::string(kHaiku),
                                    agent.options("hang"), stop.get_token());
    });
    // Waiting for the recorded pid makes sure the stop meets a running child, not a call that has
    // yet to start one, and gives the last check a pid to probe.
    ASSERT_TRUE(kivo_test::eventually([&] { return agent.recorded().pid.has_value(); }));
    stop.request_stop();
    // The join comes before the result is read, because the other thread writes it without a lock.
    call.join();
    EXPECT_EQ(out, std::unexpected(SummaryError{"stopped"}));
    EXPECT_TRUE(process_gone(*agent.recorded().pid));
}

TEST(SummarizeWithClaude, AMissingProgramFailsToStart) {
    kivo_test::TempDir tmp;
    // The path lies in a fresh temporary directory, so nothing can exist there. The failure is the
    // start's own system error, not an empty answer.
    auto out = summarize_with_claude(tmp / "no-such-claude", "prompt", std::string(kHaiku),
                                     {.environment = [] { return spawn::AgentEnv{}; }});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().detail, "spawn: No such file or directory");
    // The detail carries only the cause; text() puts the "summary: " prefix in front of it.
    EXPECT_EQ(out.error().text(), "summary: spawn: No such file or directory");
}

}  // namespace
}  // namespace kivo_core::orchestrator
