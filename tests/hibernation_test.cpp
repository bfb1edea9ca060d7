// A session that waits for a person past the human wait is put to sleep, sleeps on across a
// daemon restart, and its conversation is resumed by the operator's answer to its question:
// the real binary, its SQLite file and a scripted agent, with the human wait shortened to a
// second by the test build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kKey = "app:ABC-7";
constexpr std::string_view kQuestion = "Выдай доступ к staging";

// The agent asks for a person once; a resume (its prompt asks it to check the action first)
// reports on the same conversation and waits for more.
std::string roles() {
    const json ask = {
        {"questions",
         json::array(
             {{{"header", "Нужен человек"},
               {"question", kQuestion},
               {"multiSelect", false},
               {"options",
                json::array({{{"label", "Продолжить"}, {"description", "staging отвечает 200"}},
                             {{"label", "Ещё жду"}, {"description", "доступа ещё нет"}}})}}})}};
    return "[when nothing to do]\ninit s-0\nresult ok\nexit 0\n"
           "[when Сначала проверь]\ninit s-1\nassistant resumed\nresult done\nhang\n"
           "[else]\ninit s-1\npermission-input q-1 AskUserQuestion " +
           ask.dump() + "\nhang\n";
}

struct Asleep {
    kivo_test::Daemon d;
    fs::path dir = d.home / "w";
    fs::path record = dir / "agent.jsonl";
    // The daemon's output as it goes (the test reads it while the daemon runs).
    fs::path log = d.home / "daemon.log";

    explicit Asleep(const std::string& script_text = roles()) {
        fs::create_directories(dir);
        fs::create_directories(d.data);
        // A work item a previous daemon left open: the boot task's line about it says that the
        // task has read the open work, so a session started after it is not the task's to
        // start again.
        const fs::path other = d.home / "w-0";
        fs::create_directories(other);
        {
            auto db = kivo_core::store::SqliteGateStore::open((d.data / "core.db").string());
            EXPECT_TRUE(db) << db.error().text();
            auto guard = db->lock(kivo_core::store::kDaemonDbLock);
            EXPECT_TRUE(kivo_daemon::store::create_daemon_tables(guard.conn()));
        }
        kivo_test::exec_sql(kivo_test::open_db((d.data / "core.db").string()),
                            "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                            "VALUES ('app:ABC-0', 'app', 'ABC-0', '" +
                                other.string() + "', 'nothing to do', 'open')");
        const fs::path wrapper = fs::path(d.home.path()) / "daemon.sh";
        std::ofstream(wrapper) << "#!/bin/sh\nexec '" << d.program << "' \"$@\" >>'" << log.string()
                               << "' 2>&1\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        d.program = wrapper.string();
        const fs::path script = fs::path(d.home.path()) / "roles";
        std::ofstream(script) << script_text;
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_STEPS", "roles " + script.string()},
                       {"FAKE_AGENT_RECORD", "agent.jsonl"},  // in each agent's directory
                       {"KIVO_TEST_HUMAN_WAIT_SECS", "1"}};
    }

    std::optional<kivo_test::RawResponse> op(const json& body) const {
        return d.post("/ops", body.dump());
    }
    // Starts the session once the boot task has been through the open work.
    void spawn() const {
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return logged().find("resuming work-item key=app:ABC-0") != std::string::npos; }));
        auto r = op({{"type", "spawn_session"},
                     {"key", kKey},
                     {"repo", "app"},
                     {"issue", "ABC-7"},
                     {"dir", dir.string()},
                     {"prompt", "do the task"}});
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    }
    std::optional<kivo_test::RawResponse> answer(std::string_view id, json decision) const {
        return op({{"type", "resolve_gate"}, {"tool_use_id", id}, {"decision", decision}});
    }

    // Answers `id` with `decision`, which must be taken, and returns the agent the answer
    // resumed once it has read its first turn.
    std::optional<kivo_test::FakeAgentRecord> resumed_by(std::string_view id, json decision) const {
        auto r = answer(id, std::move(decision));
        EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        std::optional<kivo_test::FakeAgentRecord> resumed;
        EXPECT_TRUE(
            kivo_test::eventually([&] { return (resumed = run_with_prompt(1)).has_value(); }, 60s));
        return resumed;
    }

    std::vector<kivo_test::FakeAgentRecord> runs() const {
        auto all = kivo_test::read_fake_agent_runs(record.string());
        std::erase_if(all, [](const auto& run) { return !run.pid; });
        return all;
    }
    json session() const { return d.session(kKey); }
    bool pending(std::string_view id) const {
        const json snap = d.snapshot();
        if (!snap.is_object()) return false;
        return std::ranges::any_of(snap["pending"],
                                   [&](const json& p) { return p["request_id"] == id; });
    }
    // Asleep, with its question `id` open for the operator.
    bool asleep_on(std::string_view id) const {
        const json s = session();
        return s.is_object() && s["state"] == "hibernated" && pending(id);
    }
    // Spawns the session and waits until it sleeps on its question `id`.
    void spawn_until_asleep_on(std::string_view id, std::chrono::seconds limit = 60s) {
        spawn();
        ASSERT_TRUE(kivo_test::eventually([&] { return asleep_on(id); }, limit))
            << session().dump();
    }
    // The run `n` (from 0) once it has read its first turn.
    std::optional<kivo_test::FakeAgentRecord> run_with_prompt(size_t n) const {
        auto all = runs();
        if (all.size() <= n || !all[n].prompt) return std::nullopt;
        return all[n];
    }
    std::string logged() const { return kivo_test::read_text_file(log.string()); }
    // How many times the daemon's log says `text`.
    size_t logged_times(std::string_view text) const {
        const std::string all = logged();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::string work_status() const {
        auto db = kivo_test::open_db((d.data / "core.db").string());
        return kivo_test::query_text(db, "SELECT status FROM daemon_work WHERE key = '" +
                                             std::string(kKey) + "'");
    }
    int64_t checkpoints() const {
        auto db = kivo_test::open_db((d.data / "core.db").string());
        return kivo_test::query_int(db, "SELECT count(*) FROM hibernated_sessions");
    }
    // A restart leaves the ended session alone: the boot task goes through the open work (a later
    // item, there to show that it has been through it) and neither wakes nor launches it; the
    // agent has still run `runs_before` times.
    void expect_a_restart_leaves_it_ended(size_t runs_before) {
        kivo_test::exec_sql(kivo_test::open_db((d.data / "core.db").string()),
                            "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                            "VALUES ('app:ABC-8', 'app', 'ABC-8', '" +
                                (d.home / "w-0") + "', 'nothing to do', 'open')");
        kivo_test::Running again(d);
        ASSERT_TRUE(again.up);
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return logged_times("resuming work-item key=app:ABC-8") == 1; }));
        EXPECT_FALSE(pending("hibernated:" + std::string(kKey)));
        const json s = session();
        EXPECT_TRUE(s.is_null() || s["state"] != "hibernated") << s.dump();
        EXPECT_THAT(logged(), Not(HasSubstr("resuming work-item key=app:ABC-7")));
        again.stop();
        EXPECT_EQ(runs().size(), runs_before);
    }
};

json continue_answer() {
    return {{"kind", "allow_with"},
            {"updated_input", {{"answers", {{kQuestion, "доступ выдан"}}}}}};
}

// The value after `flag` in `argv`; empty when the flag is absent.
std::string arg_after(const std::vector<std::string>& argv, std::string_view flag) {
    auto it = std::ranges::find(argv, flag);
    return it == argv.end() || std::next(it) == argv.end() ? std::string() : *std::next(it);
}

TEST(Hibernation, ASleepingSessionSleepsOnAcrossARestartUntilItsAnswerResumesIt) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    Asleep t;
    const std::string first_question = std::string(kKey) + ":q-1";
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(first_question));
        first.stop();
    }
    ASSERT_EQ(t.runs().size(), 1u) << kivo_test::read_text_file(t.record.string()) << t.logged();

    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    // Still asleep, its question asked again under the restart's id.
    const std::string question = "hibernated:" + std::string(kKey);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.asleep_on(question); }))
        << t.session().dump();
    // The boot task has been through the open work items, and left this one to its question.
    constexpr std::string_view kLeft = "work-item hibernated — left to its question key=app:ABC-7";
    constexpr std::string_view kRestarted = "resuming work-item key=app:ABC-7";
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            const std::string log = t.logged();
            return log.find(kLeft) != std::string::npos ||
                   log.find(kRestarted) != std::string::npos;
        }));
    EXPECT_THAT(t.logged(), HasSubstr(kLeft));
    EXPECT_THAT(t.logged(), Not(HasSubstr(kRestarted)));

    // The same conversation goes on, told what the operator answered.
    const auto resumed = t.resumed_by(question, continue_answer());
    ASSERT_TRUE(resumed);
    EXPECT_EQ(arg_after(resumed->argv, "--resume"), "s-1");
    EXPECT_THAT(*resumed->prompt, HasSubstr(std::string(kQuestion) + ": доступ выдан"));
    EXPECT_THAT(*resumed->prompt, HasSubstr("staging отвечает 200"));
    ASSERT_TRUE(kivo_test::eventually([&] { return t.checkpoints() == 0; }));
    EXPECT_FALSE(t.pending(question));

    second.stop();
    // No other agent was started for the key after the restart: the one resumed was the only one.
    EXPECT_EQ(t.runs().size(), 2u);
}

TEST(Hibernation, AnAnswerResumesASessionOutsideAGoalRunWithTheModelAskedMeanwhile) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    Asleep t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const std::string question = std::string(kKey) + ":q-1";
    ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(question));
    const auto asked = t.run_with_prompt(0);
    ASSERT_TRUE(asked) << kivo_test::read_text_file(t.record.string());
    EXPECT_THAT(asked->argv, Not(Contains("--model")));

    // A new model while it sleeps is kept for the resume.
    auto set = t.op({{"type", "set_model"}, {"key", kKey}, {"model", "opus"}});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 202u) << set->body;

    // A deny cannot wake it, and says so and what ends it instead; the session sleeps on.
    auto denied = t.answer(question, {{"kind", "deny"}, {"message", "нет"}});
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 409u) << denied->body;
    EXPECT_THAT(denied->body, HasSubstr("hibernated"));
    EXPECT_THAT(denied->body, HasSubstr("kill_session or stop_session"));
    EXPECT_TRUE(t.asleep_on(question));

    // The plain answer "Продолжить": resumed with the checkpoint's own prompt.
    const auto resumed = t.resumed_by(question, {{"kind", "allow"}});
    ASSERT_TRUE(resumed);
    EXPECT_EQ(arg_after(resumed->argv, "--resume"), "s-1");
    EXPECT_EQ(arg_after(resumed->argv, "--model"), "claude-opus-4-8");
    EXPECT_THAT(*resumed->prompt, HasSubstr("Оператор нажал «Продолжить»"));

    // The question is gone: a second answer has nowhere to go and is told so.
    ASSERT_TRUE(kivo_test::eventually([&] { return !t.pending(question); }));
    auto again = t.answer("hibernated:" + std::string(kKey), {{"kind", "allow"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404u) << again->body;
    EXPECT_EQ(t.runs().size(), 2u);
}

// What the operator sends a sleeping session is kept: an input is their answer to its question
// and wakes it with that text, as an answer to the question does; an interrupt finds nothing to
// stop, says so and leaves the session and its note as they were.
TEST(Hibernation, AnInputToASleepingSessionIsItsAnswerAndAnInterruptLeavesItAsleep) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    Asleep t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const std::string question = std::string(kKey) + ":q-1";
    ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(question));
    const json note = t.session()["watchdog"];

    auto interrupted = t.op({{"type", "interrupt"}, {"key", kKey}});
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->status, 409u);
    EXPECT_EQ(interrupted->body,
              json({{"accepted", false},
                    {"code", "nothing_to_interrupt"},
                    {"error", fmt::format("interrupt: session {} is asleep on its question — "
                                          "there is nothing to interrupt; answer its question to "
                                          "wake it, or end it with stop_session",
                                          kKey)}})
                  .dump());
    EXPECT_TRUE(t.asleep_on(question));
    EXPECT_EQ(t.session()["watchdog"], note);
    EXPECT_THAT(t.logged(), Not(HasSubstr("interrupt не доставлен")));

    // Images cannot go with the answer: refused, not dropped.
    auto with_image = t.op({{"type", "input"},
                            {"key", kKey},
                            {"text", "см. снимок"},
                            {"images", json::array({{{"media_type", "image/png"}, {"data", "AA=="}}})}});
    ASSERT_TRUE(with_image);
    EXPECT_EQ(with_image->status, 409u) << with_image->body;
    EXPECT_TRUE(t.asleep_on(question));

    auto input = t.op({{"type", "input"}, {"key", kKey}, {"text", "доступ выдан, проверь"}});
    ASSERT_TRUE(input);
    EXPECT_EQ(input->status, 202u);
    EXPECT_EQ(input->body,
              json({{"accepted", true},
                    {"note", fmt::format("input: session {} was asleep on its question — this "
                                         "text is its answer, and the session wakes up with it",
                                         kKey)}})
                  .dump());
    std::optional<kivo_test::FakeAgentRecord> resumed;
    ASSERT_TRUE(kivo_test::eventually([&] { return (resumed = t.run_with_prompt(1)).has_value(); },
                                      60s));
    EXPECT_EQ(arg_after(resumed->argv, "--resume"), "s-1");
    EXPECT_THAT(*resumed->prompt, HasSubstr("Оператор ответил на твой вопрос: доступ выдан, проверь"));
    ASSERT_TRUE(kivo_test::eventually([&] { return !t.pending(question); }));
    daemon.stop();
    EXPECT_EQ(t.runs().size(), 2u);
}

// A kill or a stop of a sleeping session ends it for good: no question, no checkpoint, its work
// item closed; neither a continue nor a restart of the daemon wakes it again.
TEST(Hibernation, AKillOrAStopOfASleepingSessionEndsItForGood) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    const std::pair<std::string, std::string> cases[] = {{"kill_session", "killed while hibernated"},
                                                         {"stop_session", "stopped while hibernated"}};
    for (const auto& [op, note] : cases) {
        SCOPED_TRACE(op);
        Asleep t;
        const std::string question = std::string(kKey) + ":q-1";
        {
            kivo_test::Running daemon(t.d);
            ASSERT_TRUE(daemon.up);
            ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(question));
            auto ended = t.op({{"type", op}, {"key", kKey}});
            ASSERT_TRUE(ended && ended->status == 202u) << (ended ? ended->body : "no answer");
            ASSERT_TRUE(kivo_test::eventually([&] {
                const json s = t.session();
                return s.is_object() && s["state"] == "failed";
            })) << t.session().dump();
            EXPECT_EQ(t.session()["watchdog"], note);
            EXPECT_FALSE(t.pending(question));
            EXPECT_EQ(t.checkpoints(), 0);
            EXPECT_TRUE(kivo_test::eventually([&] { return t.work_status() == "failed"; }))
                << t.work_status();
            // Nothing is left for a continue to wake.
            auto continued = t.d.post("/goals/daemon/continue");
            ASSERT_TRUE(continued);
            EXPECT_EQ(continued->status, 409u) << continued->body;
            daemon.stop();
        }
        EXPECT_EQ(t.runs().size(), 1u);
        t.expect_a_restart_leaves_it_ended(1);
    }
}

// An operator who kills or stops a session while its answer resumes it ends it: the resume is
// not taken for one that failed on its own, which would put the session back to sleep on its
// question for the next answer or restart to wake it again.
TEST(Hibernation, AKillOrStopWhileTheAnswerResumesTheSessionEndsIt) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    for (const char* end : {"kill_session", "stop_session"}) {
        SCOPED_TRACE(end);
        // The resumed agent never reports its start: the resume is still starting when the
        // operator ends it (a stop closes its input, which it reads to the end).
        Asleep t("[when Сначала проверь]\nread-eof\n" + roles());
        const std::string question = std::string(kKey) + ":q-1";
        {
            kivo_test::Running daemon(t.d);
            ASSERT_TRUE(daemon.up);
            ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(question));
            ASSERT_TRUE(t.resumed_by(question, continue_answer()));
            ASSERT_EQ(t.session()["state"], "starting") << t.session().dump();

            auto ended = t.op({{"type", end}, {"key", kKey}});
            ASSERT_TRUE(ended && ended->status == 202) << (ended ? ended->body : "no answer");
            ASSERT_TRUE(kivo_test::eventually(
                [&] {
                    const json s = t.session();
                    return s.is_object() && (s["state"] == "failed" || s["state"] == "hibernated");
                }))
                << t.session().dump();
            EXPECT_EQ(t.session()["state"], "failed") << t.session().dump();
            EXPECT_FALSE(t.pending("hibernated:" + std::string(kKey)));
            EXPECT_EQ(t.checkpoints(), 0);
            // Its work item is closed: the next start does not launch it either.
            EXPECT_TRUE(kivo_test::eventually([&] { return t.work_status() == "failed"; }))
                << t.work_status();
            daemon.stop();
        }
        EXPECT_EQ(t.runs().size(), 2u);
        t.expect_a_restart_leaves_it_ended(2);
    }
}


// A session resumed from its sleep is the same session going on: what its journal budget
// already took stays taken, so the resumed process's lines are not stored anew up to another
// budget, and the marker says how many of both processes' lines were dropped.
TEST(Hibernation, AResumedSessionGoesOnWithTheJournalBudgetItHadSpent) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the human wait is shortened only in a test build";
#endif
    Asleep t;
    t.d.extra_env.push_back({"KIVO_SESSION_EVENT_BUDGET_MIB", "1"});
    constexpr int kLines = 8000;  // of 300 bytes: past a budget of 1 MiB in each process
    {
        // Both processes print more than the budget holds: the first before it asks, the
        // resumed one before it answers.
        std::string script = roles();
        const std::string flood = fmt::format("flood {} 300\n", kLines);
        for (std::string_view head : {"[when Сначала проверь]\ninit s-1\n", "[else]\ninit s-1\n"}) {
            const size_t at = script.find(head);
            ASSERT_NE(at, std::string::npos);
            script.insert(at + head.size(), flood);
        }
        std::ofstream(fs::path(t.d.home.path()) / "roles") << script;
    }
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const std::string question = std::string(kKey) + ":q-1";
    ASSERT_NO_FATAL_FAILURE(t.spawn_until_asleep_on(question, 120s));
    ASSERT_TRUE(t.resumed_by(question, continue_answer()));
    ASSERT_TRUE(kivo_test::eventually([&] {
        const json s = t.session();
        return s.is_object() && s["state"] == "idle";
    }, 120s)) << t.session().dump();
    EXPECT_THAT(t.session().value("watchdog", ""), testing::StartsWith("вывод сессии превысил 1 МиБ"));
    daemon.stop();  // marks what the live process dropped

    auto db = kivo_test::open_db((t.d.data / "core.db").string());
    const int64_t flood_bytes = kivo_test::query_int(
        db, "SELECT coalesce(sum(length(event)), 0) FROM stream_events WHERE session_key = '" +
                std::string(kKey) + "' AND event LIKE '%flood #%'");
    const int64_t flood_rows = kivo_test::query_int(
        db, "SELECT count(*) FROM stream_events WHERE session_key = '" + std::string(kKey) +
                "' AND event LIKE '%flood #%'");
    EXPECT_LE(flood_bytes, int64_t{1} << 20);
    // The last marker counts every line of both processes that is not stored (the flood's and
    // the few others dropped with it).
    const std::string marker = kivo_test::query_text(
        db, "SELECT event FROM stream_events WHERE session_key = '" + std::string(kKey) +
                "' AND event LIKE '%budget-dropped%' ORDER BY seq DESC LIMIT 1");
    ASSERT_FALSE(marker.empty());
    EXPECT_GE(json::parse(marker)["dropped_rows"].get<int64_t>(), 2 * kLines - flood_rows) << marker;
}

}  // namespace
