// Open sessions across a daemon restart: a session whose agent reported its session id goes on
// with the same conversation (started with --resume and no prompt of its task), so an idle
// session stays idle, and one that waited for a person or was in the middle of a turn is told
// what the restart cut off and goes on from there, with none doing its task again. The real
// binary, its SQLite file and scripted agents, stopped with SIGTERM and with SIGKILL.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/git_repos.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr std::string_view kIdleKey = "app:ABC-1";
constexpr std::string_view kAskKey = "app:ABC-2";
constexpr std::string_view kQuestion = "Какой стенд взять?";
// What a resumed agent is told first of what the restart cut off.
constexpr std::string_view kRequestCutOffPrompt =
    "Твой запрос к человеку остался без ответа: демон kivo перезапустился. Если ответ ещё "
    "нужен — задай запрос снова, иначе продолжи текущую задачу с прежнего места.";
constexpr std::string_view kTurnCutOffPrompt =
    "Твой ход оборвал перезапуск демона kivo. Продолжи текущую задачу с прежнего места.";

json ask_input() {
    return {{"questions",
             json::array({{{"header", "Стенд"},
                           {"question", kQuestion},
                           {"multiSelect", false},
                           {"options", json::array({{{"label", "staging"}, {"description", "s"}},
                                                    {{"label", "prod"}, {"description", "p"}}})}}})}};
}

// Each agent does its task once; resumed, it goes on with its conversation: the idle one
// answers what it is told, the asking one asks its question again by itself.
std::string roles() {
    const std::string ask = "permission-input q-1 AskUserQuestion " + ask_input().dump() + "\n";
    return "[resume s-idle]\ninit s-idle\nserve\n"
           "[resume s-ask]\ninit s-ask\n" + ask + "read-eof\n"
           "[when idle task]\ninit s-idle\nresult done\nserve\n"
           "[when ask task]\ninit s-ask\n" + ask + "read-eof\n";
}

struct Restart {
    kivo_test::Daemon d;
    fs::path idle_dir = d.home / "idle";
    fs::path ask_dir = d.home / "ask";

    explicit Restart(const std::string& script_text = roles()) {
        fs::create_directories(idle_dir);
        fs::create_directories(ask_dir);
        const fs::path script = d.home / "roles";
        std::ofstream(script) << script_text;
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_STEPS", "roles " + script.string()},
                       {"FAKE_AGENT_RECORD", "agent.jsonl"}};  // in each agent's directory
    }

    std::optional<kivo_test::RawResponse> op(const json& body) const {
        return d.post("/ops", body.dump());
    }
    void spawn(std::string_view key, const fs::path& dir, std::string_view prompt) const {
        auto r = op({{"type", "spawn_session"},
                     {"key", key},
                     {"repo", "app"},
                     {"issue", std::string(key.substr(key.find(':') + 1))},
                     {"dir", dir.string()},
                     {"prompt", prompt}});
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    }
    json session(std::string_view key) const { return d.session(key); }
    // The stored status of the work item `key`, which the next start reads.
    std::string work_status(std::string_view key) const {
        auto db = kivo_test::open_db((d.data / "core.db").string());
        return kivo_test::query_text(
            db, "SELECT status FROM daemon_work WHERE key = '" + std::string(key) + "'");
    }
    // The question the session waits on, once it is in state WaitingGate; null otherwise.
    json question_of(std::string_view key) const {
        const json snap = d.snapshot();
        if (!snap.is_object()) return nullptr;
        const json s = session(key);
        if (!s.is_object() || s["state"] != "waiting_gate") return nullptr;
        for (const auto& p : snap["pending"]) {
            if (p["session_key"] == key) return p;
        }
        return nullptr;
    }
    bool in_state(std::string_view key, std::string_view state, std::string_view session_id) const {
        const json s = session(key);
        return s.is_object() && s["state"] == state && s["session_id"] == session_id;
    }
    static std::vector<kivo_test::FakeAgentRecord> runs(const fs::path& dir) {
        auto all = kivo_test::read_fake_agent_runs((dir / "agent.jsonl").string());
        std::erase_if(all, [](const auto& run) { return !run.pid; });
        return all;
    }
};

// The value after `flag` in `argv`; empty when the flag is absent.
std::string arg_after(const std::vector<std::string>& argv, std::string_view flag) {
    auto it = std::ranges::find(argv, flag);
    return it == argv.end() || std::next(it) == argv.end() ? std::string() : *std::next(it);
}

// The text of the user turn `line`; empty for any other line.
std::string turn_text(const std::string& line) {
    const json turn = json::parse(line, nullptr, false);
    if (!turn.is_object() || turn.value("type", "") != "user") return {};
    std::string text;
    for (const auto& block : turn["message"]["content"]) text += block.value("text", "");
    return text;
}

// Stops `daemon` with `signal`: SIGTERM as an operator does, SIGKILL as a crash does.
void stop_with(kivo_test::Running& daemon, int signal) {
    if (signal == SIGKILL) {
        daemon.kill();
    } else {
        daemon.stop();
    }
}

// Starts a daemon, has `key` work on `prompt` in a new directory `dir` until its agent is in the
// middle of its turn (running as `session_id`), and stops the daemon with `signal`.
void cut_off_mid_turn(Restart& t, std::string_view key, const fs::path& dir,
                      std::string_view prompt, std::string_view session_id, int signal) {
    fs::create_directories(dir);
    kivo_test::Running first(t.d);
    ASSERT_TRUE(first.up);
    t.spawn(key, dir, prompt);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(key, "running", session_id); }, 60s))
        << t.session(key).dump();
    stop_with(first, signal);
}

// Whether the agent in `dir` was started a second time and that start read a first input.
bool second_start_read_input(const fs::path& dir) {
    const auto runs = Restart::runs(dir);
    return runs.size() == 2 && runs[1].prompt.has_value();
}

// A key the boot resumes after the others of these tests: its resume shows that the boot is past
// them.
constexpr std::string_view kLaterKey = "app:ABC-9";

// Spawns `key` on `prompt` in a new directory `dir`, then kLaterKey on "idle task" in a new
// directory `later_dir`, and waits until `key` is `state` as `session_id` and kLaterKey idle.
void spawn_beside_a_later_key(Restart& t, std::string_view key, const fs::path& dir,
                              std::string_view prompt, std::string_view state,
                              std::string_view session_id, const fs::path& later_dir) {
    fs::create_directories(dir);
    fs::create_directories(later_dir);
    t.spawn(key, dir, prompt);
    t.spawn(kLaterKey, later_dir, "idle task");
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            return t.in_state(key, state, session_id) && t.in_state(kLaterKey, "idle", "s-idle");
        },
        60s))
        << t.session(key).dump();
}

class SessionRestart : public ::testing::TestWithParam<int> {};

TEST_P(SessionRestart, OpenSessionsGoOnWithTheirConversationsInsteadOfStartingOver) {
    Restart t;
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        t.spawn(kIdleKey, t.idle_dir, "idle task");
        t.spawn(kAskKey, t.ask_dir, "ask task");
        // Both agents reported their session ids: the idle one finished its turn, the other
        // waits for a person.
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return t.in_state(kIdleKey, "idle", "s-idle"); }, 60s))
            << t.session(kIdleKey).dump();
        ASSERT_TRUE(kivo_test::eventually([&] { return !t.question_of(kAskKey).is_null(); }, 60s))
            << t.session(kAskKey).dump();
        ASSERT_EQ(t.session(kAskKey)["session_id"], "s-ask");
        stop_with(first, GetParam());
    }
    ASSERT_EQ(Restart::runs(t.idle_dir).size(), 1u);
    ASSERT_EQ(Restart::runs(t.ask_dir).size(), 1u);

    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);

    // The session that waited for a person is back on its question, in the same conversation.
    json asked;
    ASSERT_TRUE(kivo_test::eventually([&] { return !(asked = t.question_of(kAskKey)).is_null(); },
                                      60s))
        << t.session(kAskKey).dump();
    EXPECT_THAT(asked["prompt"].get<std::string>(), HasSubstr(std::string(kQuestion)));
    auto ask_runs = Restart::runs(t.ask_dir);
    ASSERT_EQ(ask_runs.size(), 2u);
    EXPECT_EQ(arg_after(ask_runs[1].argv, "--resume"), "s-ask");
    EXPECT_EQ(ask_runs[1].role, "[resume s-ask]");
    EXPECT_FALSE(ask_runs[1].prompt);  // its task was not given to it again

    // The idle session is idle again, with its conversation, and nothing was sent to it: the
    // first thing it reads is what the operator says next.
    ASSERT_TRUE(
        kivo_test::eventually([&] { return t.in_state(kIdleKey, "idle", "s-idle"); }, 60s))
        << t.session(kIdleKey).dump();
    auto idle_runs = Restart::runs(t.idle_dir);
    ASSERT_EQ(idle_runs.size(), 2u);
    EXPECT_EQ(arg_after(idle_runs[1].argv, "--resume"), "s-idle");
    EXPECT_EQ(idle_runs[1].role, "[resume s-idle]");
    EXPECT_FALSE(idle_runs[1].prompt);
    auto said = t.op({{"type", "input"}, {"key", kIdleKey}, {"text", "что дальше?"}});
    ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return !Restart::runs(t.idle_dir).at(1).stdin_lines.empty(); }));
    idle_runs = Restart::runs(t.idle_dir);
    EXPECT_EQ(turn_text(idle_runs[1].stdin_lines.at(0)), "что дальше?");

    // The question is answered in the resumed conversation: the answer is the first line its
    // agent reads.
    auto answered = t.op({{"type", "resolve_gate"},
                          {"tool_use_id", asked["request_id"]},
                          {"decision",
                           {{"kind", "allow_with"},
                            {"updated_input", {{"answers", {{kQuestion, "staging"}}}}}}}});
    ASSERT_TRUE(answered && answered->status == 202) << (answered ? answered->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return Restart::runs(t.ask_dir).at(1).stdin_lines.size() >= 2; }));
    ask_runs = Restart::runs(t.ask_dir);
    // Before it: what it was told of its question the restart cut off.
    EXPECT_EQ(turn_text(ask_runs[1].stdin_lines.at(0)), kRequestCutOffPrompt);
    EXPECT_THAT(ask_runs[1].stdin_lines.at(1), HasSubstr("control_response"));
    EXPECT_THAT(ask_runs[1].stdin_lines.at(1), HasSubstr("staging"));

    second.stop();
    EXPECT_EQ(Restart::runs(t.idle_dir).size(), 2u);
    EXPECT_EQ(Restart::runs(t.ask_dir).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stops, SessionRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Term"; });

class SessionRestartCutOff : public ::testing::TestWithParam<int> {};

// An agent resumed without a prompt does not ask its question again by itself: it waits for its
// next input. Told that its question went unanswered, it asks again in the same conversation,
// and the question is in front of the operator once more.
TEST_P(SessionRestartCutOff, AQuestionCutOffByARestartIsNotLostWhenTheAgentDoesNotAskAgain) {
    const std::string ask = "permission-input q-1 AskUserQuestion " + ask_input().dump() + "\n";
    Restart t("[when ask task]\ninit s-ask\n" + ask + "read-eof\n"
              "[when остался без ответа]\ninit s-ask\n" + ask + "read-eof\n");
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        t.spawn(kAskKey, t.ask_dir, "ask task");
        ASSERT_TRUE(kivo_test::eventually([&] { return !t.question_of(kAskKey).is_null(); }, 60s))
            << t.session(kAskKey).dump();
        stop_with(first, GetParam());
    }
    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    json asked;
    ASSERT_TRUE(kivo_test::eventually([&] { return !(asked = t.question_of(kAskKey)).is_null(); },
                                      60s))
        << t.session(kAskKey).dump() << " " << t.d.snapshot()["pending"].dump();
    EXPECT_THAT(asked["prompt"].get<std::string>(), HasSubstr(std::string(kQuestion)));
    const auto runs = Restart::runs(t.ask_dir);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(arg_after(runs[1].argv, "--resume"), "s-ask");
    EXPECT_EQ(runs[1].prompt, kRequestCutOffPrompt);
    EXPECT_EQ(t.session(kAskKey)["session_id"], "s-ask");
}

// An agent whose turn the restart cut off is told so and goes on with its task in the same
// conversation, instead of sitting idle on a turn nobody finishes; its task is not given again.
TEST_P(SessionRestartCutOff, ATurnCutOffByARestartGoesOnWhereItStopped) {
    constexpr std::string_view kKey = "app:ABC-3";
    Restart t("[when mid task]\ninit s-mid\nassistant working\nhang\n"
              "[when оборвал перезапуск]\ninit s-mid\nresult done\nserve\n");
    const fs::path dir = t.d.home / "mid";
    ASSERT_NO_FATAL_FAILURE(cut_off_mid_turn(t, kKey, dir, "mid task", "s-mid", GetParam()));
    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    ASSERT_TRUE(kivo_test::eventually([&] { return second_start_read_input(dir); }, 60s))
        << t.session(kKey).dump();
    const auto runs = Restart::runs(dir);
    EXPECT_EQ(arg_after(runs[1].argv, "--resume"), "s-mid");
    EXPECT_EQ(runs[1].prompt, kTurnCutOffPrompt);
    // It finishes the turn and waits for the operator, in the same conversation.
    EXPECT_TRUE(kivo_test::eventually([&] { return t.in_state(kKey, "idle", "s-mid"); }))
        << t.session(kKey).dump();
}

// An idle session stays idle across restarts in a row: each resume waits for the operator, so
// the first thing its agent ever reads is what the operator says next, never a word of the
// restarts (an idle agent told to go on would do its task again).
TEST_P(SessionRestartCutOff, AnIdleSessionIsToldNothingAcrossTwoRestartsInARow) {
    constexpr std::string_view kKey = "app:ABC-4";
    // Resumed, the agent reports its start only with its next turn, as a real one does.
    Restart t("[when idle task]\ninit s-idle\nresult done\nserve\n"
              "[else]\ninit s-idle\nresult ok\nserve\n");
    const fs::path dir = t.d.home / "idle2";
    fs::create_directories(dir);
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        t.spawn(kKey, dir, "idle task");
        ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(kKey, "idle", "s-idle"); }, 60s))
            << t.session(kKey).dump();
        stop_with(first, GetParam());
    }
    {
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return Restart::runs(dir).size() == 2 && t.session(kKey)["state"] == "idle"; },
            60s))
            << t.session(kKey).dump();
        stop_with(second, GetParam());
    }
    kivo_test::Running third(t.d);
    ASSERT_TRUE(third.up);
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return Restart::runs(dir).size() == 3 && t.session(kKey)["state"] == "idle"; }, 60s))
        << t.session(kKey).dump();
    auto said = t.op({{"type", "input"}, {"key", kKey}, {"text", "что дальше?"}});
    ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually([&] { return Restart::runs(dir).at(2).prompt.has_value(); }));
    const auto runs = Restart::runs(dir);
    EXPECT_EQ(arg_after(runs[1].argv, "--resume"), "s-idle");
    // Its input ended with its daemon, before anything was said to it.
    EXPECT_EQ(runs[1].prompt.value_or(""), "");
    EXPECT_EQ(arg_after(runs[2].argv, "--resume"), "s-idle");
    EXPECT_EQ(runs[2].prompt, "что дальше?");
}

// What a resumed agent was told of the restart is no task of its session: once the turn it cut
// off is done, a model change restarts the idle conversation with nothing to run, and the first
// thing the new process reads is what the operator says next, not the restart's note again.
TEST_P(SessionRestartCutOff, AModelChangeAfterTheCutOffTurnIsDoneDoesNotTellItAgain) {
    constexpr std::string_view kKey = "app:ABC-5";
    Restart t("[when mid task]\ninit s-mid\nassistant working\nhang\n"
              "[when оборвал перезапуск]\ninit s-mid\nresult done\nserve\n"
              "[else]\ninit s-mid\nresult ok\nserve\n");
    const fs::path dir = t.d.home / "mid2";
    ASSERT_NO_FATAL_FAILURE(cut_off_mid_turn(t, kKey, dir, "mid task", "s-mid", GetParam()));
    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return second_start_read_input(dir) && t.in_state(kKey, "idle", "s-mid"); }, 60s))
        << t.session(kKey).dump();
    ASSERT_EQ(Restart::runs(dir)[1].prompt, kTurnCutOffPrompt);

    auto set = t.op({{"type", "set_model"}, {"key", kKey}, {"model", "sonnet"}});
    ASSERT_TRUE(set && set->status == 202) << (set ? set->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually([&] { return Restart::runs(dir).size() == 3; }, 60s))
        << t.session(kKey).dump();
    auto said = t.op({{"type", "input"}, {"key", kKey}, {"text", "что дальше?"}});
    ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually([&] { return Restart::runs(dir).at(2).prompt.has_value(); }));
    const auto runs = Restart::runs(dir);
    EXPECT_EQ(arg_after(runs[2].argv, "--resume"), "s-mid");
    EXPECT_EQ(runs[2].prompt, "что дальше?");
}

// An operator's spawn of a key while the boot has not yet resumed it is the key's newest work:
// the boot's resume of what the previous daemon left under the key comes after it and must not
// replace the operator's new session with the old conversation.
TEST(SessionRestartBoot, AnOperatorsSpawnDuringTheBootIsNotReplacedByTheResumeOfTheKey) {
    constexpr std::string_view kKey = "app:ABC-4";
    kivo_test::FakeTracker tracker("Site launch", {});
    kivo_test::GitRepos repos;
    Restart t("[when idle task]\ninit s-idle\nresult done\nserve\n"
              "[when new task]\ninit s-new\nresult done\nserve\n"
              "[else]\ninit s-other\nresult ok\nserve\n");
    t.d.extra_env.push_back({"KIVO_LINEAR_API_KEY", "lin_api_test"});
    t.d.extra_env.push_back({"LINEAR_BASE_URL", tracker.url()});
    t.d.extra_env.push_back({"KIVO_REPO_BASE", repos.dir().path()});
    const fs::path dir = t.d.home / "key";
    const fs::path later_dir = t.d.home / "later";
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        ASSERT_NO_FATAL_FAILURE(
            spawn_beside_a_later_key(t, kKey, dir, "idle task", "idle", "s-idle", later_dir));
        first.stop();
    }
    // The next boot's sweep asks the tracker about a stray tree before it resumes open work; the
    // tracker holds that question, so the operator comes first.
    repos.git(repos.repo(), {"worktree", "add", "-q", "-b", "stray", repos.repo() + ".worktrees/ENG-9"});
    tracker.hold_reads_of("ENG-9");
    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    ASSERT_TRUE(kivo_test::eventually([&] { return tracker.held_reads() > 0; }, 60s));
    auto spawned = t.op({{"type", "spawn_session"},
                         {"key", kKey},
                         {"repo", "app"},
                         {"issue", "ABC-4"},
                         {"dir", dir.string()},
                         {"prompt", "new task"}});
    ASSERT_TRUE(spawned && spawned->status == 202) << (spawned ? spawned->body : "no answer");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(kKey, "idle", "s-new"); }, 60s))
        << t.session(kKey).dump();
    // The tracker answers the sweep's next try: the boot goes on to the open work.
    tracker.hold_reads_of(std::nullopt);
    ASSERT_TRUE(kivo_test::eventually([&] { return Restart::runs(later_dir).size() == 2; }, 120s));
    // The boot is past the key: the session is still the operator's, its one process the one
    // the operator started.
    EXPECT_TRUE(t.in_state(kKey, "idle", "s-new")) << t.session(kKey).dump();
    const auto runs = Restart::runs(dir);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].prompt, "new task");
}

// The operator's kill of a session the boot is resuming, before its agent reports its start,
// ends it for good: the next start does not resume it again.
TEST_P(SessionRestartCutOff, AKillOfAResumingSessionIsNotUndoneByTheNextStart) {
    constexpr std::string_view kKey = "app:ABC-6";
    Restart t("[when mid task]\ninit s-mid\nassistant working\nhang\n"
              "[when оборвал перезапуск]\nhang\n"
              "[when idle task]\ninit s-idle\nresult done\nserve\n");
    const fs::path dir = t.d.home / "mid3";
    const fs::path later_dir = t.d.home / "later";
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        ASSERT_NO_FATAL_FAILURE(
            spawn_beside_a_later_key(t, kKey, dir, "mid task", "running", "s-mid", later_dir));
        first.kill();
    }
    {
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(kivo_test::eventually([&] { return second_start_read_input(dir); }, 60s))
            << t.session(kKey).dump();
        auto killed = t.op({{"type", "kill_session"}, {"key", kKey}});
        ASSERT_TRUE(killed && killed->status == 202) << (killed ? killed->body : "no answer");
        // The end is shown as soon as the orchestrator has it, and stored a moment later by the
        // daemon's event task: the kill below comes once it is stored.
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return t.session(kKey)["state"] == "failed" && t.work_status(kKey) == "failed"; },
            60s))
            << t.session(kKey).dump() << " stored " << t.work_status(kKey);
        stop_with(second, GetParam());
    }
    // The second start may have been stopped before its boot reached the later key: the third
    // start's resume of that key, whichever start it is, shows the boot is past the killed one.
    const std::size_t later_runs = Restart::runs(later_dir).size();
    kivo_test::Running third(t.d);
    ASSERT_TRUE(third.up);
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return Restart::runs(later_dir).size() == later_runs + 1; }, 60s));
    const json s = t.session(kKey);
    EXPECT_TRUE(s.is_null() || s["state"] == "failed") << s.dump();
    EXPECT_EQ(Restart::runs(dir).size(), 2u);
}

// The operator's kill (or deletion) is not undone by a crash of the daemon right after its 202:
// the work is closed before the answer, and the next start does not relaunch the session.
TEST(SessionRestartBoot, AKillAnsweredRightBeforeACrashIsNotUndoneByTheNextStart) {
    for (const char* type : {"kill_session", "delete_session"}) {
        SCOPED_TRACE(type);
        Restart t("[when mid task]\ninit s-mid\nassistant working\nhang\n"
                  "[when idle task]\ninit s-idle\nresult done\nserve\n");
        constexpr std::string_view key = "app:ABC-7";
        const fs::path dir = t.d.home / "mid";
        const fs::path later_dir = t.d.home / "later";
        {
            kivo_test::Running first(t.d);
            ASSERT_TRUE(first.up);
            ASSERT_NO_FATAL_FAILURE(
                spawn_beside_a_later_key(t, key, dir, "mid task", "running", "s-mid", later_dir));
            auto ended = t.op({{"type", type}, {"key", key}});
            ASSERT_TRUE(ended && ended->status == 202) << (ended ? ended->body : "no answer");
            EXPECT_EQ(t.work_status(key), "killed");
            first.kill();
        }
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        // The later key's resume shows that the boot is past the ended one.
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return Restart::runs(later_dir).size() == 2; },
            60s));
        EXPECT_EQ(Restart::runs(dir).size(), 1u);
        const json s = t.session(key);
        EXPECT_TRUE(s.is_null() || s["state"] != "running") << s.dump();
        second.stop();
    }
}

// A model or permission-mode change on a session the boot resumed, before its agent has reported
// its start (it does so only with its next turn), restarts the conversation the session was
// resumed with: the new process gets --resume with it, the agent answers in it, and the next
// restart resumes it again, never a blank conversation the daemon started itself.
TEST_P(SessionRestartCutOff,
       ASettingChangeBeforeTheResumedAgentReportsItsStartKeepsTheConversation) {
    struct Case {
        std::string_view key;
        json op;
        std::string_view note;
        std::string_view flag;  // the launch argument the change sets
    };
    const std::vector<Case> cases = {
        {"app:ABC-11", {{"type", "set_model"}, {"key", "app:ABC-11"}, {"model", "sonnet"}},
         "model → sonnet (resume)", "--model"},
        {"app:ABC-12",
         {{"type", "set_permission_mode"}, {"key", "app:ABC-12"}, {"mode", "acceptEdits"}},
         "режим → acceptEdits (resume)", "--permission-mode"},
    };
    // Resumed, the agent reads its next turn before it reports its start; started without a
    // conversation to resume, it is a blank one with an id of its own.
    Restart t("[resume s-idle]\nread\ninit s-idle\nresult resumed\nserve\n"
              "[when idle task]\ninit s-idle\nresult done\nserve\n"
              "[else]\ninit s-blank\nresult blank\nserve\n");
    auto dir = [&](const Case& c) -> fs::path {
        return t.d.home / std::string(c.key.substr(4));
    };
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        for (const Case& c : cases) {
            fs::create_directories(dir(c));
            t.spawn(c.key, dir(c), "idle task");
        }
        for (const Case& c : cases) {
            ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(c.key, "idle", "s-idle"); },
                                              60s))
                << t.session(c.key).dump();
        }
        stop_with(first, GetParam());
    }
    {
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key));
            ASSERT_TRUE(kivo_test::eventually(
                [&] {
                    return Restart::runs(dir(c)).size() == 2 &&
                           t.session(c.key)["state"] == "idle";
                },
                60s))
                << t.session(c.key).dump();
            auto set = t.op(c.op);
            ASSERT_TRUE(set && set->status == 202) << (set ? set->body : "no answer");
            ASSERT_TRUE(
                kivo_test::eventually([&] { return Restart::runs(dir(c)).size() == 3; }, 60s))
                << t.session(c.key).dump();
            EXPECT_EQ(arg_after(Restart::runs(dir(c))[2].argv, "--resume"), "s-idle");
            auto said = t.op({{"type", "input"}, {"key", c.key}, {"text", "что дальше?"}});
            ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
            ASSERT_TRUE(kivo_test::eventually(
                [&] {
                    return t.session(c.key)["session_id"].is_string() &&
                           t.session(c.key)["state"] == "idle";
                },
                60s))
                << t.session(c.key).dump();
            EXPECT_EQ(t.session(c.key)["session_id"], "s-idle");
            EXPECT_EQ(t.session(c.key)["watchdog"], c.note);
            // The effort waits for a turn's end in an idle conversation; it too goes on in it.
            auto effort = t.op({{"type", "set_effort"}, {"key", c.key}, {"level", "high"}});
            ASSERT_TRUE(effort && effort->status == 202) << (effort ? effort->body : "no answer");
            said = t.op({{"type", "input"}, {"key", c.key}, {"text", "и ещё"}});
            ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
            ASSERT_TRUE(
                kivo_test::eventually([&] { return Restart::runs(dir(c)).size() == 4; }, 60s))
                << t.session(c.key).dump();
            EXPECT_EQ(arg_after(Restart::runs(dir(c))[3].argv, "--resume"), "s-idle");
            EXPECT_EQ(arg_after(Restart::runs(dir(c))[3].argv, "--effort"), "high");
        }
        stop_with(second, GetParam());
    }
    // What the work item keeps for the next restart is the conversation it was resumed with,
    // and the settings the operator changed since its spawn.
    kivo_test::Running third(t.d);
    ASSERT_TRUE(third.up);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        ASSERT_TRUE(kivo_test::eventually([&] { return Restart::runs(dir(c)).size() == 5; }, 60s))
            << t.session(c.key).dump();
        const auto runs = Restart::runs(dir(c));
        EXPECT_EQ(arg_after(runs[4].argv, "--resume"), "s-idle");
        EXPECT_EQ(arg_after(runs[4].argv, c.flag), arg_after(runs[2].argv, c.flag));
        EXPECT_NE(arg_after(runs[4].argv, c.flag), "");
        EXPECT_EQ(arg_after(runs[4].argv, "--effort"), "high");
    }
}

// What an agent says when the conversation it is told to resume is gone from its store.
std::string no_conversation(std::string_view id) {
    return "No conversation found with session ID: " + std::string(id);
}
// The first line of a session's task started afresh because its conversation was gone.
constexpr std::string_view kResumeLostLine =
    "Прежний разговор не удалось возобновить после перезапуска демона kivo, поэтому задача "
    "начата заново: сначала проверь, что из неё уже сделано в рабочем каталоге, и продолжи с "
    "того места.";

// The number of ledger rows of `decision` about `key`, read from the stopped daemon's file.
int64_t decisions(const kivo_test::Daemon& d, std::string_view key, std::string_view decision) {
    const auto db = kivo_test::open_db((d.data / "core.db").string());
    return kivo_test::query_int(db, "SELECT count(*) FROM actions WHERE repo = '" +
                                        std::string(key) + "' AND decision = '" +
                                        std::string(decision) + "'");
}

// Whether the daemon's output has a WARN line with `text` and `key`.
bool warned(const kivo_core::util::RunOutput& out, std::string_view text, std::string_view key) {
    for (const std::string* log : {&out.out, &out.err}) {
        std::istringstream lines(*log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("WARN") != std::string::npos && line.find(text) != std::string::npos &&
                line.find(key) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// A restart whose resume the agent cannot take (its conversation store lost the conversation):
// nothing ends silently. Every session's note carries what the agent said and a WARN names its
// key; a session cut off in a turn or on a question starts its task afresh, told first that its
// conversation could not be resumed, and the next restart resumes that fresh conversation; an
// idle one stays failed and is not given its task again; a fresh start that fails too is not
// started once more.
TEST_P(SessionRestartCutOff, AResumeTheAgentCannotTakeStartsTheCutOffTaskAfreshOnce) {
    constexpr std::string_view kIdle = "app:ABC-21";
    constexpr std::string_view kMid = "app:ABC-22";
    constexpr std::string_view kAsk = "app:ABC-23";
    constexpr std::string_view kDoomed = "app:ABC-24";
    const std::string ask = "permission-input q-1 AskUserQuestion " + ask_input().dump() + "\n";
    auto lost = [](std::string_view id) {
        return "[resume " + std::string(id) + "]\nerr " + no_conversation(id) + "\nexit 1\n";
    };
    // Each agent plays the roles file of its own directory.
    const std::vector<std::pair<std::string_view, std::string>> roles = {
        {kIdle, lost("s-idle") + "[when idle task]\ninit s-idle\nresult done\nserve\n"},
        {kMid, lost("s-mid") + "[resume s-fresh]\nread\ninit s-fresh\nresult again\nserve\n"
                               "[when не удалось возобновить]\ninit s-fresh\nresult done\nserve\n"
                               "[when mid task]\ninit s-mid\nassistant working\nhang\n"},
        {kAsk, lost("s-ask") + "[resume s-ask2]\ninit s-ask2\n" + ask + "read-eof\n"
                               "[when не удалось возобновить]\ninit s-ask2\n" + ask + "read-eof\n"
                               "[when ask task]\ninit s-ask\n" + ask + "read-eof\n"},
        {kDoomed, lost("s-doom") + "[when не удалось возобновить]\nerr boom\nexit 1\n"
                                   "[when doomed task]\ninit s-doom\nassistant working\nhang\n"},
    };
    Restart t;
    std::erase_if(t.d.extra_env, [](const auto& e) { return e.first == "FAKE_AGENT_STEPS"; });
    t.d.extra_env.push_back({"FAKE_AGENT_STEPS", "roles roles"});
    auto dir = [&](std::string_view key) -> fs::path {
        return t.d.home / std::string(key.substr(4));
    };
    for (const auto& [key, text] : roles) {
        fs::create_directories(dir(key));
        std::ofstream(dir(key) / "roles") << text;
    }
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        t.spawn(kIdle, dir(kIdle), "idle task");
        t.spawn(kMid, dir(kMid), "mid task");
        t.spawn(kAsk, dir(kAsk), "ask task");
        t.spawn(kDoomed, dir(kDoomed), "doomed task");
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                return t.in_state(kIdle, "idle", "s-idle") &&
                       t.in_state(kMid, "running", "s-mid") && !t.question_of(kAsk).is_null() &&
                       t.in_state(kDoomed, "running", "s-doom");
            },
            60s))
            << t.d.snapshot().dump();
        stop_with(first, GetParam());
    }
    {
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                return t.session(kIdle)["state"] == "failed" &&
                       t.in_state(kMid, "idle", "s-fresh") && !t.question_of(kAsk).is_null() &&
                       t.session(kAsk)["session_id"] == "s-ask2" &&
                       t.session(kDoomed)["state"] == "failed" &&
                       Restart::runs(dir(kDoomed)).size() == 3;
            },
            60s))
            << t.d.snapshot().dump();
        for (auto [key, id] : {std::pair{kIdle, "s-idle"}, {kMid, "s-mid"}, {kAsk, "s-ask"},
                               {kDoomed, "s-doom"}}) {
            SCOPED_TRACE(std::string(key));
            const auto runs = Restart::runs(dir(key));
            ASSERT_GE(runs.size(), 2u);
            EXPECT_EQ(arg_after(runs[1].argv, "--resume"), id);
            EXPECT_THAT(t.session(key)["watchdog"].get<std::string>(),
                        HasSubstr(no_conversation(id)));
        }
        // The idle session is not given its task again.
        EXPECT_EQ(Restart::runs(dir(kIdle)).size(), 2u);
        EXPECT_THAT(t.session(kIdle)["watchdog"].get<std::string>(),
                    HasSubstr("задача не запущена заново"));
        // The others start afresh from their tasks, told first why.
        for (auto [key, task] : {std::pair{kMid, "mid task"}, {kAsk, "ask task"},
                                 {kDoomed, "doomed task"}}) {
            SCOPED_TRACE(std::string(key));
            const auto runs = Restart::runs(dir(key));
            ASSERT_EQ(runs.size(), 3u);
            EXPECT_EQ(arg_after(runs[2].argv, "--resume"), "");
            EXPECT_EQ(runs[2].prompt, std::string(kResumeLostLine) + "\n\n" + task);
        }
        // The fresh start that failed too is left failed with what its agent said.
        EXPECT_THAT(t.session(kDoomed)["watchdog"].get<std::string>(), HasSubstr("boom"));
        const auto out = [&] {
            if (GetParam() == SIGKILL) return second.kill();
            return second.stop();
        }();
        for (std::string_view key : {kIdle, kMid, kAsk, kDoomed}) {
            EXPECT_TRUE(warned(out, "resume после рестарта не поднялся", key)) << key;
        }
    }
    EXPECT_EQ(decisions(t.d, kIdle, "restart-resume-failed"), 1);
    EXPECT_EQ(decisions(t.d, kMid, "restart-resume-fresh"), 1);
    EXPECT_EQ(decisions(t.d, kAsk, "restart-resume-fresh"), 1);
    EXPECT_EQ(decisions(t.d, kDoomed, "restart-resume-fresh"), 1);

    // The next restart resumes the fresh conversations; the failed sessions stay as they are.
    kivo_test::Running third(t.d);
    ASSERT_TRUE(third.up);
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            return Restart::runs(dir(kMid)).size() == 4 && Restart::runs(dir(kAsk)).size() == 4 &&
                   !t.question_of(kAsk).is_null();
        },
        60s))
        << t.d.snapshot().dump();
    EXPECT_EQ(arg_after(Restart::runs(dir(kMid))[3].argv, "--resume"), "s-fresh");
    EXPECT_EQ(arg_after(Restart::runs(dir(kAsk))[3].argv, "--resume"), "s-ask2");
    auto said = t.op({{"type", "input"}, {"key", kMid}, {"text", "что дальше?"}});
    ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
    EXPECT_TRUE(kivo_test::eventually([&] { return t.in_state(kMid, "idle", "s-fresh"); }, 60s))
        << t.session(kMid).dump();
    EXPECT_EQ(turn_text(Restart::runs(dir(kMid))[3].stdin_lines.at(0)), "что дальше?");
    EXPECT_EQ(Restart::runs(dir(kIdle)).size(), 2u);
    EXPECT_EQ(Restart::runs(dir(kDoomed)).size(), 3u);
}

// The rows of `key` in GET /feed, oldest first.
std::vector<std::pair<int64_t, json>> feed_rows(const kivo_test::Daemon& d, std::string_view key) {
    std::vector<std::pair<int64_t, json>> rows;
    auto r = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/feed"));
    if (!r || r->status != 200) return rows;
    const json feed = json::parse(r->body, nullptr, false);
    if (!feed.is_array()) return rows;
    for (const auto& row : feed) {
        if (row.value("session_key", "") == key) rows.emplace_back(row["seq"], row["event"]);
    }
    return rows;
}

// A turn the operator sent while the agent was busy is the operator's whether or not the agent
// ever reads it: the daemon ended by a kill -9 right after its 202, or once the session showed it
// queued, or stopped in order, the restarted daemon has it in the feed and in session-log, stored
// once as never delivered and why, and its resumed agent does not get it.
TEST(SessionRestartQueuedTurn, ATurnQueuedBehindABusyAgentIsFoundAndMarkedAfterTheDaemonEnds) {
    struct Case {
        std::string_view name;
        int signal;
        bool shown_first;  // the snapshot shows it queued before the daemon ends
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"kill -9 right after the 202", SIGKILL, false, "демон перезапущен"},
        {"kill -9 once it shows queued", SIGKILL, true, "демон перезапущен"},
        {"orderly stop", SIGTERM, true, "демон остановлен"},
    };
    const std::string turn = "also check the release notes please";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        constexpr std::string_view kKey = "app:ABC-7";
        Restart t("[when mid task]\ninit s-mid\nassistant working\nhang\n"
                  "[when оборвал перезапуск]\ninit s-mid\nresult done\nserve\n");
        const fs::path dir = t.d.home / "busy";
        fs::create_directories(dir);
        {
            kivo_test::Running first(t.d);
            ASSERT_TRUE(first.up);
            t.spawn(kKey, dir, "mid task");
            ASSERT_TRUE(
                kivo_test::eventually([&] { return t.in_state(kKey, "running", "s-mid"); }, 60s))
                << t.session(kKey).dump();
            auto said = t.op({{"type", "input"}, {"key", kKey}, {"text", turn}});
            ASSERT_TRUE(said && said->status == 202) << (said ? said->body : "no answer");
            if (c.shown_first) {
                ASSERT_TRUE(kivo_test::eventually([&] {
                    const json q = t.session(kKey).value("queued_inputs", json::array());
                    return q.size() == 1 && q[0].value("text", "") == turn;
                })) << t.session(kKey).dump();
            }
            stop_with(first, c.signal);
        }
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(kKey, "idle", "s-mid"); }, 60s))
            << t.session(kKey).dump();
        EXPECT_EQ(t.session(kKey)["queued_inputs"], json::array());

        // Stored once, as a turn no agent read, with why; never as one handed to an agent.
        const auto rows = feed_rows(t.d, kKey);
        std::vector<json> holding;
        for (const auto& [seq, event] : rows) {
            if (event.dump().find(turn) != std::string::npos) holding.push_back(event);
        }
        ASSERT_EQ(holding.size(), 1u) << json(rows).dump();
        EXPECT_EQ(holding[0],
                  json({{"id", 1}, {"image_count", 0}, {"kind", "input-undelivered"},
                        {"reason", c.reason}, {"text", turn}}));
        const std::string log =
            t.d.run({"session-log", std::string(kKey), "--data-dir", t.d.data.string()}).out;
        EXPECT_THAT(log, HasSubstr(fmt::format("] input      ✗ не доставлен ({}) · {}\n",
                                               c.reason, turn)));

        // The resumed agent was told of its cut-off turn, never given the operator's.
        const auto runs = Restart::runs(dir);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1].prompt, kTurnCutOffPrompt);
        for (const auto& run : runs) {
            for (const auto& line : run.stdin_lines) EXPECT_NE(turn_text(line), turn);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, SessionRestartCutOff, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Term"; });

}  // namespace
