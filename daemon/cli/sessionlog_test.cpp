/*
 * Exercises the session transcript viewer end to end: rows go into a database on disk through a
 * writing store, and the viewer reads them back over a separate read-only connection, as text, as
 * JSON or through the subcommand. Sequence numbers in the expected output come from the order of
 * the event insertions, which count up from 1 across runs and session keys in a fresh database, so
 * an insertion added in the middle of a test shifts the numbers after it. A good part of the tests
 * is about which rows belong to which session when several sessions share one key. The last ones
 * cover the content and escaping helpers, then the arguments and failures of the subcommand.
 */
#include "daemon/cli/sessionlog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/orchestrator/events.h"
#include "core/store/gate_store.h"
#include "core/util/json_write.h"
#include "tests/support/db_probe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using kivo_core::store::ActionRow;
using kivo_core::store::RunStore;
using kivo_core::store::SqliteGateStore;
using kivo_core::store::TabRow;

// A daemon database on disk, written through the run store and read back the way the
// subcommand reads it: through its own read-only connection.
class SessionLogTest : public testing::Test {
  protected:
    // Runs before each test body on a fixture of its own, so a test starts from an empty database.
    // The writing open has to come first: the read-only opens later on need the file and its
    // tables to exist.
    void SetUp() override {
        auto db = SqliteGateStore::open(db_path());
        ASSERT_TRUE(db) << db.error().text();
        auto store = RunStore::create(*db);
        ASSERT_TRUE(store) << store.error().text();
        writer_.emplace(std::move(*store));
    }

    // The file name is part of the contract with the subcommand, which is given a directory and
    // looks for core.db inside it.
    std::string db_path() const { return dir_ / "core.db"; }

    // The text is stored as given, so a test can also store rows that are not JSON. A failed
    // ASSERT here ends this helper alone; the calling test is marked as failed but runs on.
    void event(std::string_view run, std::string_view key, std::string_view text) {
        ASSERT_TRUE(writer_->insert_stream_event(run, key, text));
    }
    // The same session may have a tab under several runs; the run chosen here decides whether the
    // viewer takes it, as the full session shows with its "daemon" and "goal-1" tabs.
    void tab(std::string_view run, const TabRow& row) {
        ASSERT_TRUE(writer_->upsert_tab(run, row));
    }
    // Rows come back in the ledger by id, so the order of the calls is the order of the expected
    // lines, not the value of the "at" field.
    void action(std::string_view run, const ActionRow& row) {
        ASSERT_TRUE(writer_->insert_action(run, row));
    }

    // Opens a new connection at each call, so a view taken after further insertions includes them.
    // Tests rely on this when they store more rows and ask again.
    RunStore reader() const {
        auto rs = RunStore::open_read_only(db_path());
        EXPECT_TRUE(rs) << rs.error().text();
        return std::move(*rs);
    }

    // Folds the two layers of the result into one string: a store failure fails the test here,
    // while a session that was not found gives the marker text, which the caller's comparison then
    // rejects.
    std::string transcript(std::string_view session_id) {
        auto text = render_session_log(reader(), session_id);
        EXPECT_TRUE(text) << text.error().text();
        return text && *text ? **text : "<not found>";
    }

    // Keeps the two streams apart, so a test can require that a failure prints nothing to the
    // output and a success nothing to the errors.
    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Takes the arguments as they follow the subcommand's word; the vector converts to the span
    // that the entry point expects and outlives the call.
    Run run(std::vector<std::string> args) {
        std::ostringstream out, err;
        int status = run_session_log(args, out, err);
        return {status, out.str(), err.str()};
    }

    // One session with every kind of transcript line, a non-JSON row, noise from other
    // sessions and runs, and a ledger with one attention decision.
    void write_full_session() {
        // Takes sequence number 1 under the same run but another key and session, which is why the
        // expected timeline begins at 2.
        event("goal-1", "other", R"({"kind":"init","session_id":"sess-0","raw":{"model":"m"}})");
        // A row that does not parse and comes before the init. It must not break the view or be
        // dropped: it shows as "unknown  null" and counts among the events.
        event("goal-1", "w1", "not json {");
        // The cwd is a number on purpose: a field of the wrong type is shown as "?", just like a
        // missing one.
        event("goal-1", "w1",
              R"({"kind":"init","session_id":"sess-1","raw":{"model":"claude-a","cwd":7}})");
        // Runs of blanks and line breaks shrink to one space, so a message of several lines still
        // takes one line of the timeline: "fix the bug".
        event("goal-1", "w1",
              R"({"kind":"user","session_id":"sess-1","message":{"content":"fix   the\n bug"}})");
        // Five blocks, three shown: the text is trimmed and squeezed, the thinking gets its mark
        // and the tool its arrow, while the image and the block without a type leave no trace and
        // no separator. Model A becomes the one later main-thread messages are compared with.
        event(
            "goal-1", "w1",
            R"({"kind":"assistant","session_id":"sess-1","parent_tool_use_id":null,"message":{"model":"A","content":[)"
            R"({"type":"text","text":" Looking\tnow "},{"type":"thinking","thinking":"hmm\n\nok"},)"
            R"({"type":"tool_use","name":"Bash"},{"type":"image"},{"text":"no type"}]}})");
        // A non-null parent_tool_use_id marks a subagent's message. Its model C stays out of the
        // comparison: the next main message, from B, is reported as A→B, and the summary counts
        // one model change, not two.
        event(
            "goal-1", "w1",
            R"({"kind":"assistant","parent_tool_use_id":"tu-1","message":{"model":"C","content":"sub  work"}})");
        // A tool result may hold a list of its own; its texts "a\n" and "b" come out as "a b" and
        // its image is left out. The tool whose name is a number shows as "?".
        event("goal-1", "w1",
              R"({"kind":"user","message":{"content":[{"type":"tool_result","content":[)"
              R"({"type":"text","text":"a\n"},{"type":"image"},{"type":"text","text":"b"}]},)"
              R"({"type":"tool_use","name":5}]}})");
        // The first main-thread message from a model other than A, so its line carries the change
        // mark in front of the text. Its content is a plain string, not a list of blocks.
        event("goal-1", "w1", R"({"kind":"assistant","message":{"model":"B","content":"Done."}})");
        // A control request is shown as waiting for approval and is the one row behind "waiting:1"
        // in the summary.
        event("goal-1", "w1", R"({"kind":"control-request","request_id":"req-1","request":{}})");
        // With no compact_metadata under "raw" and a null trigger beside it, the line falls back
        // to "trigger=auto".
        event("goal-1", "w1", R"({"kind":"compact-boundary","raw":{},"trigger":null})");
        // Two triggers disagree here: the one inside compact_metadata wins, so the line says
        // "manual" and not "x". Both compactions count as anomalies.
        event(
            "goal-1", "w1",
            R"({"kind":"compact-boundary","raw":{"compact_metadata":{"trigger":"manual"},"trigger":"x"}})");
        // The subtype goes into the brackets and the result text is squeezed to one line. Because
        // is_error is true, the row also gives "errors:1".
        event(
            "goal-1", "w1",
            R"({"kind":"result","is_error":true,"subtype":"error_during_execution","raw":{"result":"boom\n again"}})");
        // A null subtype leaves the brackets empty rather than removing them, and a result without
        // an error adds nothing to the anomalies.
        event("goal-1", "w1",
              R"({"kind":"result","is_error":false,"subtype":null,"raw":{"result":"all good"}})");
        // A kind with no rendering of its own is shown under its own name with its "raw" as
        // compact JSON: keys sorted, and blanks squeezed inside the strings too, so "x  y" becomes
        // "x y".
        event("goal-1", "w1", R"({"kind":"system-status","raw":{"b":"x  y","a":1}})");
        // The kind is a number, so it cannot serve as a label, and there is no "raw" to print: the
        // line is the same as that of the row that did not parse.
        event("goal-1", "w1", R"({"kind":5})");
        // The tab's issue as a key of the daemon run: not this session's events once an
        // event names the session.
        event("daemon", "KIV-7", R"({"kind":"user","message":{"content":"wrong"}})");
        // Written by SQL because the store's own insertion picks the number itself. Six digits
        // exceed the five-wide column, which shows that the width is a minimum: the number is
        // printed whole and pushes the line to the right.
        kivo_test::exec_sql(
            writer_->handle(),
            "INSERT INTO stream_events(seq, run_id, session_key, event) "
            "VALUES (123456, 'goal-1', 'w1', '{\"kind\":\"hook\",\"needsInput\":false,"
            "\"signal\":\"idle\",\"task\":null,\"todos\":null}')");

        // The tab whose issue, repo and time reach the transcript's header; its issue also selects
        // the ledger rows.
        tab("daemon", {.repo = "acme/api",
                       .session_id = "sess-1",
                       .issue = "KIV-7",
                       .updated_at = "1700000000"});
        // The same session under a goal's run, with another repo and issue. None of it may show up
        // in the header, so the choice of tab depends on the run as well as the session.
        tab("goal-1",
            {.repo = "acme/web", .session_id = "sess-1", .issue = "OTHER", .updated_at = "1"});
        // The one decision of this ledger that counts as an escalation, which gives it the warning
        // sign and "escalations:1". The line break in its reason is squeezed away like that of a
        // message.
        action("daemon", {.at = "1700000100",
                          .repo = "acme/api",
                          .issue = "KIV-7",
                          .request_id = "req-1",
                          .decision = "merge-conflict",
                          .why = "rebase\n  failed",
                          .auto_ = "scheduler"});
        // Positional form of the same row: at, repo, issue, request id, decision, why, auto. The
        // fields are all strings, so a swapped pair would still compile.
        action("daemon", {"1700000200", "acme/api", "KIV-7", "", "verify-pass", "suite green", ""});
        // Two rows that must stay out of the ledger: this one has the right run but another issue,
        // the next one the right issue but another run.
        action("daemon", {"1", "", "KIV-8", "", "merge-escalation", "", ""});
        action("goal-1", {"2", "", "KIV-7", "", "gate-timeout-park", "", ""});
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the database file is thus closed while its directory still exists.
    kivo_test::TempDir dir_;
    // Optional because the store comes from a call that can fail and is made in SetUp, after the
    // fixture has been constructed.
    std::optional<RunStore> writer_;
};

// Compares the whole text, so spacing and section order are fixed too. The 15 events are numbers 2
// to 15 plus 123456; number 1 and the issue-keyed row, number 16, belong elsewhere. The anomalies
// add up as 2 + 1 + 1 + 1 + 1 = 6.
TEST_F(SessionLogTest, TranscriptShowsEveryEventKindLedgerAndAnomalies) {
    write_full_session();
    EXPECT_EQ(transcript("sess-1"),
              "═══ session sess-1 ═══\n"
              "issue:    KIV-7\n"
              "repo:     acme/api\n"
              "updated:  1700000000\n"
              "\n"
              "─── timeline ───\n"
              "[    2] unknown  null\n"
              "[    3] init       session sess-1 · model claude-a · cwd ?\n"
              "[    4] user       fix the bug\n"
              "[    5] assistant  Looking now | (thinking) hmm ok | → tool Bash\n"
              "[    6]   ↳ subagent [C] sub work\n"
              "[    7] user       ← tool_result a b | → tool ?\n"
              "[    8] assistant  ⚠ MODEL CHANGE A→B · Done.\n"
              "[    9] control    ⏸ WAITING (approval) · req req-1\n"
              "[   10] ⚠ AUTO-COMPACT  trigger=auto\n"
              "[   11] ⚠ AUTO-COMPACT  trigger=manual\n"
              "[   12] result     ⚠ ERROR [error_during_execution] boom again\n"
              "[   13] result     [] all good\n"
              "[   14] system-status  {\"a\":1,\"b\":\"x y\"}\n"
              "[   15] unknown  null\n"
              "[123456] hook       idle\n"
              "\n"
              "─── decision-ledger (issue KIV-7) ───\n"
              "1700000100  ⚠ merge-conflict  — rebase failed\n"
              "1700000200  verify-pass  — suite green\n"
              "\n"
              "─── summary ───\n"
              "events: 15   decisions: 2   anomalies: 6 (auto-compact:2 errors:1 waiting:1 "
              "escalations:1 model-changes:1)\n");
}

// What never reached the agent or the journal: a turn in the feed already is referred to, a
// queued one shown, and the rows a budget dropped counted.
TEST_F(SessionLogTest, UndeliveredTurnsAndDroppedRowsAreShownAsSuch) {
    event("daemon", "w1", R"({"kind":"init","session_id":"sess-3","raw":{}})");
    // Has for_seq but no text: the line can point to the turn by its number, here "ход [2]",
    // instead of repeating it.
    event("daemon", "w1",
          R"({"for_seq":2,"id":1,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился"})");
    // The opposite shape, text without for_seq: the turn stands nowhere else in the journal, so
    // its words are printed.
    event("daemon", "w1",
          R"({"id":2,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился","text":"later"})");
    event("daemon", "w1", R"({"dropped_bytes":4096,"dropped_rows":12,"kind":"budget-dropped"})");
    // Same id and for_seq as the first row; "cut" alone changes the wording from not delivered to
    // broken off without an answer, and the reason still follows in parentheses.
    event("daemon", "w1",
          R"({"cut":true,"for_seq":2,"id":1,"image_count":0,"kind":"input-undelivered","reason":"сессия удалена"})");
    event("daemon", "w1", R"({"kind":"released","note":"освобождена целью после хода"})");
    const std::string log = transcript("sess-3");
    // A turn its process was given and ended in is no turn that never reached it; a goal's
    // release says why its session ended.
    EXPECT_NE(log.find("] input      ✗ ход оборван без ответа (сессия удалена) · ход [2]\n"),
              std::string::npos)
        << log;
    // The searches start at "] " and end with a line break, so they fix the label and the full
    // text of the row but leave its number open.
    EXPECT_NE(log.find("] release    освобождена целью после хода\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] input      ✗ не доставлен (процесс агента завершился) · ход [2]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] input      ✗ не доставлен (процесс агента завершился) · later\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] journal    ✗ бюджет журнала исчерпан — не сохранено строк: 12 (4096 байт)\n"),
              std::string::npos)
        << log;
}

// What the agent's hooks and its task lines report is printed, not a missing "raw".
TEST_F(SessionLogTest, HookAndTaskRowsPrintWhatTheyReport) {
    // Pairs a stored row with what should follow its number in the timeline.
    struct Case {
        const char* stored;
        const char* line;
    };
    const Case cases[] = {
        {R"({"kind":"hook","needsInput":true,"signal":"needs_input","task":null,"todos":null})",
         "hook       needs_input"},
        {R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":[)"
         R"({"content":"a","status":"done"},{"content":"b","status":"pending"}]})",
         "hook       todos · дел в списке: 2"},
        {R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"content":"Собрать)"
         R"(  отчёт","id":"7","op":"create","status":"pending"},"todos":null})",
         "hook       todos · задача create: Собрать отчёт"},
        {R"({"kind":"hook","signal":5})", "hook       ?"},
        {R"({"agents":[],"kind":"task","lastTool":"Bash","phase":"progress","session_id":"sess-4",)"
         R"("status":"running","subagent_type":null,"task_id":"t-1","title":"Прогнать\nтесты",)"
         R"("tool_use_id":"tu-1","usage":null})",
         "task       [progress] Прогнать тесты · running"},
        {R"({"kind":"task","phase":"started","title":null,"status":null})", "task       [started] "},
    };
    event("daemon", "w4", R"({"kind":"init","session_id":"sess-4","raw":{}})");
    // The rows follow the init under the same key, so those that name no session still count as
    // part of sess-4.
    for (const Case& c : cases) event("daemon", "w4", c.stored);
    const std::string log = transcript("sess-4");
    for (const Case& c : cases) {
        // The bracket before and the line break after make this a match of the whole line: extra
        // text at its end, such as a leftover separator, would fail it.
        EXPECT_NE(log.find(std::string("] ") + c.line + "\n"), std::string::npos) << c.line << "\n" << log;
    }
}

// The exact comparison fixes the indent of two spaces, the sorted keys and the absence of a final
// line break, which the subcommand adds itself. "escalation" is not stored but derived from the
// decision: true for merge-conflict, false for verify-pass.
TEST_F(SessionLogTest, JsonFormSortsKeysParsesEventsAndMarksEscalations) {
    // The keys are stored with session_id before kind; the expected output has them sorted, since
    // the event is parsed and written anew rather than copied as text.
    event("daemon", "KIV-9", R"({"session_id":"sess-2","kind":"user","message":{"content":"hi"}})");
    // Text that does not parse becomes a null event, while the row itself stays, with its number
    // and key, so no gap appears in the sequence.
    event("daemon", "KIV-9", "oops");
    tab("daemon",
        {.repo = "acme/cli", .session_id = "sess-2", .issue = "KIV-9", .updated_at = "1700000300"});
    action("daemon", {"1700000400", "acme/cli", "KIV-9", "", "merge-conflict", "conflict in a.rs",
                      "scheduler"});
    // Its repo is empty while the tab's is "acme/cli", yet it is expected in the ledger: the issue
    // ties the row to the session, not the repo.
    action("daemon", {"1700000500", "", "KIV-9", "r-2", "verify-pass", "", ""});

    // Two checks for two layers: the outer one is false on a store failure, the inner one when no
    // session was found.
    auto text = session_log_json(reader(), "sess-2");
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, R"({
  "actions": [
    {
      "at": "1700000400",
      "auto": "scheduler",
      "decision": "merge-conflict",
      "escalation": true,
      "issue": "KIV-9",
      "repo": "acme/cli",
      "request_id": "",
      "why": "conflict in a.rs"
    },
    {
      "at": "1700000500",
      "auto": "",
      "decision": "verify-pass",
      "escalation": false,
      "issue": "KIV-9",
      "repo": "",
      "request_id": "r-2",
      "why": ""
    }
  ],
  "events": [
    {
      "event": {
        "kind": "user",
        "message": {
          "content": "hi"
        },
        "session_id": "sess-2"
      },
      "seq": 1,
      "session_key": "KIV-9"
    },
    {
      "event": null,
      "seq": 2,
      "session_key": "KIV-9"
    }
  ],
  "session_id": "sess-2",
  "tab": {
    "issue": "KIV-9",
    "repo": "acme/cli",
    "session_id": "sess-2",
    "updated_at": "1700000300"
  }
})");
}

// With no tab there is no issue to look up and no gate event to follow, so the ledger is empty and
// its heading shows an empty issue. The session is found all the same.
TEST_F(SessionLogTest, EventsWithoutTabHaveNoLedgerAndJsonTabIsNull) {
    event("goal-2", "w9",
          R"({"kind":"init","session_id":"sess-5","raw":{"model":"M","cwd":"/w"}})");
    EXPECT_EQ(transcript("sess-5"),
              "═══ session sess-5 ═══\n"
              "(no tab — events only)\n"
              "\n"
              "─── timeline ───\n"
              "[    1] init       session sess-5 · model M · cwd /w\n"
              "\n"
              "─── decision-ledger (issue ) ───\n"
              "(no decisions)\n"
              "\n"
              "─── summary ───\n"
              "events: 1   decisions: 0   anomalies: 0 (auto-compact:0 errors:0 waiting:0 "
              "escalations:0 model-changes:0)\n");
    // The "tab" key stays in the JSON with a null value, so a reader can rely on its presence.
    auto json = session_log_json(reader(), "sess-5");
    ASSERT_TRUE(json && *json);
    EXPECT_NE((**json).find("\"tab\": null"), std::string::npos) << **json;
}

// The stored event names no session, so sess-3 can only be reached through its tab, whose issue
// KIV-10 is then used as the session key under the daemon run.
TEST_F(SessionLogTest, TabWithoutMatchingEventsFallsBackToItsIssueUnderTheDaemonRun) {
    event("daemon", "KIV-10", R"({"kind":"user","message":{"content":"via tab"}})");
    tab("daemon", {.repo = "r1", .session_id = "sess-3", .issue = "KIV-10", .updated_at = "5"});
    // A tab whose issue has no events at all: a tab alone is enough for the session to count as
    // found.
    tab("daemon", {.repo = "r2", .session_id = "sess-4", .issue = "KIV-11", .updated_at = "6"});

    auto located = locate_session(reader(), "sess-3");
    ASSERT_TRUE(located && *located);
    ASSERT_EQ((*located)->events.size(), 1u);
    EXPECT_EQ((*located)->events[0].session_key, "KIV-10");

    // An empty timeline prints a placeholder line, so the section is not mistaken for one that was
    // cut off.
    const std::string empty = transcript("sess-4");
    EXPECT_NE(empty.find("─── timeline ───\n(no stream events)\n\n"), std::string::npos) << empty;
}

TEST_F(SessionLogTest, UnknownSessionIsNotFound) {
    write_full_session();
    // Three misses: an unknown session id, an empty one, which must not match the many rows that
    // name no session, and an issue-like key under which nothing was stored.
    for (auto id : {"sess-9", "", "KIV-99"}) {
        auto located = locate_session(reader(), id);
        // Not found is a successful answer with an empty optional inside; only a failing store
        // gives an error.
        ASSERT_TRUE(located) << located.error().text();
        EXPECT_FALSE(*located) << id;
    }
    // A key whose only process named no session is that process, shown under the key.
    auto key = locate_session(reader(), "KIV-7");
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->session_id, "KIV-7");
    ASSERT_EQ((*key)->events.size(), 1u);
    EXPECT_EQ((*key)->events[0].session_key, "KIV-7");
}

// Permission requests as the orchestrator stores them: gate events under the session's key,
// and decision rows that name the request but no issue.
TEST_F(SessionLogTest, GatesShowToolCommandAndDecisionAndTheLedgerHoldsTheirDecisions) {
    namespace gate = kivo_core::gate;
    // Builds the row with the orchestrator's own conversion instead of hand-written JSON, so a
    // change in the stored form of gate events is felt by this test.
    auto gate_event = [this](const gate::GateEvent& e) {
        event("daemon", "demo",
              kivo_core::util::json::dump_compact(
                  kivo_core::orchestrator::events::stored_gate_event(e)));
    };
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-g","raw":{"model":"M"}})");
    // The gate line takes its preview from the tool's input, the command for Bash and the file
    // path for Write below, squeezed to one line: "rm -rf build".
    gate_event(gate::GateRequested{{.session_key = "demo",
                                    .tool_use_id = "tu-1",
                                    .tool_name = "Bash",
                                    .action_class = "exec",
                                    .input = {{"command", "rm -rf\n  build"}}}});
    // An allowing decision with auto_ false reads "approve by operator"; the denial further down,
    // with auto_ true, reads "deny by auto" and adds its message after a dash.
    gate_event(gate::GateResolved{
        .session_key = "demo", .tool_use_id = "tu-1", .decision = gate::Allow{}, .auto_ = false});
    gate_event(gate::GateRequested{{.session_key = "demo",
                                    .tool_use_id = "tu-2",
                                    .tool_name = "Write",
                                    .action_class = "write",
                                    .input = {{"file_path", "/etc/x"}}}});
    gate_event(gate::GateEscalated{
        .session_key = "demo",
        .tool_use_id = "tu-2",
        .escalation = {.class_ = "system", .tool = "Write", .preview = "/etc/x"}});
    gate_event(gate::GateResolved{.session_key = "demo",
                                  .tool_use_id = "tu-2",
                                  .decision = gate::Deny{"not\nthere"},
                                  .auto_ = true});
    // None of these four rows names an issue, so the request id has to tie them to the session. Of
    // them, "10" and "13" belong; "11" names a request this session never made, and "12" has a
    // known request but sits under another run.
    action("daemon", {"10", "", "", "tu-1", "allow", "", "operator"});
    action("daemon", {"11", "", "", "tu-elsewhere", "allow", "", "operator"});
    action("goal-1", {"12", "", "", "tu-2", "deny", "wrong run", "auto"});
    action("daemon", {"13", "", "", "tu-2", "deny", "not there", "auto"});

    const std::string text = transcript("sess-g");
    // Numbers 1 to 6 are the six events above in order. An empty reason still leaves the dash in
    // the ledger line, hence "10  allow  — " with a blank at its end.
    EXPECT_NE(text.find("─── timeline ───\n"
                        "[    1] init       session sess-g · model M · cwd ?\n"
                        "[    2] gate       Bash · rm -rf build · req tu-1\n"
                        "[    3] gate-resolved  approve by operator · req tu-1\n"
                        "[    4] gate       Write · /etc/x · req tu-2\n"
                        "[    5] gate-escalation  system (Write): /etc/x · req tu-2\n"
                        "[    6] gate-resolved  deny by auto · req tu-2 — not there\n"
                        "\n"
                        "─── decision-ledger (issue ) ───\n"
                        "10  allow  — \n"
                        "13  deny  — not there\n"),
              std::string::npos)
        << text;

    // The daemon session key names the newest session stored under it.
    EXPECT_EQ(transcript("demo"), text);
    // The new session is stored under another run but the same key, so the lookup by key has to
    // span the runs and pick the latest. These two rows are numbers 7 and 8.
    event("goal-3", "demo", R"({"kind":"init","session_id":"sess-h","raw":{}})");
    event("goal-3", "demo", R"({"kind":"user","message":{"content":"later"}})");
    const std::string newest = transcript("demo");
    EXPECT_TRUE(newest.starts_with("═══ session sess-h ═══\n")) << newest;
    EXPECT_NE(newest.find("[    8] user       later\n"), std::string::npos) << newest;
    // The JSON carries the agent's own session id, not the key that was asked for, so a caller who
    // used the key learns which session was picked.
    auto json = session_log_json(reader(), "demo");
    ASSERT_TRUE(json && *json);
    EXPECT_NE((**json).find("\"session_id\": \"sess-h\""), std::string::npos) << **json;
}

// Sessions that follow one another under one key of one run (a restart, a hand-off, a delete
// and respawn): each is shown alone, under its own header. A process's end closes its session;
// the input handed to the next process before its agent names itself belongs to that next one.
TEST_F(SessionLogTest, AKeyShowsItsNewestSessionAloneAndAnEarlierOneByItsOwnId) {
    namespace gate = kivo_core::gate;
    auto gate_event = [this](const gate::GateEvent& e) {
        event("daemon", "demo",
              kivo_core::util::json::dump_compact(
                  kivo_core::orchestrator::events::stored_gate_event(e)));
    };
    // 1-5: the first process, ended.
    event("daemon", "demo", R"({"kind":"user","message":{"content":"first task"}})");
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-a","raw":{"model":"M"}})");
    gate_event(gate::GateRequested{{.session_key = "demo",
                                    .tool_use_id = "tu-a",
                                    .tool_name = "Bash",
                                    .action_class = "exec",
                                    .input = {{"command", "make"}}}});
    // Marked as an error but with neither subtype nor result text, so its line ends after the
    // empty brackets and a blank.
    event("daemon", "demo", R"({"kind":"result","is_error":true,"session_id":"sess-a","raw":{}})");
    // The raw string needs the delimiter x: the note ends in a closing parenthesis followed by a
    // quote, which would end a plain raw string too early.
    event("daemon", "demo", R"x({"kind":"exit","note":"процесс завершился (код 1)"})x");
    // 6-9: the second process, its input stored before its init.
    event("daemon", "demo", R"({"kind":"user","session_id":null,"message":{"content":"again"}})");
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-b","raw":{"model":"N"}})");
    gate_event(gate::GateRequested{{.session_key = "demo",
                                    .tool_use_id = "tu-b",
                                    .tool_name = "Bash",
                                    .action_class = "exec",
                                    .input = {{"command", "ls"}}}});
    event("daemon", "demo", R"({"kind":"assistant","message":{"model":"N","content":"ok"}})");
    // One decision for each process's request. Asking for one session must bring only its own,
    // although both rows share run, key and empty issue.
    action("daemon", {"10", "", "", "tu-a", "deny", "no", "operator"});
    action("daemon", {"11", "", "", "tu-b", "allow", "", "operator"});

    // Four events are rows 6 to 9. The failed result of the first process is not among them, so
    // "errors:0" also proves that the summary covers one session alone.
    const std::string summary_b =
        "events: 4   decisions: 1   anomalies: 0 (auto-compact:0 errors:0 waiting:0 "
        "escalations:0 model-changes:0)\n";
    const std::string newest = transcript("demo");
    EXPECT_EQ(newest,
              "═══ session sess-b ═══\n"
              "(no tab — events only)\n"
              "\n"
              "─── timeline ───\n"
              "[    6] user       again\n"
              "[    7] init       session sess-b · model N · cwd ?\n"
              "[    8] gate       Bash · ls · req tu-b\n"
              "[    9] assistant  ok\n"
              "\n"
              "─── decision-ledger (issue ) ───\n"
              "11  allow  — \n"
              "\n"
              "─── summary ───\n" +
                  summary_b);
    // The key and the agent's own id must lead to the same text, down to the last character.
    EXPECT_EQ(transcript("sess-b"), newest);

    // The earlier session can still be reached by its own id. Its first row was stored before the
    // init that names it, and its exit row closes it.
    const std::string first = transcript("sess-a");
    EXPECT_NE(first.find("─── timeline ───\n"
                         "[    1] user       first task\n"
                         "[    2] init       session sess-a · model M · cwd ?\n"
                         "[    3] gate       Bash · make · req tu-a\n"
                         "[    4] result     ⚠ ERROR [] \n"
                         "[    5] exit       процесс завершился (код 1)\n"
                         "\n"
                         "─── decision-ledger (issue ) ───\n"
                         "10  deny  — no\n"
                         "\n"),
              std::string::npos)
        << first;

    auto json = session_log_json(reader(), "demo");
    ASSERT_TRUE(json && *json);
    const auto parsed = nlohmann::json::parse(**json);
    std::vector<std::int64_t> seqs;
    // Checks the split on the JSON form too, by the row numbers, which do not depend on how the
    // lines are worded.
    for (const auto& e : parsed["events"]) seqs.push_back(e["seq"].get<std::int64_t>());
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{6, 7, 8, 9}));
    ASSERT_EQ(parsed["actions"].size(), 1u) << **json;
    EXPECT_EQ(parsed["actions"][0]["request_id"], "tu-b");

    // A process that left no end behind (its daemon was killed): its successor's agent naming
    // another session starts the next one.
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-c","raw":{"model":"O"}})");
    // There is no exit row between numbers 9 and 10, so here the init with a new session id is
    // what draws the border. It needs no turn before it.
    event("daemon", "demo", R"({"kind":"result","is_error":false,"session_id":"sess-c","raw":{}})");
    const std::string after_crash = transcript("demo");
    EXPECT_TRUE(after_crash.starts_with("═══ session sess-c ═══\n")) << after_crash;
    EXPECT_NE(after_crash.find("─── timeline ───\n"
                               "[   10] init       session sess-c · model O · cwd ?\n"
                               "[   11] result     [] \n\n"),
              std::string::npos)
        << after_crash;
    // The later session must not change the view of the one before it, even though that one has no
    // exit row.
    EXPECT_EQ(transcript("sess-b"), newest);
}

// What the daemon stores about a process once it has ended belongs to that process's session:
// the turns it never read, stored right after its end, and the closing of its permission
// requests and the summaries of its turns, whenever they are stored (a decision or a summary
// may land after the next process has begun). A key whose newest process ended before its
// agent named a session shows that process, under the key, not an earlier session.
TEST_F(SessionLogTest, WhatIsStoredAboutAnEndedProcessStaysWithItsSession) {
    // 1-5: the first process; its turn's summary comes late.
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-a","raw":{}})");
    // Number 2 opens the request tu-a. Its closing arrives as number 8, inside the next process,
    // and finds its way back through the same tool_use_id.
    event("daemon", "demo",
          R"({"kind":"gate","tool_use_id":"tu-a","tool":"Bash","cmd":"make","input":{}})");
    event("daemon", "demo", R"({"kind":"result","subtype":"success","raw":{"result":"ok"}})");
    event("daemon", "demo", R"({"kind":"exit","code":1,"mid_turn":true,"note":"конец"})");
    event("daemon", "demo",
          R"({"kind":"input-undelivered","id":1,"image_count":0,"reason":"r","text":"also Y"})");
    // 6-11: the next process; the first one's request is closed and its turn summed up after
    // the next one's start.
    event("daemon", "demo", R"({"kind":"user","session_id":null,"message":{"content":"again"}})");
    event("daemon", "demo", R"({"kind":"init","session_id":"sess-b","raw":{}})");
    event("daemon", "demo",
          R"({"kind":"gate-resolved","tool_use_id":"tu-a","decision":"deny","message":"agent process ended","auto":true})");
    // Number 9 points with for_seq to 3, the result of the first process, and so belongs to sess-a
    // despite standing after the init of sess-b.
    event("daemon", "demo", R"({"kind":"summary","for_seq":3,"text":"сделал make"})");
    event("daemon", "demo", R"({"kind":"assistant","message":{"content":"ok"}})");
    // Ends the second process; the budget mark after it names neither session nor turn and goes
    // with the process that has just ended.
    event("daemon", "demo", R"({"kind":"exit","code":0,"mid_turn":false,"note":"конец"})");
    // 12: what its journal budget dropped, marked once it has ended.
    event("daemon", "demo", R"({"kind":"budget-dropped","dropped_rows":3,"dropped_bytes":900})");
    // 13-14: a third process that ended before its agent named a session.
    event("daemon", "demo", R"({"kind":"user","session_id":null,"message":{"content":"third"}})");
    event("daemon", "demo", R"({"kind":"exit","code":1,"mid_turn":true,"note":"упал"})");

    // Reduces a session to its row numbers. It returns a value, so it cannot use ASSERT; when the
    // session is missing it records a failure and answers with an empty list rather than reading
    // through an empty result.
    auto seqs_of = [this](std::string_view session) {
        std::vector<std::int64_t> seqs;
        auto json = session_log_json(reader(), session);
        EXPECT_TRUE(json && *json) << session;
        if (!json || !*json) return seqs;
        for (const auto& e : nlohmann::json::parse(**json)["events"]) {
            seqs.push_back(e["seq"].get<std::int64_t>());
        }
        return seqs;
    };
    // Rows 8 and 9 sit between rows of sess-b by number yet are listed here, which makes the two
    // sessions interleave: a session is not simply a range of numbers.
    EXPECT_EQ(seqs_of("sess-a"), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 8, 9}));
    EXPECT_EQ(seqs_of("sess-b"), (std::vector<std::int64_t>{6, 7, 10, 11, 12}));
    // The newest process under the key named no session, so it is shown under the key itself
    // instead of falling back to sess-b.
    EXPECT_EQ(seqs_of("demo"), (std::vector<std::int64_t>{13, 14}));
    const std::string newest = transcript("demo");
    EXPECT_EQ(newest.substr(0, newest.find('\n')), "═══ session demo ═══") << newest;
}

// What the views of a key and of an agent session show: only an agent's own rows and the turns
// handed to it begin a session; the daemon's rows (how a process ended, a turn it never got and
// the mark of it, a summary, a budget mark, the stages of a goal before and after its executor)
// go with the session they are about, or the latest one, each printed with its text.
TEST_F(SessionLogTest, TheViewsOfAKeyAndOfAnAgentSessionHoldWhatTheDaemonWroteAboutIt) {
    // Builds a user turn as it is handed to a process, with a null session id. The doubled braces
    // are fmt's escape for single ones. The text goes in without JSON escaping, so it must contain
    // no quotes, backslashes or line breaks.
    auto turn = [](std::string_view text) {
        return fmt::format(
            R"j({{"kind":"user","message":{{"content":[{{"text":"{}","type":"text"}}],"role":"user"}},"session_id":null}})j",
            text);
    };
    // 1-9: a plain key; after its end a turn that never reached an agent, and the summary its
    // end could not get.
    event("daemon", "demo", turn("привет"));
    event("daemon", "demo", R"j({"kind":"init","session_id":"sess-p","raw":{}})j");
    event("daemon", "demo", R"j({"kind":"assistant","session_id":"sess-p","message":{"content":"ответ"}})j");
    event("daemon", "demo",
          R"j({"kind":"result","session_id":"sess-p","subtype":"success","raw":{"result":"готово"}})j");
    // Sums up row 4, the result just before it. The line break in the text is squeezed, giving
    // "Сессия ответила."
    event("daemon", "demo", R"j({"for_seq":4,"kind":"summary","text":"Сессия\n  ответила."})j");
    event("daemon", "demo",
          R"j({"code":0,"kind":"exit","mid_turn":false,"note":"процесс завершился (код выхода 0)","signal":null})j");
    event("daemon", "demo", turn("ещё"));
    // Marks turn 7 as one that never reached an agent. A user turn after an exit would otherwise
    // begin the next session; with this mark it stays with sess-p, and the line refers back to it
    // as "ход [7]".
    event("daemon", "demo", R"j({"for_seq":7,"kind":"user-undelivered"})j");
    // A failed summary has no text, so a fixed phrase takes its place in the timeline.
    event("daemon", "demo", R"j({"failed":true,"for_seq":6,"kind":"summary"})j");
    // 10-18: a key respawned for a new model; the conversation goes on in the new process, and
    // what the old one dropped is marked between them.
    event("daemon", "resp", R"j({"kind":"init","session_id":"sess-r","raw":{}})j");
    event("daemon", "resp",
          R"j({"kind":"assistant","session_id":"sess-r","message":{"model":"A","content":"до смены"}})j");
    event("daemon", "resp", R"j({"kind":"result","session_id":"sess-r","raw":{"result":"первый"}})j");
    event("daemon", "resp", R"j({"dropped_bytes":900,"dropped_rows":3,"kind":"budget-dropped"})j");
    // A second init with the id already in use continues the session instead of starting one, so
    // rows 10 to 18 form one timeline although two processes wrote them.
    event("daemon", "resp", R"j({"kind":"init","session_id":"sess-r","raw":{}})j");
    event("daemon", "resp", turn("дальше"));
    // The model comparison carries on across the second init: A in row 11 against B here gives
    // "A→B".
    event("daemon", "resp",
          R"j({"kind":"assistant","session_id":"sess-r","message":{"model":"B","content":"после"}})j");
    event("daemon", "resp", R"j({"kind":"result","session_id":"sess-r","raw":{"result":"второй"}})j");
    event("daemon", "resp",
          R"j({"code":0,"kind":"exit","mid_turn":false,"note":"конец","signal":null})j");
    // 19-26: a goal issue's key: the stage that spawned the executor, the executor, the stages
    // after its end, and the summary of its turn.
    event("goal-1", "goal-1:ENG-1", R"j({"at":1,"kind":"wave","stage":"spawn","text":"Волна 1"})j");
    event("goal-1", "goal-1:ENG-1", R"j({"kind":"init","session_id":"exec-1","raw":{}})j");
    event("goal-1", "goal-1:ENG-1",
          R"j({"kind":"assistant","session_id":"exec-1","message":{"content":"делаю"}})j");
    event("goal-1", "goal-1:ENG-1",
          R"j({"kind":"result","session_id":"exec-1","subtype":"success","raw":{"result":"готово"}})j");
    event("goal-1", "goal-1:ENG-1",
          R"j({"code":null,"kind":"exit","mid_turn":false,"note":"процесс завершился (сигнал 9, SIGKILL)","signal":9})j");
    // A stage stored after the executor's exit stays with that executor, since no other one
    // follows it. Its line break becomes a blank.
    event("goal-1", "goal-1:ENG-1",
          R"j({"at":2,"kind":"wave","stage":"review","text":"Ревью-этап:\nраунд 1/3"})j");
    // Without a stage the line has no brackets, unlike a result, which keeps an empty pair.
    event("goal-1", "goal-1:ENG-1", R"j({"at":3,"kind":"wave","text":"Ревью чисто"})j");
    // Points to row 22, the executor's result, past the exit and two stages stored in between.
    event("goal-1", "goal-1:ENG-1", R"j({"for_seq":22,"kind":"summary","text":"Сделал задачу."})j");
    // Another issue's key of the same goal, with a stage alone: its executor never started.
    event("goal-1", "goal-1:ENG-2", R"j({"at":4,"kind":"wave","text":"Паркован ENG-2"})j");

    const std::string plain =
        "[    1] user       привет\n"
        "[    2] init       session sess-p · model ? · cwd ?\n"
        "[    3] assistant  ответ\n"
        "[    4] result     [success] готово\n"
        "[    5] summary    Сессия ответила.\n"
        "[    6] exit       процесс завершился (код выхода 0)\n"
        "[    7] user       ещё\n"
        "[    8] input      ✗ не доставлен · ход [7]\n"
        "[    9] summary    ✗ сводка не составлена\n";
    const std::string respawned =
        "[   10] init       session sess-r · model ? · cwd ?\n"
        "[   11] assistant  до смены\n"
        "[   12] result     [] первый\n"
        "[   13] journal    ✗ бюджет журнала исчерпан — не сохранено строк: 3 (900 байт)\n"
        "[   14] init       session sess-r · model ? · cwd ?\n"
        "[   15] user       дальше\n"
        "[   16] assistant  ⚠ MODEL CHANGE A→B · после\n"
        "[   17] result     [] второй\n"
        "[   18] exit       конец\n";
    const std::string goal =
        "[   19] wave       [spawn] Волна 1\n"
        "[   20] init       session exec-1 · model ? · cwd ?\n"
        "[   21] assistant  делаю\n"
        "[   22] result     [success] готово\n"
        "[   23] exit       процесс завершился (сигнал 9, SIGKILL)\n"
        "[   24] wave       [review] Ревью-этап: раунд 1/3\n"
        "[   25] wave       Ревью чисто\n"
        "[   26] summary    Сделал задачу.\n";
    // What is asked for, the id expected in the header and the exact timeline between its heading
    // and the ledger.
    struct Case {
        const char* asked;
        const char* session;
        std::string timeline;
    };
    // Each of the three sessions is asked for by its key and by its agent's id with one expected
    // text. The last key holds a stage alone and so appears under its own name.
    const Case cases[] = {
        {"demo", "sess-p", plain},
        {"sess-p", "sess-p", plain},
        {"resp", "sess-r", respawned},
        {"sess-r", "sess-r", respawned},
        {"goal-1:ENG-1", "exec-1", goal},
        {"exec-1", "exec-1", goal},
        {"goal-1:ENG-2", "goal-1:ENG-2", "[   27] wave       Паркован ENG-2\n"},
    };
    for (const Case& c : cases) {
        // Adds the asked name to the messages of failures in this pass of the loop, which would
        // otherwise look alike.
        SCOPED_TRACE(c.asked);
        const std::string text = transcript(c.asked);
        EXPECT_TRUE(text.starts_with(fmt::format("═══ session {} ═══\n", c.session))) << text;
        const std::size_t from = text.find("─── timeline ───\n");
        // The search begins with a line break, which matches the blank line before the ledger; the
        // text cut out therefore keeps the line break of its last row.
        const std::size_t to = text.find("\n─── decision-ledger");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << text;
        const std::size_t begin = from + std::string_view("─── timeline ───\n").size();
        EXPECT_EQ(text.substr(begin, to - begin), c.timeline);
    }
}

// A goal issue's key holds one executor per wave of the issue: the newest one shows with the
// fix wave's stage that started it, and the stages after the earlier one's end (its verdict)
// stay with that one. A fix wave whose executor never started stays with the last one.
TEST_F(SessionLogTest, AFixWavesExecutorShowsWithTheStageThatStartedIt) {
    // Both executors run under this one key, so the rows themselves have to show where one session
    // ends and the next begins.
    const std::string key = "goal-1:ENG-1";
    // Stores one complete executor: init, result and exit, three numbers per call. With the stages
    // around them, exec-1 takes rows 2 to 4 and exec-2 rows 7 to 9.
    auto exec = [&](std::string_view id, std::string_view text) {
        event("goal-1", key, fmt::format(R"j({{"kind":"init","session_id":"{}","raw":{{}}}})j", id));
        event("goal-1", key,
              fmt::format(R"j({{"kind":"result","session_id":"{}","subtype":"success","raw":{{"result":"{}"}}}})j",
                          id, text));
        event("goal-1", key,
              R"j({"code":0,"kind":"exit","mid_turn":false,"note":"конец","signal":null})j");
    };
    event("goal-1", key, R"j({"at":1,"kind":"wave","stage":"spawn","text":"Волна 1"})j");
    exec("exec-1", "первый");
    // The border falls between this row and the next. Both are stages stored after the first exit,
    // but the failed check, number 5, is the verdict on exec-1, while the fix wave, number 6,
    // introduces exec-2.
    event("goal-1", key, R"j({"at":2,"kind":"wave","stage":"verify-fail","text":"Verify FAIL — фикс-волна"})j");
    event("goal-1", key, R"j({"at":3,"kind":"wave","stage":"fix-wave","text":"Фикс-волна 2"})j");
    exec("exec-2", "второй");
    event("goal-1", key, R"j({"at":4,"kind":"wave","stage":"verify-pass","text":"Verify PASS"})j");

    const std::string first =
        "[    1] wave       [spawn] Волна 1\n"
        "[    2] init       session exec-1 · model ? · cwd ?\n"
        "[    3] result     [success] первый\n"
        "[    4] exit       конец\n"
        "[    5] wave       [verify-fail] Verify FAIL — фикс-волна\n";
    const std::string second =
        "[    6] wave       [fix-wave] Фикс-волна 2\n"
        "[    7] init       session exec-2 · model ? · cwd ?\n"
        "[    8] result     [success] второй\n"
        "[    9] exit       конец\n"
        "[   10] wave       [verify-pass] Verify PASS\n";
    // Cuts out the timeline alone. When a heading is missing it returns the whole transcript, so
    // the comparison fails and shows what was printed instead.
    auto timeline = [&](std::string_view asked) {
        const std::string text = transcript(asked);
        const std::size_t from = text.find("─── timeline ───\n");
        const std::size_t to = text.find("\n─── decision-ledger");
        if (from == std::string::npos || to == std::string::npos) return text;
        const std::size_t begin = from + std::string_view("─── timeline ───\n").size();
        return text.substr(begin, to - begin);
    };
    EXPECT_EQ(timeline(key), second);
    EXPECT_EQ(timeline("exec-2"), second);
    EXPECT_EQ(timeline("exec-1"), first);

    // A third wave whose executor has not started (or never does) stays with the last one.
    event("goal-1", key, R"j({"at":5,"kind":"wave","stage":"fix-wave","text":"Фикс-волна 3"})j");
    // Row 11 is the same kind of stage as row 6, but no init follows it, so it stays at the end of
    // exec-2's timeline rather than becoming a session of its own.
    EXPECT_EQ(timeline(key), second + "[   11] wave       [fix-wave] Фикс-волна 3\n");
}

// Tests the one-line rendering directly, without a database, on shapes that a stored message might
// take.
TEST_F(SessionLogTest, ContentBlocksOfEachShape) {
    struct Case {
        const char* message;
        const char* line;
    };
    // A block of a known type whose text is missing or of the wrong type still takes its place:
    // hence the empty piece in "x |  | (thinking) ". Blocks of other types and list items that are
    // not objects vanish along with their separator. Content that is neither a string nor a list
    // gives an empty line, as does a message that is not an object.
    const Case cases[] = {
        {R"({"content":"  a \n b  "})", "a b"},
        {R"({"content":[{"type":"text","text":"x"},{"type":"text","text":1},{"type":"thinking"}]})",
         "x |  | (thinking) "},
        {R"({"content":[{"type":"tool_result","content":"  ok\n"},{"type":"tool_result","content":{}}]})",
         "← tool_result ok | ← tool_result "},
        {R"({"content":[{"type":"tool_use","name":"Edit"},"text",null,{"type":"image"}]})",
         "→ tool Edit"},
        {R"({"content":{"type":"text","text":"x"}})", ""},
        {R"({"content":null})", ""},
        {R"({})", ""},
        {R"([1,2])", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_content_blocks(nlohmann::json::parse(c.message)), c.line) << c.message;
    }
}

// Every control character but the tab is shown escaped; the rest passes as it is.
TEST(TerminalSafe, EscapesControlCharactersOnly) {
    // The input is a std::string, not a character pointer, so that it can hold a zero byte.
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x01", "\\x01"},
        {"\a", "\\x07"},
        {"\b", "\\x08"},
        {"a\tb", "a\tb"},
        {"a\nb", "a\\nb"},
        {"\v", "\\x0b"},
        {"\f", "\\x0c"},
        {"a\rb", "a\\rb"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x1f", "\\x1f"},
        {"\x7f", "\\x7f"},
        {"\xc2\x80", "\\u0080"},
        {"\xc2\x9b" "2J", "\\u009b2J"},
        {"\xc2\x9f", "\\u009f"},
        {"\xc2\xa0 ©", "\xc2\xa0 ©"},  // U+00A0 and U+00A9 are no controls
        {"plain ascii ~ and кириллица ═══", "plain ascii ~ and кириллица ═══"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << testing::PrintToString(c.in);
    // Goes through all 32 values below the blank, so a control character without a row in the
    // table above is covered as well.
    for (int byte = 0; byte < 0x20; ++byte) {
        const std::string shown = terminal_safe(std::string(1, static_cast<char>(byte)));
        if (byte == '\t') {
            EXPECT_EQ(shown, "\t");
        } else {
            EXPECT_EQ(shown.front(), '\\') << byte;
        }
    }
}

TEST_F(SessionLogTest, SubcommandPrintsOutputAndReportsErrors) {
    write_full_session();
    kivo_test::ScopedEnv env;
    // Names the directory, not the file; the fixture's database lies in it as core.db, so these
    // calls can do without --data-dir.
    env.set("KIVO_DAEMON_DATA_DIR", dir_.path());

    // The flag stands before the id here and after it in a case below: both orders are accepted.
    const Run json = run({"--json", "sess-1"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, *session_log_json(reader(), "sess-1").value() + "\n");
    EXPECT_EQ(json.err, "");

    const Run text = run({"sess-1", "--data-dir", dir_.path()});
    EXPECT_EQ(text.status, 0);
    // The transcript already ends with a line break and the subcommand adds one more, so the
    // output ends with an empty line.
    EXPECT_EQ(text.out, transcript("sess-1") + "\n");

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage =
        "usage: kivo-daemon session-log <claude_session_id> [--json] [--data-dir DIR]\n";
    // A leading double dash makes an argument a flag, known or not, including a bare "--". A
    // single dash does not: "-x" is looked up as a session. An empty argument is an id as well and
    // leads to "not found", not to the usage text.
    const Case cases[] = {
        {{}, usage},
        {{"--json"}, usage},
        {{"a", "b"}, "unexpected arg b\n"},
        {{"--verbose", "a"}, "unknown flag --verbose\n"},
        {{"a", "--"}, "unknown flag --\n"},
        {{"a", "--data-dir"}, "--data-dir needs a value\n"},
        {{"-x"}, "session -x not found\n"},
        {{""}, "session  not found\n"},
        {{"nobody", "--json"}, "session nobody not found\n"},
        // A flag's value is taken whatever it looks like.
        {{"a", "--data-dir", "--json"}, "open --json/core.db read-only: "},
    };
    for (const auto& c : cases) {
        const Run r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        // Compares the beginning only, because the message of a failed open goes on with the
        // store's own text.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
}

TEST_F(SessionLogTest, SubcommandDataDirAndStoreFailures) {
    kivo_test::ScopedEnv env;
    // With neither the flag nor the variable given, the directory would come from $HOME; with that
    // gone too, the command must stop before it opens anything.
    env.set("KIVO_DAEMON_DATA_DIR", std::nullopt).set("HOME", std::nullopt);
    EXPECT_EQ(run({"s"}).err, "--data-dir required (no $HOME)\n");

    // $HOME/.kivo-daemon holds no database: the open fails, naming the path.
    env.set("HOME", dir_.path());
    // The fixture's database lies directly in this directory, while the default path adds
    // .kivo-daemon, so the file looked for does not exist. A read-only open reports that instead
    // of creating it.
    const Run no_db = run({"s"});
    EXPECT_EQ(no_db.status, 1);
    EXPECT_TRUE(
        no_db.err.starts_with("open " + dir_.path() + "/.kivo-daemon/core.db read-only: store: "))
        << no_db.err;

    // A file that is not a database opens but cannot be read.
    kivo_test::TempDir broken;
    // SQLite does not look at a file's header until the first access, so 4096 bytes of "x" pass
    // the open and fail on the first query. The message therefore begins with "read" and not with
    // "open".
    kivo_test::write_file(broken / "core.db", std::string(4096, 'x'));
    env.set("KIVO_DAEMON_DATA_DIR", broken.path());
    const Run unreadable = run({"s"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(unreadable.err.starts_with("read " + broken.path() + "/core.db: store: "))
        << unreadable.err;
}

}  // namespace
}  // namespace kivo_daemon
