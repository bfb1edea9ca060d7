/*
 * Feeds session and gate events to the orchestrator's handlers and compares what they leave
 * behind: session records, database rows, announcements, ledger actions and published snapshots.
 * The pure helpers are checked by tables of input and expected output, while the handlers get
 * events directly, through the rig's channel, or from a scripted agent process. The rig comes
 * first, since its init is moved into the Orchestrator; a script the agent is to run is set on it
 * before the spawn. Where no process is needed, add_session puts a record in place, and an event
 * reaches it only when both key and generation match.
 */
#include "core/orchestrator/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/stop.h"
#include "core/orchestrator/watchdog.h"
#include "core/transport/stream_json.h"
#include "core/util/log.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using transport::StreamEvent;
using nlohmann::json;

// A fixed wall time in milliseconds. Tests that set the rig's clock to it can compare times
// exactly: a start is kNow itself, an overload pause ends at kNow + 120'000.
constexpr int64_t kNow = 1'700'000'000'000;

// Puts a record straight into the orchestrator's map, with no process behind it, and replaces one
// already under the key. The reference is to the stored record, so a test can set further fields
// through it and later read what a handler changed. The default generation is the one ev uses; a
// test that passes another has to give it to both, or its events count as stale.
SessionRecord& add_session(Orchestrator& o, std::string key, SessionState state, uint64_t gen = 1) {
    SessionRecord r = SessionRecord::fresh(key, gen);
    r.state = state;
    // A pending gate takes its issue from the record:
    // PendingGatesHoldTheSessionUntilTheLastIsResolved looks for this same value in o.pending.
    r.issue = "ABC-7";
    r.repo = "repo";
    return o.sessions.insert_or_assign(key, std::move(r)).first->second;
}

// Wraps one kind of stream event in the envelope a session's process would send. The key and
// generation decide whether the handler accepts it at all.
template <class E>
SessionEvent ev(std::string key, E e, uint64_t gen = 1) {
    return {std::move(key), gen, StreamEvent{std::move(e)}};
}

// Takes out all follow-up operations queued so far, in queue order, without running them. It never
// waits: an empty queue ends the loop. What it returns is gone from the queue, so a second call
// sees only what was queued in between.
std::vector<OrchestratorOp> drain_internal(Orchestrator& o) {
    std::vector<OrchestratorOp> out;
    while (auto op = o.internal_ops.recv({}, util::no_wait)) out.push_back(std::move(*op));
    return out;
}

// Counts the feed rows of all sessions together, so a test with several sessions gets their sum.
int64_t stored_rows(const kivo_test::OrchestratorRig& rig) {
    return kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM stream_events");
}

TEST(GatePrompt, ChoosesTheOperatorTextByToolAndInput) {
    // A question with a header and a described option: the question is expected without the
    // "Вопрос: " prefix of the plainer ones below, and the option's description becomes the
    // verification.
    const json blocker = {{"questions",
                           {{{"header", "Нужен человек"},
                             {"question", "Дай токен"},
                             {"multiSelect", false},
                             {"options", {{{"label", "Продолжить"}, {"description", "проверь вход"}}}}}}}};
    // Only the first question is quoted and the others are counted: three questions give "A?" and
    // "(+2 ещё)".
    const json three = {{"questions", {{{"question", "A?"}}, {{"question", "B?"}}, {{"question", "C?"}}}}};
    // Long enough to push the compact input past the 120 characters of an input label. The opening
    // {"content":" takes 12 of them, so the label keeps 108 of the 200 x's, and no "…" is added.
    const std::string long_value(200, 'x');
    // The rows fix the order of choice. A string "command" wins over "file_path"; a "command" that
    // is a number makes the label the whole compact input, even though a usable "file_path" stands
    // beside it. Questions that are not an array give the general text, and a null input is
    // labelled "null" instead of failing.
    const struct {
        const char* tool;
        json input;
        std::string prompt;
        std::string verification;
    } cases[] = {
        {"AskUserQuestion", blocker, "Дай токен", "проверь вход"},
        {"ExitPlanMode", json::object(), "Агент готов к исполнению — план ждёт «Погнали»", ""},
        {"AskUserQuestion", three, "Вопрос: A? (+2 ещё)", ""},
        {"AskUserQuestion", {{"questions", {{{"question", "A?"}}}}}, "Вопрос: A?", ""},
        {"AskUserQuestion", {{"questions", "A?"}}, "Вопрос оператору", ""},
        {"Bash", {{"command", "ls -la"}, {"file_path", "/x"}}, "Bash: ls -la", ""},
        {"Read", {{"file_path", "/etc/hosts"}}, "Read: /etc/hosts", ""},
        {"Bash", {{"command", 5}, {"file_path", "/x"}}, R"(Bash: {"command":5,"file_path":"/x"})", ""},
        {"Write", {{"content", long_value}}, "Write: " + (R"({"content":")" + long_value).substr(0, 120), ""},
        {"Tool", nullptr, "Tool: null", ""},
    };
    for (const auto& c : cases) {
        auto [prompt, verification] = events::gate_prompt(c.tool, c.input);
        EXPECT_EQ(prompt, c.prompt) << c.input.dump();
        EXPECT_EQ(verification, c.verification) << c.input.dump();
    }
}

TEST(StoredGateEvent, BuildsTheThreeFeedObjects) {
    // One request serves the whole test; only its input is replaced between the checks, so the
    // other fields of the stored object stay as expected here. The session key, the id and the
    // request time are not part of that object.
    gate::GateRequest req{.session_key = "k", .tool_use_id = "t1", .tool_name = "Bash",
                          .action_class = "read-only", .input = {{"command", "ls"}}, .id = 3, .requested_at = 9};
    EXPECT_EQ(events::stored_gate_event(gate::GateRequested{req}),
              json({{"kind", "gate"}, {"tool_use_id", "t1"}, {"tool", "Bash"}, {"cmd", "ls"}, {"input", {{"command", "ls"}}}}));
    req.input = {{"path", "a"}};
    // Neither "command" nor "file_path" is there, so the label falls back to the compact input,
    // here short enough to stay uncut.
    EXPECT_EQ(events::stored_gate_event(gate::GateRequested{req})["cmd"], R"({"path":"a"})");
    // The input is the row's one copy of what the tool was given: whole up to its keep (a large
    // file written), its head past it; "cmd" only names it.
    for (const std::size_t size : {std::size_t{1000}, events::kGateInputKeepBytes + 1}) {
        SCOPED_TRACE(size);
        // The label comes from "file_path" however large "content" is. In the second round the
        // compact text is 65'537 x's plus 33 bytes of keys and punctuation, 65'570 in all, so
        // cut_bytes is 65'570 - 65'536 = 34.
        req.input = {{"content", std::string(size, 'x')}, {"file_path", "/big"}};
        const json stored = events::stored_gate_event(gate::GateRequested{req});
        const std::string text = req.input.dump();
        EXPECT_EQ(stored["cmd"], "/big");
        // The limit applies to the compact text, not to the content alone, so the branch measures
        // the same dump the stored object is cut from.
        if (text.size() <= events::kGateInputKeepBytes) {
            EXPECT_EQ(stored["input"], req.input);
            continue;
        }
        EXPECT_EQ(stored["tool_use_id"], "t1");
        // The head is kept as a string, because a compact text cut in the middle is no longer JSON
        // that could be nested as an object.
        EXPECT_EQ(stored["input"],
                  json({{"truncated",
                         {{"cut_bytes", text.size() - events::kGateInputKeepBytes},
                          {"head", text.substr(0, events::kGateInputKeepBytes)}}}}));
    }
    // A long command is named by its head; the row holds the command once, in the input.
    req.input = {{"command", std::string(events::kGateInputKeepBytes - 100, 'c')}};
    // The command has 65'436 characters and its wrapping 14 more, 65'450 in all: just under the
    // keep, so the input stays whole while the label is cut to 200 characters and "…".
    const json long_command = events::stored_gate_event(gate::GateRequested{req});
    EXPECT_EQ(long_command["cmd"], std::string(events::kCommandLabelChars, 'c') + "…");
    EXPECT_EQ(long_command["input"], req.input);
    // Catches a second copy of the command: with it the row would be about twice the keep, while
    // the label and the other fields fit easily in the 1024 bytes allowed here.
    EXPECT_LE(long_command.dump().size(), events::kGateInputKeepBytes + 1024);
    // A label taken from the compact input is cut at 120 characters with no "…", unlike one taken
    // from a command.
    req.input = {{"big", std::string(500, 'b')}};
    EXPECT_EQ(events::stored_gate_event(gate::GateRequested{req})["cmd"],
              req.input.dump().substr(0, events::kInputLabelChars));

    // The class, the tool and the detail are joined into one reason. Without a detail the colon
    // goes too, as EscalationAndAllowReturnToRunning expects with "deploy (Bash)".
    EXPECT_EQ(events::stored_gate_event(gate::GateEscalated{"k", "t1", {"deploy", "Bash", "make ship"}, 3}),
              json({{"kind", "gate-escalation"}, {"tool_use_id", "t1"}, {"tool", "Bash"}, {"class", "deploy"},
                    {"reason", "deploy (Bash): make ship"}}));

    // Allow and AllowWith are both stored as "approve" and differ only in the message. The ledger
    // uses another word for the same decision: a gate allowed by the operator is "allow" there.
    // The automatic flag is passed through and does not depend on the verdict.
    const struct {
        gate::GateDecision decision;
        bool auto_;
        const char* verdict;
        const char* message;
    } resolved[] = {
        {gate::Allow{}, true, "approve", ""},
        {gate::AllowWith{{{"answers", {{"Q?", "yes"}}}}}, false, "approve", "Q?: yes"},
        {gate::Deny{"nope"}, false, "deny", "nope"},
    };
    for (const auto& c : resolved) {
        EXPECT_EQ(events::stored_gate_event(gate::GateResolved{"k", "t1", c.decision, 3, c.auto_}),
                  json({{"kind", "gate-resolved"}, {"tool_use_id", "t1"}, {"decision", c.verdict},
                        {"message", c.message}, {"auto", c.auto_}}));
    }
}

TEST(OverloadPause, PausesTwoMinutesAndNeverShortensALongerPause) {
    // Not limited before, so the pause is simply set: limited, until now + 120'000.
    TokenWindow fresh;
    events::overload_pause(fresh, kNow);
    EXPECT_TRUE(fresh.limited);
    EXPECT_EQ(fresh.limited_until, kNow + 120'000);

    TokenWindow longer;
    longer.mark_limited(kNow, std::nullopt);  // a usage limit: thirty minutes
    events::overload_pause(longer, kNow);
    // The usage limit ends later than now + 120'000, so the overload must leave its end alone;
    // otherwise spawns would start again while the limit still holds.
    EXPECT_EQ(longer.limited_until, kNow + kCreditCooldownMs);

    // A pause with one second left is the opposite case: it is extended to the full two minutes
    // from now, not to two minutes after its old end.
    TokenWindow shorter;
    shorter.limited = true;
    shorter.limited_until = kNow + 1000;
    events::overload_pause(shorter, kNow);
    EXPECT_EQ(shorter.limited_until, kNow + 120'000);
}

// A real agent process: its init, turn and exit move the record through Running, Idle and its
// end, each stored and announced except the exit.
TEST(SessionEvents, AgentProcessRunsThroughItsStates) {
    // All three agents finish their turn first, so the exit finds an idle session and only the way
    // it ended decides: code 0 is done, any other code or a signal is failed. A signal leaves no
    // exit code, hence the empty optional and the null in the row.
    const struct {
        const char* script;
        SessionState end;
        std::optional<int32_t> code;
        json exit_row;
    } cases[] = {
        {"init s-1\nresult done\nexit 0", SessionState::done, 0,
         json::parse(R"j({"code":0,"kind":"exit","mid_turn":false,"note":"процесс завершился (код выхода 0)","signal":null})j")},
        {"init s-1\nresult done\nexit 3", SessionState::failed, 3,
         json::parse(R"j({"code":3,"kind":"exit","mid_turn":false,"note":"процесс завершился (код выхода 3)","signal":null})j")},
        {"init s-1\nresult done\nsignal 9", SessionState::failed, std::nullopt,
         json::parse(R"j({"code":null,"kind":"exit","mid_turn":false,"note":"процесс завершился (сигнал 9, SIGKILL)","signal":9})j")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A new rig for each script, so rows and sequence numbers start afresh and the counts
        // below hold for each case.
        kivo_test::OrchestratorRig rig;
        rig.agent_steps = c.script;
        rig.clock.set_wall(util::WallTime(std::chrono::milliseconds(kNow)));
        Orchestrator o(std::move(*rig.init));
        store::SessionSpec spec;
        spec.key = "w1:ABC-7";
        spec.dir = rig.tmp.path();
        // Starts the process through the same operation an operator's spawn uses. It has to
        // succeed before the record is looked up, since at() throws on a missing key.
        ASSERT_EQ(apply_operator_op(o, SpawnOp{.spec = spec, .repo = "repo", .issue = "ABC-7"}), LoopControl::proceed);
        const SessionRecord& r = o.sessions.at("w1:ABC-7");

        // Takes exactly one event from the process and handles it, so the state can be examined
        // between init, result and exit. The wait is bounded: an agent that sends nothing fails
        // the expectation instead of hanging the test.
        auto next = [&] {
            auto e = o.session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
            EXPECT_TRUE(e);
            if (e) handle_session_event(o, std::move(*e));
        };
        next();  // init
        EXPECT_EQ(r.state, SessionState::running);
        EXPECT_EQ(r.session_id, "s-1");
        EXPECT_EQ(r.started_at, kNow);
        // The agent's id has to reach three places: the record, the transport's spec and the tabs
        // row in the database.
        EXPECT_EQ(o.transport->spec_of("w1:ABC-7")->session_id, "s-1");
        EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT session_id FROM tabs"), "s-1");
        auto a = rig.announcements.recv({}, util::no_wait);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->key, "w1:ABC-7");
        // The announcement carries the number of the stored row, which the record keeps as its
        // stream_seq; a reader can thus match what it was told with what is stored.
        EXPECT_EQ(a->seq, r.stream_seq);
        EXPECT_EQ(json::parse(a->event)["kind"], "init");

        next();  // result
        EXPECT_EQ(r.state, SessionState::idle);
        // The end of the turn swaps the two times: the turn's start is cleared and the start of
        // idleness is set.
        EXPECT_FALSE(r.started_at);
        EXPECT_TRUE(r.idle_since);
        // The result is the row stored last at this point, and the summary refers to it by number.
        EXPECT_EQ(r.summary_seq, r.last_stored_seq);
        EXPECT_EQ(stored_rows(rig), 2);
        EXPECT_THAT(drain_internal(o), IsEmpty());  // not a goal session, nothing queued

        next();  // exit
        EXPECT_EQ(r.state, c.end);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(stored_rows(rig), 3);
        // The highest seq is the exit's row, the third after init and result. Both sides are
        // parsed, so the order of the keys does not matter.
        EXPECT_EQ(json::parse(kivo_test::query_text(rig.db, "SELECT event FROM stream_events ORDER BY seq DESC LIMIT 1")),
                  c.exit_row);
        // The end state also has to reach the published snapshot, not just the record inside the
        // orchestrator.
        EXPECT_EQ(rig.latest()->sessions.at(0).state, c.end);
    }
}

// What a run of session events left behind, for comparing two ways of handling it.
struct Outcome {
    std::vector<std::string> rows;           // seq, key and event of every stored row
    std::vector<std::string> announcements;  // seq, key and event, in the order offered
    std::vector<std::string> ledger;         // decision of every ledger row, by id
    std::vector<std::string> records;        // per session: stream seqs, state, tokens
    // The orchestrator's snapshot number after the run: handling by groups must advance it exactly
    // as far as handling one by one does.
    uint64_t snapshots = 0;
    // Compares all fields at once, so a field added here becomes part of both grouping tests by
    // itself.
    bool operator==(const Outcome&) const = default;
};

// Queues a mix of stored and unstored, groupable and lone events of two sessions (one of them
// from a finished process) and handles them one by one or as the loop does, by groups. With
// `refuse`, the store refuses every row containing it.
Outcome handle_mix(bool grouped, std::string_view refuse = {}) {
    kivo_test::OrchestratorRig rig;
    // The trigger makes the database itself fail the insert, so the store's own error path is
    // exercised. It has to exist before the first event is handled. The match is by substring:
    // "a7" also hits the texts "a70" to "a79".
    if (!refuse.empty()) {
        kivo_test::exec_sql(rig.db, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON stream_events WHEN "
                                                "instr(NEW.event, '{}') > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                                refuse));
    }
    rig.clock.set_wall(util::WallTime(std::chrono::milliseconds(kNow)));
    Orchestrator o(std::move(*rig.init));
    add_session(o, "a", SessionState::running);
    // Generation 2, so the generation 1 events mixed in below are those of its finished process
    // and must leave no trace.
    add_session(o, "b", SessionState::running, 2);
    // Goes through the transport's own parser, so the events have the form that lines from an
    // agent would give them.
    const auto line = [](std::string_view text) { return transport::stream_json::parse_text(text); };
    // The input token count is the length of the text ("a7" gives 2, "a150" gives 4), so the usage
    // a record ends up with comes from the messages themselves.
    const auto assistant = [&](std::string_view text) {
        return line(json{{"type", "assistant"},
                         {"message", {{"role", "assistant"},
                                      {"content", json::array({{{"type", "text"}, {"text", text}}})},
                                      {"usage", {{"input_tokens", text.size()}, {"output_tokens", 1}}}}}}
                        .dump());
    };
    std::vector<SessionEvent> events;
    // 300 rounds give 600 assistant messages. Session b's are stale in the 43 rounds divisible by
    // 7, which leaves 557, enough for the floor of 500 rows that the comparing test asserts.
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        events.push_back({"a", 1, assistant("a" + n)});
        events.push_back({"b", i % 7 == 0 ? 1u : 2u, assistant("b" + n)});  // gen 1: stale
        // An automatic compaction also writes to the ledger, so a run has ledger rows to compare
        // and not only feed rows.
        if (i % 50 == 10) {
            events.push_back({"a", 1, line(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto"}})")});
        }
        // A plain standard-error line is not stored but still publishes a snapshot, so it shows
        // whether grouping keeps the snapshot count and the order around an event without a row.
        if (i % 40 == 5) events.push_back({"b", 2, StreamEvent{StreamEvent::Stderr{"warning " + n}}});
        // The result ends b's turn, and its next current assistant message sets it running again,
        // so states change in the middle of what might be taken as one group.
        if (i % 30 == 3) {
            events.push_back({"a", 1, line(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"u"}]}})")});
            events.push_back({"b", 2, line(R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})")});
        }
    }
    if (grouped) {
        // Everything is sent before anything is taken: the group handler can only join events that
        // are already waiting. Each send has to succeed, or the two runs would not have seen the
        // same events.
        for (auto& e : events) EXPECT_TRUE(rig.session_tx.send(std::move(e), {}));
        // The handler gets the first event as an argument and takes further waiting ones from the
        // channel itself, so one pass of this loop may use up many events.
        while (auto e = o.session_events.recv({}, util::no_wait)) {
            handle_waiting_session_events(o, std::move(*e));
        }
    } else {
        // The reference run: one event per call, in the same order as the grouped run receives
        // them.
        for (auto& e : events) handle_session_event(o, std::move(e));
    }

    Outcome out;
    const int64_t n = kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM stream_events");
    for (int64_t i = 0; i < n; ++i) {
        // query_text gives one value, so the rows are read one at a time by offset in seq order.
        // The text has the form used for announcements below, "seq key event", which lets the two
        // lists be compared directly.
        out.rows.push_back(kivo_test::query_text(
            rig.db, "SELECT seq || ' ' || session_key || ' ' || event FROM stream_events ORDER BY seq LIMIT 1 OFFSET " +
                        std::to_string(i)));
    }
    while (auto a = rig.announcements.recv({}, util::no_wait)) {
        out.announcements.push_back(std::to_string(a->seq) + " " + a->key + " " + a->event);
    }
    const int64_t actions = kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM actions");
    for (int64_t i = 0; i < actions; ++i) {
        out.ledger.push_back(kivo_test::query_text(
            rig.db, "SELECT decision FROM actions ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)));
    }
    // Besides state and numbers, the record's stored bytes are compared: a row tried in a group
    // and then again alone must not be charged to the stream budget twice.
    for (const auto& [key, r] : o.sessions) {
        out.records.push_back(key + " " + std::to_string(r.stream_seq) + " " + std::to_string(r.last_stored_seq) + " " +
                              std::string(debug_name(r.state)) + " " + std::to_string(r.context_tokens) + " " +
                              std::to_string(r.stream_budget_use.stored_bytes));
    }
    out.snapshots = o.seq;
    return out;
}

TEST(SessionEvents, StoringWaitingEventsTogetherChangesNoRowSeqAnnouncementOrState) {
    const Outcome one_by_one = handle_mix(false);
    const Outcome grouped = handle_mix(true);
    // Guards the comparison itself: two runs that stored little or nothing would be equal too.
    ASSERT_GT(one_by_one.rows.size(), 500u);
    EXPECT_EQ(one_by_one.rows, one_by_one.announcements);  // every stored event offered once
    EXPECT_FALSE(one_by_one.ledger.empty());
    EXPECT_EQ(grouped, one_by_one);
}

TEST(SessionEvents, AGroupTheStoreRefusesIsStoredOneByOneAndCountedOnce) {
    // Every group holding one of these rows fails as a whole and is stored row by row.
    const Outcome one_by_one = handle_mix(false, "a7");
    // The refused text hits eleven messages, "a7" and "a70" to "a79", so most groups of the run
    // need no fallback while a few do.
    const Outcome grouped = handle_mix(true, "a7");
    const Outcome unrefused = handle_mix(false);
    // Fewer rows than without the trigger: the refusal really happened, and the equality below is
    // not that of two undisturbed runs.
    ASSERT_LT(one_by_one.rows.size(), unrefused.rows.size());
    // A refused row is not announced either; otherwise a reader would be told of a number that has
    // no row behind it.
    EXPECT_EQ(one_by_one.rows, one_by_one.announcements);
    EXPECT_EQ(grouped, one_by_one);
}

TEST(SessionEvents, OldGenerationAndUnknownKeyChangeNothing) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    // The record is at generation 2. The first two events below have the right key but generation
    // 1, the third the right generation but a key no record has.
    add_session(o, "k", SessionState::starting, 2);
    const SessionRecord before = o.sessions.at("k");
    handle_session_event(o, ev("k", StreamEvent::Init{"s-1", json::object()}, 1));
    handle_session_event(o, ev("k", StreamEvent::Exit{0}, 1));
    handle_session_event(o, ev("other", StreamEvent::Exit{0}, 2));
    // Compared as SessionSnapshot, the base part of the record. An accepted Init would have set
    // the session id and the state, an accepted Exit the end state.
    EXPECT_EQ(static_cast<const SessionSnapshot&>(o.sessions.at("k")), static_cast<const SessionSnapshot&>(before));
    // No snapshot was published either: an ignored event must not wake those who follow the
    // snapshots.
    EXPECT_EQ(rig.latest()->seq, 0u);
    EXPECT_EQ(stored_rows(rig), 0);
}

// The writer ended an agent that stopped reading its input: the exit says why, and the log names
// the session with it (the writer knows only the process).
TEST(SessionEvents, AnExitTheWriterCausedIsSaidInTheLogWithItsSession) {
    kivo_test::LogCapture logs;
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::running);
    r.turn_in_flight = true;
    add_session(o, "other", SessionState::idle);
    const std::string why = "агент не читает свой ввод — ответов ждёт 3 (30 байт), процесс убит";
    // No exit code, signal 9 and the writer's reason. The reason is what calls for the log line;
    // the plain exit of the other session right after carries none.
    handle_session_event(o, {"k", 1, {StreamEvent::Exit{std::nullopt, 9, why}}});
    handle_session_event(o, {"other", 1, {StreamEvent::Exit{0}}});
    EXPECT_EQ(r.state, SessionState::failed);
    // ElementsAre with a single element also proves that the second exit logged no such line.
    EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                ElementsAre(::testing::HasSubstr(kivo_core::log::format_event(kivo_core::log::Level::warn, "kivo_core::orchestrator",
                                                        "демон убивает процесс сессии",
                                                        {{"key", "k"}, {"why", why}}))));
}

// An agent that floods control requests the daemon does not serve gets each refused, and the
// log one line for the first, then one count per interval and what is left at its process's
// end, not one line per request; another session's refusals count on their own.
TEST(SessionEvents, RefusalsAgentsRepeatAreSummarisedPerSession) {
    kivo_test::LogCapture logs;
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    add_session(o, "k", SessionState::running);
    add_session(o, "j", SessionState::running);
    // Sends one request of a subtype the daemon does not serve, with the ids c0, c1 and so on,
    // which lets the expectations tell which request was the one written out.
    auto refuse = [&](const std::string& key, int n) {
        handle_session_event(
            o, {key, 1, {StreamEvent::ControlRequest{fmt::format("c{}", n), json{{"subtype", "mcp_message"}}}}});
    };
    const auto refused = [&] { return logs.lines_with("control request refused"); };
    for (int n = 0; n < 500; ++n) refuse("k", n);
    refuse("j", 0);
    // 501 refusals, two lines: the first of each session. Were the count shared, j's only refusal
    // would vanish among k's repeats.
    ASSERT_EQ(refused().size(), 2u) << logs.text();
    EXPECT_THAT(refused()[0], ::testing::HasSubstr(
                                  "WARN kivo_core::orchestrator: control request refused key=k "
                                  "request_id=c0 e=\"unsupported control request: subtype mcp_message\""));
    EXPECT_THAT(refused()[1], ::testing::HasSubstr("control request refused key=j request_id=c0"));

    // The tick after the interval writes the count.
    rig.clock.advance(60s);
    (void)watchdog_pass(o);
    // Only k gets a count: 500 refusals less the one already written gives repeated=499. Session j
    // had no repeats, so it adds no line.
    ASSERT_EQ(refused().size(), 3u) << logs.text();
    EXPECT_THAT(refused()[2], ::testing::HasSubstr(
                                  "WARN kivo_core::orchestrator: control request refused key=k "
                                  "repeated=499 within_s=60"));

    // The flood goes on; the process's end writes what it counted since.
    for (int n = 500; n < 520; ++n) refuse("k", n);
    rig.clock.advance(5s);
    handle_session_event(o, {"k", 1, {StreamEvent::Exit{std::nullopt, 9}}});
    // The 20 requests c500 to c519 come after the last count, and the exit follows 5 seconds
    // later. It writes them at once, since no later tick could name a process that is gone.
    ASSERT_EQ(refused().size(), 4u) << logs.text();
    EXPECT_THAT(refused()[3], ::testing::HasSubstr("control request refused key=k repeated=20 within_s=5"));
}

TEST(SessionEvents, ExitAndErrorEndTheProcess) {
    // The same code 0 is a failure in the middle of a turn and a clean end when idle. An exit of
    // unknown status counts as failed, unless the session was released: then it is done, with code
    // 0 and no note.
    const struct {
        bool released;
        SessionState before;  // Running has a turn in flight
        StreamEvent event;
        SessionState after;
        std::optional<int32_t> code;
        std::string note;
        std::string stored;  // the kinds of the rows stored, in order
    } cases[] = {
        {false, SessionState::running, {StreamEvent::Exit{0}}, SessionState::failed, 0,
         "процесс завершился посреди хода (код выхода 0)", "exit input-undelivered"},
        {false, SessionState::running, {StreamEvent::Exit{}}, SessionState::failed, std::nullopt,
         "процесс завершился посреди хода (статус выхода неизвестен)", "exit input-undelivered"},
        {false, SessionState::idle, {StreamEvent::Exit{2}}, SessionState::failed, 2,
         "процесс завершился (код выхода 2)", "exit input-undelivered"},
        {false, SessionState::idle, {StreamEvent::Exit{std::nullopt, 15}}, SessionState::failed,
         std::nullopt, "процесс завершился (сигнал 15, SIGTERM)", "exit input-undelivered"},
        {false, SessionState::idle, {StreamEvent::Exit{0}}, SessionState::done, 0, "",
         "exit input-undelivered"},
        {true, SessionState::idle, {StreamEvent::Exit{}}, SessionState::done, 0, "",
         "exit input-undelivered"},
    };
    for (const auto& c : cases) {
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        SessionRecord& r = add_session(o, "k", c.before);
        r.released = c.released;
        r.turn_in_flight = c.before == SessionState::running;
        // The record is filled with everything that belongs to the process: a deferred setting, a
        // queued turn, a background shell and a pending gate. None of it may outlive the exit.
        r.deferred_model = "opus";
        r.input_queue.push_back({.text = "hi", .images = {}, .id = 1});
        r.bg_shells.push_back({.tool_use_id = "t", .command = "sleep", .shell_id = "b1", .started_at = 1});
        o.pending.push_back({.request_id = "g1", .session_key = "k", .issue = "", .prompt = "p",
                             .verification = "", .seq = 1, .requested_at = 1});
        o.pending.push_back({.request_id = "g2", .session_key = "other", .issue = "", .prompt = "p",
                             .verification = "", .seq = 2, .requested_at = 1});
        handle_session_event(o, {"k", 1, c.event});
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.event.value.index()) << " " << c.note);
        EXPECT_EQ(r.state, c.after);
        EXPECT_EQ(r.exit_code, c.code);
        // The note stays empty for a clean end, so a text here means that something needs
        // explaining to the operator.
        EXPECT_EQ(r.watchdog, c.note);
        EXPECT_FALSE(r.turn_in_flight);
        EXPECT_FALSE(r.deferred_model);
        EXPECT_THAT(r.input_queue, IsEmpty());
        EXPECT_THAT(r.bg_shells, IsEmpty());
        ASSERT_THAT(o.pending, SizeIs(1));  // the ended session's gate is dropped, the other stays
        EXPECT_EQ(o.pending[0].request_id, "g2");
        // The inner query orders the kinds by seq before they are joined, so the text also fixes
        // the order: the exit first, then the turn that was not delivered.
        EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(k, ' ') FROM (SELECT "
                                                "json_extract(event, '$.kind') AS k FROM stream_events ORDER BY seq)"),
                  c.stored);
        // The turn that never reached the agent is kept as such.
        EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT event FROM stream_events WHERE event LIKE '%input-undelivered%'"),
                  R"j({"id":1,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился","text":"hi"})j");
        // Two rows were stored but one snapshot published: publishing goes by the handled event,
        // not by the row.
        EXPECT_EQ(rig.latest()->seq, 1u);
    }
}

// A queued turn that is in the feed already (its hand-over failed before) is referred to when
// its process ends, not stored a second time; one that never reached the feed is kept whole.
TEST(SessionEvents, AnUndeliveredTurnInTheFeedIsReferredToNotStoredAgain) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::idle);
    // stored_seq marks a turn whose text is already in the feed, here as row 7. Its undelivered
    // row carries "for_seq":7 and no text, while the next turn, with no number, carries its text
    // and no "for_seq".
    r.input_queue.push_back({.text = "handed over once", .images = {}, .id = 1, .stored_seq = 7});
    r.input_queue.push_back({.text = "never handed over", .images = {}, .id = 2});
    handle_session_event(o, ev("k", StreamEvent::Exit{1}));
    // The filter leaves out the exit's own row. The two that remain are joined in seq order, which
    // has to be the order of the queue.
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(event, '|') FROM (SELECT event FROM "
                                            "stream_events WHERE event LIKE '%input-undelivered%' ORDER BY seq)"),
              R"j({"for_seq":7,"id":1,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился"})j"
              "|"
              R"j({"id":2,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился","text":"never handed over"})j");
}

// A pipe error is no end of the process: only its exit ends the session. A failed write changes
// nothing (the agent may have closed its input and go on); a failed read of its output leaves
// the daemon blind to it, so it is killed, with the reason in the note its exit then completes.
TEST(SessionEvents, APipeErrorEndsNoSessionOnlyItsExitDoes) {
    const struct {
        const char* name;
        SessionState before;
        // The second field, set to true, marks a failed write. Left out, as in the last row, the
        // error is a failed read of the agent's output.
        StreamEvent::Error error;
        const char* note;
        const char* note_at_exit;  // none: the agent lives on and answers
    } cases[] = {
        {"write, in a turn", SessionState::running, {"stdin: Broken pipe", true}, "", nullptr},
        {"write, idle", SessionState::idle, {"stdin closed", true}, "", nullptr},
        {"read, in a turn", SessionState::running, {"Input/output error"},
         "вывод агента не читается: Input/output error",
         "вывод агента не читается: Input/output error · процесс завершился посреди хода "
         "(сигнал 9, SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        rig.agent_steps = "serve";
        Orchestrator o(std::move(*rig.init));
        // A real process is needed here, because the read case has to kill something and wait for
        // its exit. Its generation comes from the start, so the event below takes it from the
        // record instead of assuming 1.
        SessionRecord& r = kivo_test::start_agent(o, rig, "k", "");
        r.state = c.before;
        r.turn_in_flight = c.before == SessionState::running;
        r.input_queue.push_back({.text = "hi", .images = {}, .id = 1});

        handle_session_event(o, {"k", r.process_gen, {c.error}});

        // Checked right after the error, before any exit is handled. Even in the read case, where
        // the process is killed, the state, the turn and the queue stay as they were until the
        // exit arrives.
        EXPECT_EQ(r.state, c.before);
        EXPECT_EQ(r.watchdog, c.note);
        EXPECT_EQ(r.turn_in_flight, c.before == SessionState::running);
        EXPECT_THAT(r.input_queue, SizeIs(1));  // still the session's: nothing ended
        EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT CAST(count(*) AS TEXT) FROM stream_events"), "0");
        if (c.note_at_exit) {
            // The exit comes from the killed process itself, through the channel. Its note is
            // added to the reason already there, joined by " · ", so the operator sees both the
            // cause and the end.
            ASSERT_TRUE(kivo_test::pump_until(o, [&] { return r.state == SessionState::failed; }));
            EXPECT_EQ(r.watchdog, c.note_at_exit);
        } else {
            // The agent was left alone: it still takes a turn and answers it.
            r.state = SessionState::running;
            // The state was set to running just before, in the idle case too; otherwise waiting
            // for idle would succeed at once and prove nothing about an answer.
            ASSERT_TRUE(o.transport->send_input("k", {.text = "still there?"}));
            ASSERT_TRUE(kivo_test::pump_until(o, [&] { return r.state == SessionState::idle; }));
        }
        (void)o.transport->kill_all(kivo_test::kReadyLimit);
    }
}

TEST(SessionEvents, EndOfTurnQueuesFollowUpsInOrder) {
    // Operations are compared by their place in the variant, which tells their kind and order but
    // not their contents.
    const auto kind = [](const OrchestratorOp& op) { return op.index(); };
    const size_t effort = OrchestratorOp(RespawnEffortOp{}).index();
    const size_t model = OrchestratorOp(RespawnModelOp{}).index();
    const size_t mode = OrchestratorOp(RespawnPermissionModeOp{}).index();
    const size_t deliver = OrchestratorOp(DeliverQueuedOp{}).index();
    const size_t release = OrchestratorOp(ReleaseSessionOp{}).index();
    // Deferred settings go before queued input: a respawn is queued and the input stays, since a
    // turn handed over first would run with the old settings. With all three deferred the order is
    // effort, model, permission mode. A result that ends neither a turn nor a gate wait queues
    // nothing, and a goal session is released only when its result is no error.
    const struct {
        const char* name;
        SessionState state;
        bool turn;
        bool deferred_model;
        bool all_deferred;
        bool queued;
        bool goal;
        bool is_error;
        std::vector<size_t> ops;
    } cases[] = {
        {"queued input", SessionState::running, true, false, false, true, false, false, {deliver}},
        {"deferred model wins over input", SessionState::running, true, true, false, true, false, false, {model}},
        {"all deferred", SessionState::waiting_gate, false, false, true, true, false, false, {effort, model, mode}},
        {"idle without a turn", SessionState::idle, false, false, false, true, false, false, {}},
        {"goal session released", SessionState::running, true, false, false, false, true, false, {release}},
        {"goal session error result", SessionState::running, true, false, false, false, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        // Generation 4 here and in the event below; with ev's default of 1 the result would be
        // dropped as stale.
        SessionRecord& r = add_session(o, "k", c.state, 4);
        r.turn_in_flight = c.turn;
        // The row with everything deferred leaves its deferred_model flag false, so the model has
        // to be set for either flag.
        if (c.deferred_model || c.all_deferred) r.deferred_model = "opus";
        if (c.all_deferred) {
            r.deferred_effort = "high";
            r.deferred_permission_mode = "plan";
        }
        if (c.queued) r.input_queue.push_back({.text = "hi", .images = {}, .id = 1});
        // An entry in session_run_ids is what makes the session a goal session here; the record
        // itself is no different.
        if (c.goal) o.session_run_ids.insert_or_assign("k", "goal-run");
        // An old note, to be cleared by the end of the turn in every case.
        r.watchdog = "прервано оператором";
        handle_session_event(o, ev("k", StreamEvent::Result{.session_id = {}, .subtype = {}, .is_error = c.is_error,
                                                            .raw = {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}},
                                   4));
        std::vector<size_t> got;
        for (const auto& op : drain_internal(o)) got.push_back(kind(op));
        EXPECT_EQ(got, c.ops);
        EXPECT_EQ(r.state, SessionState::idle);
        EXPECT_EQ(r.watchdog, "");
        // 10 input and 5 output tokens. The usage is counted for an error result too, and for one
        // that ends no turn.
        EXPECT_EQ(o.credit.sum, 15u);
        // The handler only queues the respawn. Clearing the model here would leave that operation
        // with nothing to apply.
        if (c.deferred_model) EXPECT_EQ(r.deferred_model, "opus");  // left for the respawn
    }
}

TEST(SessionEvents, ProviderTroubleMarksTheCredit) {
    kivo_test::OrchestratorRig rig;
    rig.clock.set_wall(util::WallTime(std::chrono::milliseconds(kNow)));
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::running);

    // An unstored standard-error line still publishes.
    handle_session_event(o, ev("k", StreamEvent::Stderr{"just noise"}));
    // The line is noise and leaves no row, yet the snapshot number goes from 0 to 1.
    EXPECT_EQ(rig.latest()->seq, 1u);
    EXPECT_FALSE(o.credit.limited);

    handle_session_event(o, ev("k", StreamEvent::Stderr{"API Error: 429 rate limit, resets 5pm"}));
    EXPECT_TRUE(r.rate_limited);
    EXPECT_TRUE(o.credit.limited);
    // The pause is the fixed cooldown from now. The "resets 5pm" in the text becomes only the hint
    // and is not turned into a time.
    EXPECT_EQ(o.credit.limited_until, kNow + kCreditCooldownMs);
    EXPECT_EQ(o.credit.reset_hint, "5pm");

    // An overloaded error result keeps the later end of the usage-limit pause.
    handle_session_event(o, ev("k", StreamEvent::Result{.session_id = {}, .subtype = {}, .is_error = true,
                                                        .raw = {{"result", "API Error: 529 overloaded"}}}));
    // An overload alone would end at kNow + 120'000, before the usage limit does, so the end must
    // not move.
    EXPECT_EQ(o.credit.limited_until, kNow + kCreditCooldownMs);
    // Three events but one row, the result's: even the standard-error line that set the limit is
    // not stored, while all three published a snapshot.
    EXPECT_EQ(stored_rows(rig), 1);
    EXPECT_EQ(rig.latest()->seq, 3u);
    EXPECT_TRUE(rig.latest()->credit.limited);
}

// The init event's id comes back as the value of "--resume": only one of the agent's own shape
// is kept; any other is logged, and the session is up all the same, with nothing to resume.
TEST(SessionEvents, AnInitIdNotOfTheAgentsShapeIsNotKept) {
    // Besides a proper id there is one that reads as a command-line flag, one with a space and a
    // line break, and an empty one. Each of these, passed on as an argument, could be taken for
    // something other than an id.
    const struct {
        std::string id;
        std::optional<std::string> kept;
    } cases[] = {
        {"0b7a0c1e-5d2f-4c3a-9e11-2f6d8a4b7c90", "0b7a0c1e-5d2f-4c3a-9e11-2f6d8a4b7c90"},
        {"--dangerously-skip-permissions", std::nullopt},
        {"s 1\n--bare", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        kivo_test::LogCapture log;
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        SessionRecord& r = add_session(o, "k", SessionState::starting);
        // An id from an earlier process. When the new one is refused, this one must go too, or the
        // next start would resume a conversation the present process is not having.
        r.session_id = "earlier-1";

        handle_session_event(o, ev("k", StreamEvent::Init{c.id, json::object()}));

        EXPECT_EQ(r.state, SessionState::running);
        EXPECT_EQ(r.session_id, c.kept);
        // One line for each refused id, the empty one included, and none for the id that is kept.
        EXPECT_EQ(log.lines_with("session id агента не похож на свой — сессия начнётся заново")
                      .size(),
                  c.kept ? 0u : 1u);
    }
}

TEST(SessionEvents, MessagesTrackShellsTokensCompactionAndInit) {
    kivo_test::OrchestratorRig rig;
    rig.clock.set_wall(util::WallTime(std::chrono::milliseconds(kNow)));
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::starting);
    // Marks a process started without a turn of its own: its init leads to idle instead of
    // running, and the flag is used up by it.
    r.idle_on_init = true;
    o.resume_init_misses["k"] = 1;

    handle_session_event(o, ev("k", StreamEvent::Init{"s-9", json::object()}));
    EXPECT_EQ(r.state, SessionState::idle);  // a resumed process waits for input
    EXPECT_EQ(r.session_id, "s-9");
    EXPECT_FALSE(r.idle_on_init);
    // A successful init forgets the misses counted for this key, so earlier failures to resume do
    // not count against a later attempt.
    EXPECT_FALSE(o.resume_init_misses.contains("k"));

    // Two sums come from this usage. The context is input plus cache reads, 100 + 50 = 150; the
    // turn's tokens are input plus output, 100 + 7 = 107, without the cache. The tool call asks to
    // run in the background, which is what opens a shell entry.
    const json start = {{"usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 50}, {"output_tokens", 7}}},
                        {"content",
                         {{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                           {"input", {{"command", "npm run dev"}, {"run_in_background", true}}}}}}};
    handle_session_event(o, ev("k", StreamEvent::Assistant{.session_id = {}, .parent_tool_use_id = {}, .message = start}));
    // An assistant message proves that a turn is under way, so it moves the idle session to
    // running and sets the start time.
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_EQ(r.started_at, kNow);
    EXPECT_EQ(r.context_tokens, 150u);
    EXPECT_EQ(r.last_turn_tokens, 107u);
    ASSERT_THAT(r.bg_shells, SizeIs(1));
    EXPECT_EQ(r.bg_shells[0].command, "npm run dev");

    // The shell's id exists only in the text of the tool's result. It is matched to the entry by
    // the tool use id "t1" and read without the full stop after it: "b7", not "b7.".
    const json result = {{"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                       {"content", "Command running in background with ID: b7. Output..."}}}}};
    handle_session_event(o, ev("k", StreamEvent::User{.session_id = {}, .parent_tool_use_id = {}, .message = result}));
    EXPECT_EQ(r.bg_shells[0].shell_id, "b7");

    // A KillShell names the shell by the id learned from the result, not by the tool use that
    // started it; without the step before, no entry could be found.
    const json kill = {{"content", {{{"type", "tool_use"}, {"id", "t2"}, {"name", "KillShell"}, {"input", {{"shell_id", "b7"}}}}}}};
    handle_session_event(o, ev("k", StreamEvent::Assistant{.session_id = {}, .parent_tool_use_id = {}, .message = kill}));
    EXPECT_THAT(r.bg_shells, IsEmpty());

    // A manual compaction is stored and put in the ledger but does not set the flag: the operator
    // chose it, so no reseating follows. Only the automatic one below sets the flag and the note.
    handle_session_event(o, ev("k", StreamEvent::CompactBoundary{.session_id = {}, .trigger = "manual", .raw = json::object()}));
    EXPECT_FALSE(r.auto_compact_seen);
    handle_session_event(o, ev("k", StreamEvent::CompactBoundary{.session_id = {}, .trigger = "auto", .raw = json::object()}));
    EXPECT_TRUE(r.auto_compact_seen);
    EXPECT_EQ(r.watchdog, "auto-compact детектирован — принудительная пересадка");
    auto first = rig.actions.recv({}, util::no_wait);
    auto second = rig.actions.recv({}, util::no_wait);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->decision, "compact-manual");
    EXPECT_EQ(first->why, "ручной /compact — оператор очистил окно, пересадка не нужна");
    EXPECT_EQ(second->decision, "compact-detected");
    EXPECT_EQ(second->auto_, "context");

    // One row for each of the six events: init, assistant, user, assistant and the two
    // compactions.
    EXPECT_EQ(stored_rows(rig), 6);
    EXPECT_EQ(r.stream_seq, r.last_stored_seq);
    EXPECT_EQ(r.stream_seq, kivo_test::query_int(rig.db, "SELECT MAX(seq) FROM stream_events"));
}

TEST(GateEvents, PendingGatesHoldTheSessionUntilTheLastIsResolved) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::running);
    // Both requests have the same tool and input and differ in the tool use id and the row id,
    // which are all that can tell them apart.
    const auto requested = [](std::string id, int64_t seq) {
        return gate::GateRequested{{.session_key = "k", .tool_use_id = std::move(id), .tool_name = "Bash",
                                    .action_class = "net", .input = {{"command", "curl x"}}, .id = seq,
                                    .requested_at = 77}};
    };
    handle_gate_event(o, requested("t1", 1));
    handle_gate_event(o, requested("t2", 2));
    handle_gate_event(o, requested("t2", 2));  // a re-publish replaces, never duplicates
    EXPECT_EQ(r.state, SessionState::waiting_gate);
    ASSERT_TRUE(r.gate_wait);
    EXPECT_EQ(r.gate_wait->class_, "net");
    // Three requests were handled and two are held. The database table below has to agree with
    // this list.
    ASSERT_THAT(o.pending, SizeIs(2));
    EXPECT_EQ(o.pending[0].prompt, "Bash: curl x");
    EXPECT_EQ(o.pending[0].issue, "ABC-7");
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM pending_questions"), 2);

    handle_gate_event(o, gate::GateResolved{"k", "t1", gate::Allow{}, 1, false});
    // One gate is resolved and one still open: going back to running now would hide that the agent
    // is still blocked on t2.
    EXPECT_EQ(r.state, SessionState::waiting_gate);
    EXPECT_TRUE(r.gate_wait);
    handle_gate_event(o, gate::GateResolved{"k", "t1", gate::Allow{}, 1, false});  // ledger row only once
    handle_gate_event(o, gate::GateResolved{"k", "t2", gate::Deny{"no"}, 2, true});
    // The last decision sets the state. This one is a Deny and leaves the session idle; an Allow
    // in the same place sets it running, as EscalationAndAllowReturnToRunning checks.
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_FALSE(r.gate_wait);
    EXPECT_THAT(o.pending, IsEmpty());
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM pending_questions"), 0);

    // Three resolutions were handled but two ledger rows written: the repeated one for t1 finds
    // its gate gone and adds none.
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM actions"), 2);
    auto allow = rig.actions.recv({}, util::no_wait);
    auto deny = rig.actions.recv({}, util::no_wait);
    ASSERT_TRUE(allow && deny);
    EXPECT_EQ(allow->decision, "allow");
    EXPECT_EQ(allow->auto_, "operator");
    EXPECT_EQ(deny->decision, "deny");
    EXPECT_EQ(deny->why, "no");
    EXPECT_EQ(deny->auto_, "auto");
    // The feed does count repeats: three requests and three resolutions give six rows and six
    // snapshots.
    EXPECT_EQ(stored_rows(rig), 6);
    EXPECT_EQ(rig.latest()->seq, 6u);
}

// A request still on its way when its process ended (the gates of a process are closed at its
// end, but the bus may hold a Requested a moment longer): it is closed as those were, and the
// ended session does not go back to waiting for it.
TEST(GateEvents, ARequestOfAProcessThatHasEndedIsClosedAndHoldsNothing) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::failed);
    const gate::GateRequest request{.session_key = "k", .tool_use_id = "t1", .tool_name = "Bash",
                                    .action_class = "safe-reversible", .input = {{"command", "ls"}},
                                    .id = 0, .requested_at = 5};
    // The row is put in the store first, as a real request's would be, because the late event is
    // to be closed there. The store assigns the id, so the published copy has to take it over from
    // the 0 it started with.
    auto stored = rig.gates->store().insert(request);
    ASSERT_TRUE(stored);
    gate::GateRequest published = request;
    published.id = stored->id;
    handle_gate_event(o, gate::GateRequested{published});
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_FALSE(r.gate_wait);
    EXPECT_THAT(o.pending, IsEmpty());
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM pending_questions"), 0);
    // The closing is written to the gate's own row with its reason, so the gate is not left open
    // for the next start to find.
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT decision_message FROM gates WHERE tool_use_id = 't1'"),
              "agent process ended");
    // The closing also sends a resolution of its own on the bus: a Deny with the same reason,
    // marked as automatic, since no operator decided.
    auto resolved = rig.registry_bus->recv({}, util::no_wait);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, gate::GateEvent(gate::GateResolved{"k", "t1", gate::Deny{"agent process ended"},
                                                            stored->id, true}));
}

// A request whose row is stored but whose Requested the orchestrator has not taken yet when its
// session's gates are closed (the bus still holds it) is closed with the others, as they are:
// left pending, it would be offered to the operator for a process that is gone (or for the
// key's next process, which never asked), and the next start would say the restart cut it off.
// Deleted, replaced by a new process and killed are the ways the record goes or lives on.
TEST(GateEvents, ARequestStillOnTheBusWhenItsSessionsGatesAreClosedIsClosedWithThem) {
    struct Case {
        const char* name;
        // The way in which the session's gates are closed. It runs while the request is only in
        // the store, before the orchestrator has heard of it.
        std::function<void(Orchestrator&)> close;
        const char* resolved_by;
        std::optional<SessionState> after;  // the record's state after the late Requested
    };
    // The replaced case sets the state to starting by hand, because no new process is actually
    // spawned. The killed case stays running: killing does not end the record, only the exit
    // would, and none comes here.
    const Case cases[] = {
        {"deleted", [](Orchestrator& o) { delete_session(o, "k"); }, "deleted", std::nullopt},
        {"replaced",
         [](Orchestrator& o) {
             forget_process(o, "k", gate::closing::replaced);
             o.sessions.at("k").state = SessionState::starting;
         },
         "replaced", SessionState::starting},
        {"killed", [](Orchestrator& o) { kill_session(o, "k", std::nullopt, false, std::nullopt); },
         "killed", SessionState::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::OrchestratorRig rig;
        Orchestrator o(std::move(*rig.init));
        add_session(o, "k", SessionState::running);
        const gate::GateRequest request{.session_key = "k", .tool_use_id = "t1", .tool_name = "Bash",
                                        .action_class = "safe-reversible", .input = {{"command", "rm x"}},
                                        .id = 0, .requested_at = 5};
        auto stored = rig.gates->store().insert(request);
        ASSERT_TRUE(stored);
        gate::GateRequest published = request;
        published.id = stored->id;

        // The order is the point of the test: the gates are closed first, and the Requested
        // arrives afterwards for a row that is already resolved.
        c.close(o);
        handle_gate_event(o, gate::GateRequested{published});

        EXPECT_THAT(o.pending, IsEmpty());
        EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM pending_questions"), 0);
        // The row keeps the reason of the first closing. Had the late event closed it again,
        // resolved_by would name something else.
        EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT status || '|' || resolved_by FROM gates "
                                                "WHERE tool_use_id = 't1'"),
                  std::string("denied|") + c.resolved_by);
        // A deleted session has no record to look at; for the others the late request must neither
        // change the state nor set a wait.
        if (c.after) {
            ASSERT_TRUE(o.sessions.contains("k"));
            EXPECT_EQ(o.sessions.at("k").state, *c.after);
            EXPECT_FALSE(o.sessions.at("k").gate_wait);
        }
    }
}

TEST(GateEvents, EscalationAndAllowReturnToRunning) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    SessionRecord& r = add_session(o, "k", SessionState::running);
    // The plan tool has an empty input, so its prompt is the fixed text for a plan and not a label
    // made from the input.
    handle_gate_event(o, gate::GateRequested{{.session_key = "k", .tool_use_id = "t1", .tool_name = "ExitPlanMode",
                                              .action_class = "plan", .input = json::object(), .id = 1, .requested_at = 5}});
    handle_gate_event(o, gate::GateEscalated{"k", "t1", {"deploy", "Bash", std::nullopt}, 1});
    EXPECT_EQ(r.gate_escalation, "deploy (Bash)");
    // An escalation is noted on the record and leaves the pending gate's prompt as it was.
    EXPECT_EQ(o.pending.at(0).prompt, "Агент готов к исполнению — план ждёт «Погнали»");
    handle_gate_event(o, gate::GateResolved{"k", "t1", gate::Allow{}, 1, false});
    EXPECT_EQ(r.state, SessionState::running);
}

TEST(SessionEvents, PermissionRequestStartsAGateTask) {
    kivo_test::OrchestratorRig rig;
    Orchestrator o(std::move(*rig.init));
    add_session(o, "k", SessionState::running);
    // Only "can_use_tool" opens a gate. The "interrupt" after it is a subtype the daemon does not
    // serve, so it adds no task and the count below stays at one.
    handle_session_event(o, ev("k", StreamEvent::ControlRequest{"r-1", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"},
                                                                         {"input", {{"command", "rm -rf /tmp/x"}}}}}));
    handle_session_event(o, ev("k", StreamEvent::ControlRequest{"r-2", {{"subtype", "interrupt"}}}));
    ASSERT_THAT(o.gate_tasks["k"], SizeIs(1));
    EXPECT_EQ(rig.latest()->seq, 0u);  // no snapshot for a permission request
    // The request carried no tool-use id: the gate is stored under "{key}:{request id}".
    EXPECT_TRUE(kivo_test::eventually([&] {
        // The lookup can fail, and can also succeed with no row yet, so both layers are checked.
        // The task stores the gate in its own time, which is why this is polled.
        auto id = rig.gates->store().id_of("k:r-1");
        return id && id->has_value();
    }));
    // No decision arrives in this test, so the task is aborted here and not left waiting while the
    // orchestrator and the rig are taken down.
    for (auto& t : o.gate_tasks["k"]) t.abort();
}

}  // namespace
}  // namespace kivo_core::orchestrator
