#include "core/orchestrator/restart_cut_off.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/orchestrator/spawn.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/orchestrator_rig.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the reader says of `rows` (oldest first, seqs 1, 2, ...), read from the newest back.
StoredCut cut_by(const std::vector<std::string>& rows) {
    CutReader reader;
    for (size_t i = rows.size(); i-- > 0;) {
        if (reader.older({.seq = static_cast<int64_t>(i + 1), .session_key = "k", .event = rows[i]})) {
            break;
        }
    }
    return reader.result();
}

TEST(CutReader, TellsWhereTheSessionStoodByItsLastRows) {
    const std::string init = R"({"kind":"init","session_id":"s-1"})";
    const std::string assistant = R"({"kind":"assistant","message":{}})";
    const std::string result = R"({"kind":"result","is_error":false})";
    const std::string turn =
        R"({"kind":"user","message":{"content":[{"text":"add tests","type":"text"}],"role":"user"}})";
    const QueuedInput handed{.text = "add tests", .stored_seq = 3};
    const struct {
        const char* name;
        std::vector<std::string> rows;
        StoredCut cut;
    } cases[] = {
        {"a turn answered", {init, assistant, result}, {}},
        {"the first turn under way", {init, assistant}, {.cut = TurnCut::first_turn}},
        {"the first turn before its first line", {init}, {.cut = TurnCut::first_turn}},
        {"an answer cut to its head",
         {init, R"({"kind":"result","truncated":{"cut_bytes":9}})"},
         {}},
        {"resumed with nothing to do", {init, assistant, result, init}, {}},
        {"an operator's turn handed over", {init, result, turn},
         {.cut = TurnCut::later_turn, .operator_turn = handed}},
        {"an operator's turn worked on", {init, result, turn, assistant, assistant},
         {.cut = TurnCut::later_turn, .operator_turn = handed}},
        {"an operator's turn never handed over",
         {init, result, turn, R"({"for_seq":3,"kind":"user-undelivered"})"},
         {}},
        {"an operator's turn told as never answered",
         {init, result, turn, R"({"for_seq":3,"id":4,"kind":"input-undelivered","reason":"x"})"},
         {}},
        {"a later turn the daemon gave (not stored)", {init, result, assistant},
         {.cut = TurnCut::later_turn}},
        {"a request of the agent's", {init, result, R"({"kind":"control-request"})"},
         {.cut = TurnCut::later_turn}},
        {"a compaction", {init, result, R"({"kind":"compact-boundary"})"},
         {.cut = TurnCut::later_turn}},
        {"ended between turns, its gates closed after",
         {init, assistant, R"({"kind":"exit","mid_turn":false})", R"({"kind":"gate-resolved"})"},
         {}},
        {"ended mid-turn and restarted",
         {init, assistant, R"({"kind":"exit","mid_turn":true})", init},
         {.cut = TurnCut::first_turn}},
        {"an operator's turn cut, then resumed and told",
         {init, result, turn, R"({"kind":"exit","mid_turn":true})", init, assistant},
         {.cut = TurnCut::later_turn, .operator_turn = handed}},
        {"restarted in its first turn", {init, init}, {.cut = TurnCut::first_turn}},
        {"rows that say nothing of the turn",
         {init, assistant, result, R"({"kind":"summary"})", R"({"kind":"system-status"})",
          R"({"kind":"task"})", R"({"kind":"budget-dropped"})", R"({"kind":"gate"})", "not json"},
         {}},
        {"nothing stored", {}, {}},
        {"nothing that decides", {R"({"kind":"summary"})"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredCut cut = cut_by(c.rows);
        EXPECT_EQ(cut.cut, c.cut.cut);
        EXPECT_EQ(cut.operator_turn, c.cut.operator_turn);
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

    const auto request_of = [&](const std::string& key, bool after_restart,
                                std::optional<std::string> resume, std::string prompt = "") {
        SpawnOp op;
        op.spec.key = key;
        op.spec.prompt = std::move(prompt);
        op.spec.resume_session_id = std::move(resume);
        op.after_restart = after_restart;
        return spawn_request(o, std::move(op));
    };
    const auto prompt_of = [&](const std::string& key, bool after_restart,
                               std::optional<std::string> resume, std::string prompt = "") {
        return request_of(key, after_restart, std::move(resume), std::move(prompt)).spec.prompt;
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

    // The resume carries what a fresh start would need, should its agent not take it.
    const SpawnRequest mid = request_of("mid", true, "s-mid");
    EXPECT_EQ(mid.resume_attempt,
              (ResumeAttempt{.cause = NextStartCause::boot_resume, .cut = TurnCut::first_turn}));
    EXPECT_FALSE(mid.prompt_rekicks);
}

// A turn of the operator's that the restart cut is quoted in the notice, and is in flight in
// the resumed process: that process answers it.
TEST(RestartCutOff, TheOperatorsTurnTheRestartCutIsQuotedAndInFlightAgain) {
    kivo_test::OrchestratorRig rig;
    for (const char* row : {R"({"kind":"init","session_id":"s-1"})", R"({"kind":"result"})",
                            R"({"kind":"user","message":{"content":[{"text":"add tests","type":"text"}],"role":"user"}})",
                            R"({"kind":"assistant"})"}) {
        ASSERT_TRUE(rig.runs->insert_stream_event("daemon", "k", row));
    }
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    SpawnOp op;
    op.spec.key = "k";
    op.spec.dir = rig.tmp.path();
    op.spec.resume_session_id = "s-1";
    op.after_restart = true;
    op.task = "the task";
    SpawnRequest request = spawn_request(o, std::move(op));
    EXPECT_EQ(request.spec.prompt,
              fmt::format("{}\n\n{}\nadd tests", kTurnCutOffPrompt, kCutTurnLead));
    ASSERT_TRUE(request.cut_turn);
    EXPECT_EQ(request.cut_turn->stored_seq, 3);
    EXPECT_TRUE(request.continues_cut_turn);
    EXPECT_EQ(request.task, "the task");

    spawn::spawn_or_resume_session(o, std::move(request));
    const SessionRecord& r = o.sessions.at("k");
    ASSERT_TRUE(r.handed_turn);
    EXPECT_EQ(r.handed_turn->gen, r.process_gen);
    EXPECT_EQ(r.handed_turn->turn.text, "add tests");
    EXPECT_EQ(r.task, "the task");
    EXPECT_THAT(r.input_queue, IsEmpty());
    (void)o.transport->kill_all(kivo_test::kReadyLimit);
}

// A conversation's cut is read from its own rows: the turn an earlier task's conversation was in
// is never taken for the one a later task's was cut in.
TEST(RestartCutOff, TheCutIsReadInTheConversationResumedOnly) {
    kivo_test::OrchestratorRig rig;
    for (const char* row :
         {R"({"kind":"init","session_id":"s-1"})", R"({"kind":"result"})",
          R"({"kind":"user","message":{"content":[{"text":"old turn","type":"text"}],"role":"user"}})",
          R"({"kind":"assistant"})", R"({"kind":"exit","mid_turn":true})",
          R"({"kind":"init","session_id":"s-2"})", R"({"kind":"assistant"})",
          R"({"kind":"init","session_id":"s-2"})", R"({"kind":"assistant"})"}) {
        ASSERT_TRUE(rig.runs->insert_stream_event("daemon", "k", row));
    }
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    const StoredCut own = stored_cut(o, "k", "s-2");
    EXPECT_EQ(own.cut, TurnCut::first_turn);
    EXPECT_TRUE(own.in_task());
    // Read whole, the rows take the earlier conversation's turn for it.
    EXPECT_EQ(stored_cut(o, "k", std::nullopt).operator_turn,
              (QueuedInput{.text = "old turn", .stored_seq = 3}));
}

// A resume its agent could not take: a session cut in a turn, or with turns waiting, starts its
// task afresh once (told why, the turn cut quoted, the waiting turns kept for it); one between
// turns with nothing waiting, or with no task of its own, stays failed with a note that says so.
TEST(RestartCutOff, AResumeNotTakenStartsTheTaskAfreshOrLeavesTheSessionEnded) {
    const struct {
        const char* name;
        NextStartCause cause;
        TurnCut cut;
        const char* task;
        bool turn_cut;      // the operator's turn the process was cut in is on the record
        bool turn_waiting;  // an operator's turn waits in the queue
        const char* note_has;  // nullptr: a fresh start
        std::string prompt;    // of the fresh start
    } cases[] = {
        {"idle", NextStartCause::boot_resume, TurnCut::none, "the task", false, false,
         "задача не запущена заново", ""},
        {"cut with no task", NextStartCause::boot_resume, TurnCut::first_turn, "", false, false,
         "нет своей задачи", ""},
        {"cut in its first turn", NextStartCause::boot_resume, TurnCut::first_turn, "the task",
         false, false, nullptr, fmt::format("{}\n\nthe task", kResumeLostPrompt)},
        {"cut in a later turn", NextStartCause::boot_resume, TurnCut::later_turn, "the task",
         true, false, nullptr,
         fmt::format("{}\nthe task\n\n{}\nadd tests", kResumeLostContext, kCutTurnLead)},
        {"idle with a turn waiting", NextStartCause::setting, TurnCut::none, "the task", false,
         true, nullptr, fmt::format("{}\n\nthe task", kResumeLostOnRestartPrompt)},
        {"restarted by the watchdog", NextStartCause::watchdog, TurnCut::later_turn, "the task",
         true, false, nullptr,
         fmt::format("{}\nthe task\n\n{}\nadd tests", kResumeLostContext, kCutTurnLead)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        rig.agent_steps = "init s-2\nread\nhang";
        Orchestrator o(std::move(*rig.init));
        kivo_test::LogCapture log;
        SessionRecord& started = kivo_test::start_agent(o, rig, "app:ABC-1", "ABC-1");
        ASSERT_TRUE(o.transport->wait_exit("app:ABC-1", kivo_test::kReadyLimit).value_or(false));
        SessionRecord& r = started;
        r.state = SessionState::failed;
        r.task = c.task;
        r.watchdog = "процесс завершился";
        if (c.turn_cut) {
            r.handed_turn = HandedTurn{.turn = {.text = "add tests", .id = 7, .stored_seq = 3}};
        }
        if (c.turn_waiting) r.input_queue.push_back({.text = "then docs", .id = 8});
        resume_not_taken(o, "app:ABC-1", r, {.cause = c.cause, .cut = c.cut}, "процесс завершился");

        const SessionRecord& after = o.sessions.at("app:ABC-1");
        auto action = rig.actions.recv({}, util::no_wait);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->repo, "app:ABC-1");
        EXPECT_THAT(log.lines_with("не поднялся — агент завершился до старта"),
                    ElementsAre(HasSubstr("key=app:ABC-1")));
        if (c.note_has) {
            EXPECT_EQ(after.state, SessionState::failed);
            EXPECT_THAT(after.watchdog, HasSubstr(c.note_has));
            EXPECT_THAT(after.watchdog, HasSubstr("процесс завершился · разговор не возобновлён"));
            EXPECT_TRUE(after.needs_human);
            EXPECT_EQ(action->decision, "restart-resume-failed");
            continue;
        }
        EXPECT_EQ(action->decision, "restart-resume-fresh");
        EXPECT_EQ(after.state, SessionState::starting);
        EXPECT_THAT(after.watchdog, HasSubstr("задача начата заново"));
        EXPECT_FALSE(o.transport->spec_of("app:ABC-1")->spec.resume_session_id);
        // The fresh conversation is given its task, and the turn cut in flight again.
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return !kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.empty(); }));
        const auto line = nlohmann::json::parse(
            kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.back());
        EXPECT_EQ(line["message"]["content"].back()["text"], c.prompt);
        EXPECT_EQ(after.handed_turn.has_value(), c.turn_cut);
        EXPECT_EQ(after.input_queue.size(), c.turn_waiting ? 1u : 0u);
        (void)o.transport->kill_all(kivo_test::kReadyLimit);
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
