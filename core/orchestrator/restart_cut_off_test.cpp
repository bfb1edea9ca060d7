#include "core/orchestrator/restart_cut_off.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the reader says of `rows` (oldest first, seqs 1, 2, ...), read from the newest back.
bool open_by(const std::vector<std::string>& rows) {
    TurnReader reader;
    for (size_t i = rows.size(); i-- > 0;) {
        if (auto open = reader.older(
                {.seq = static_cast<int64_t>(i + 1), .session_key = "k", .event = rows[i]})) {
            return *open;
        }
    }
    return reader.none_older();
}

TEST(TurnReader, TellsAnOpenTurnFromAnEndedOneByTheSessionsLastRows) {
    const std::string init = R"({"kind":"init","session_id":"s-1"})";
    const std::string assistant = R"({"kind":"assistant","message":{}})";
    const std::string result = R"({"kind":"result","is_error":false})";
    const struct {
        const char* name;
        std::vector<std::string> rows;
        bool open;
    } cases[] = {
        {"a turn answered", {init, assistant, result}, false},
        {"a turn under way", {init, assistant}, true},
        {"the first turn before its first line", {init}, true},
        {"an answer cut to its head",
         {init, R"({"kind":"result","truncated":{"cut_bytes":9}})"},
         false},
        {"resumed with nothing to do", {init, assistant, result, init}, false},
        {"an input handed over", {init, result, R"({"kind":"user","message":{}})"}, true},
        {"an input never handed over",
         {init, result, R"({"kind":"user","message":{}})",
          R"({"for_seq":3,"kind":"user-undelivered"})"},
         false},
        {"a request of the agent's", {init, result, R"({"kind":"control-request"})"}, true},
        {"a compaction", {init, result, R"({"kind":"compact-boundary"})"}, true},
        {"ended between turns, its gates closed after",
         {init, assistant, R"({"kind":"exit","mid_turn":false})", R"({"kind":"gate-resolved"})"},
         false},
        {"ended mid-turn and restarted",
         {init, assistant, R"({"kind":"exit","mid_turn":true})", init},
         true},
        {"restarted in its first turn", {init, init}, true},
        {"rows that say nothing of the turn",
         {init, assistant, result, R"({"kind":"summary"})", R"({"kind":"system-status"})",
          R"({"kind":"task"})", R"({"kind":"budget-dropped"})", R"({"kind":"gate"})", "not json"},
         false},
        {"nothing stored", {}, false},
        {"nothing that decides", {R"({"kind":"summary"})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_by(c.rows), c.open);
    }
}

// The boot's resume of a conversation with no prompt is told what the restart cut off; any
// other spawn is left as it is.
TEST(RestartCutOff, TheBootsResumeWithNoPromptIsToldWhatTheRestartCutOff) {
    kivo_test::OrchestratorRig rig;
    // Requests a previous daemon left pending: one of a session that goes on, one of a session
    // restored asleep on its question.
    for (const char* key : {"ask", "asleep"}) {
        gate::GateRequest gate{.session_key = key,
                               .tool_use_id = std::string(key) + ":q-1",
                               .tool_name = "AskUserQuestion",
                               .action_class = "",
                               .input = nlohmann::json::object(),
                               .id = 0,
                               .requested_at = 5};
        ASSERT_TRUE(rig.gates->store().insert(gate));
    }
    store::HibernatedSession sleeping;
    sleeping.run_id = "daemon";
    sleeping.key = "asleep";
    sleeping.spec.key = "asleep";
    sleeping.spec.resume_session_id = "s-asleep";
    sleeping.state = "hibernated";
    ASSERT_TRUE(rig.runs->hibernate_session(sleeping));
    const auto store_rows = [&](const std::string& key, const std::vector<std::string>& rows) {
        for (const auto& row : rows) ASSERT_TRUE(rig.runs->insert_stream_event("daemon", key, row));
    };
    store_rows("mid", {R"({"kind":"init","session_id":"s-mid"})", R"({"kind":"assistant"})"});
    store_rows("idle", {R"({"kind":"init","session_id":"s-idle"})", R"({"kind":"result"})"});

    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    EXPECT_THAT(o.requests_cut_off, ElementsAre("ask"));

    const auto prompt_of = [&](const std::string& key, bool after_restart,
                               std::optional<std::string> resume, std::string prompt = "") {
        SpawnOp op;
        op.spec.key = key;
        op.spec.prompt = std::move(prompt);
        op.spec.resume_session_id = std::move(resume);
        op.after_restart = after_restart;
        tell_what_the_restart_cut_off(o, op);
        return op.spec.prompt;
    };
    EXPECT_EQ(prompt_of("ask", true, "s-ask"), kRequestCutOffPrompt);
    // Told once: a later spawn of the key finds nothing left.
    EXPECT_EQ(prompt_of("ask", true, "s-ask"), "");
    EXPECT_EQ(prompt_of("mid", true, "s-mid"), kTurnCutOffPrompt);
    EXPECT_EQ(prompt_of("idle", true, "s-idle"), "");
    EXPECT_EQ(prompt_of("asleep", true, "s-asleep"), "");
    // Not the boot's, not a resume, or a prompt of its own: nothing is added.
    EXPECT_EQ(prompt_of("mid", false, "s-mid"), "");
    EXPECT_EQ(prompt_of("mid", true, std::nullopt), "");
    EXPECT_EQ(prompt_of("mid", true, "s-mid", "do it"), "do it");
}

// An end before the agent's start of a conversation the boot resumed that is no failure of the
// resume itself, or one whose task must not run again, starts nothing: a kill or the writer's
// own end keeps the note of whoever ended it; an idle session, or one with no task of its own,
// stays failed with a note that says so and what to do, named in a WARN and the ledger.
TEST(RestartCutOff, AnEndBeforeTheStartThatIsNotToStartAfreshStartsNothing) {
    using Exit = transport::StreamEvent::Exit;
    const struct {
        const char* name;
        SessionState state;
        BootResume lost;
        Exit exit;
        bool stopping;
        const char* note_has;  // nullptr: the note stays as it was, nothing recorded
    } cases[] = {
        {"killed", SessionState::failed, {"task", true}, {std::nullopt, 9, std::nullopt}, false,
         nullptr},
        {"ended by its writer", SessionState::failed, {"task", true},
         {1, std::nullopt, "агент не читает ввод"}, false, nullptr},
        {"stopped by the watchdog", SessionState::failed, {"task", true},
         {1, std::nullopt, std::nullopt}, true, nullptr},
        {"done", SessionState::done, {"task", true}, {0, std::nullopt, std::nullopt}, false,
         nullptr},
        {"idle", SessionState::failed, {"task", false}, {1, std::nullopt, std::nullopt}, false,
         "задача не запущена заново"},
        {"idle, crashed", SessionState::failed, {"task", false}, {std::nullopt, 11, std::nullopt},
         false, "задача не запущена заново"},
        {"cut off with no task", SessionState::failed, {"", true},
         {1, std::nullopt, std::nullopt}, false, "нет своей задачи"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        kivo_test::LogCapture log;
        SessionRecord& r = kivo_test::add_record(o, "app:ABC-1", c.state, "ABC-1");
        r.boot_resume = c.lost;
        r.watchdog_stopping = c.stopping;
        r.watchdog = "процесс завершился";
        resume_not_taken(o, "app:ABC-1", r, c.exit, "процесс завершился");

        const SessionRecord& after = o.sessions.at("app:ABC-1");
        EXPECT_EQ(after.boot_resume, std::nullopt);
        EXPECT_EQ(after.state, c.state);
        auto action = rig.actions.recv({}, util::no_wait);
        if (!c.note_has) {
            EXPECT_EQ(after.watchdog, "процесс завершился");
            EXPECT_FALSE(action);
            EXPECT_THAT(log.lines_with("resume после рестарта"), IsEmpty());
            continue;
        }
        EXPECT_THAT(after.watchdog, HasSubstr(c.note_has));
        EXPECT_THAT(after.watchdog, HasSubstr("процесс завершился · разговор не возобновлён"));
        EXPECT_TRUE(after.needs_human);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->decision, "restart-resume-failed");
        EXPECT_EQ(action->repo, "app:ABC-1");
        EXPECT_THAT(log.lines_with("resume после рестарта не поднялся"),
                    ElementsAre(HasSubstr("key=app:ABC-1")));
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
