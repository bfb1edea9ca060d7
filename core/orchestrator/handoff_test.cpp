/*
 * Checks the context hand-off step against a fake agent process and a clock that the tests move by
 * hand. A test puts a session record into the orchestrator, gives it a reason to hand off or an
 * open request, runs a pass, and then reads what came out: the record, the ledger rows, the log
 * lines, the stored events and the input the agents read. Process starts, reads and exits happen
 * in real time and are polled for, while deadlines and back-off follow the rig's clock and are
 * checked to the second. Ledger rows and session events are consumed by reading them, so the order
 * of these reads within a test matters.
 */
#include "core/orchestrator/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "core/orchestrator/spawn.h"
#include "core/orchestrator/watchdog.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Compared as exact text with what the agent read, so the order of the keys and the absence of
// spaces are part of the expectation.
constexpr const char* kHandoffLine =
    R"({"message":{"content":[{"text":"/linear:handoff","type":"text"}],"role":"user"},"type":"user"})";

// A value that parses is clamped, while one that does not parse falls back to the default: 5000
// becomes 10000, but a number too big for 64 bits gives 500000 and not the upper bound. The value
// " +20000\t" is trimmed to "+20000", its single plus is accepted, and 20000 is kept because it
// lies within the range.
TEST(ContextSoftCap, DefaultsOffAndClamp) {
    const struct {
        std::optional<std::string> raw;
        // None here means that the size rule is off; none in `raw` means that the variable is
        // unset, which gives the default cap instead.
        std::optional<uint64_t> cap;
    } cases[] = {
        {std::nullopt, 500'000},
        {"5000", 10'000},
        {"2000000", 1'000'000},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"abc", 500'000},
        {"", 500'000},
        {"+", 500'000},
        {"-5", 500'000},
        {" +20000\t", 20'000},
        {"10000", 10'000},
        {"1000000", 1'000'000},
        {"18446744073709551616", 500'000},  // overflows 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handoff::parse_context_soft_cap(c.raw), c.cap) << c.raw.value_or("<unset>");
    }
}

// The suffix is added before the name is checked, so ".." becomes the plain file name "...md" and
// is accepted. An empty issue would give ".md", which holds no slash, and is refused by a check of
// its own.
TEST(HandoffNotePath, OnlyOnePlainFileNameUnderTheNoteDirectory) {
    const std::filesystem::path dir = "/work/repo";
    EXPECT_EQ(handoff::note_path(dir, "ABC-12"), dir / ".handoff" / "ABC-12.md");
    EXPECT_EQ(handoff::note_path(dir, "k1"), dir / ".handoff" / "k1.md");
    EXPECT_EQ(handoff::note_path(dir, ".."), dir / ".handoff" / "...md");
    for (std::string_view bad : {"../ABC-12", "a/b", "/etc/passwd", "ABC/..", ""}) {
        EXPECT_FALSE(handoff::note_path(dir, bad)) << bad;
    }
    // The length is given because a view built from the bare literal would end at the NUL and hold
    // "ABC", which is a valid name.
    EXPECT_FALSE(handoff::note_path(dir, std::string_view("ABC\0x", 5)));
}

TEST(HandoffTracker, ALookupThatDoesNotAnswerIsToldToStopAndCountsAsNoAnswer) {
    // A lookup the pool has not started by the limit never runs, which shows nothing about
    // the stop: such an attempt is made again with a longer limit.
    bool shown = false;
    for (const auto limit : {20ms, 200ms, 2000ms, 20000ms}) {
        // Shared ownership: the lookup goes on running on the pool after the call has returned, so
        // its flags must not live on this stack frame.
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        linear::IssueStateLookup never =
            [started, stopped](std::string_view, std::stop_token stop) -> std::optional<std::string> {
            started->store(true);
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            // Nobody notifies and the predicate stays false, so the stop request is what ends this
            // wait. The "Released" returned afterwards comes too late and must not reach the
            // caller.
            cv.wait(lock, stop, [] { return false; });
            stopped->store(true);
            return "Released";
        };
        EXPECT_EQ(handoff::lookup_issue_state(never, "ABC-12", limit), std::nullopt);
        if (!started->load()) continue;
        // The call returns at its limit without waiting for the lookup to wind down, so the stop
        // is polled for.
        EXPECT_TRUE(kivo_test::eventually([&] { return stopped->load(); }, 60s));
        shown = true;
        break;
    }
    EXPECT_TRUE(shown) << "the lookup never started";

    std::string asked;
    linear::IssueStateLookup prompt = [&asked](std::string_view id,
                                               std::stop_token) -> std::optional<std::string> {
        asked = id;
        return "In Review";
    };
    // The limit is an upper bound: an answer that comes at once is returned at once. The lookup
    // has then finished, so `asked` can be read here.
    EXPECT_EQ(handoff::lookup_issue_state(prompt, "ABC-12", 120s), "In Review");
    EXPECT_EQ(asked, "ABC-12");
}

// Tests that need another agent script set rig.agent_steps before they call live(). The
// orchestrator itself is built in SetUp by moving from rig.init, so later changes go to `o` and
// not to the init.
struct Handoff : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    // Declared after the rig, and so destroyed before it, because it works with objects the rig
    // owns.
    std::optional<Orchestrator> o;
    std::vector<std::string> recorded;  // "key|replaced|prompt" of each new conversation kept

    void SetUp() override {
        rig.agent_steps = "read\nhang";
        o.emplace(std::move(*rig.init));
        o->context_soft_cap = 500'000;
        o->services.new_conversation_recorder = [this](std::string_view key,
                                                       std::optional<std::string_view> replaced,
                                                       std::string_view prompt) {
            // The views point at strings local to the hand-off code and are copied before the call
            // returns. A "-" stands for a process that had no known conversation id.
            recorded.push_back(std::string(key) + "|" + std::string(replaced.value_or("-")) + "|" +
                               std::string(prompt));
        };
    }
    // The scripts end in "hang", so the agents would not exit by themselves.
    void TearDown() override { (void)o->transport->kill_all(10s); }

    // A running session with a real agent process whose start is on record.
    SessionRecord& live(const std::string& key, const std::string& issue) {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = rig.tmp.path();
        // Counted before the spawn, so that the wait below ends on this process's record even when
        // earlier sessions have runs of their own.
        const size_t before = runs().size();
        spawn::spawn_or_resume_session(*o, {.spec = spec, .repo = "repo", .issue = issue});
        // This is the id complete() reports as the replaced conversation, unless the agent's own
        // init event has put another in its place.
        o->transport->set_session_id(key, "agent-1");
        EXPECT_TRUE(kivo_test::eventually([&] { return runs().size() > before; }));
        SessionRecord& r = o->sessions.at(key);
        // Set by hand, because nothing here drains session_events. The returned reference points
        // into o->sessions and ends with the record.
        r.state = SessionState::running;
        return r;
    }
    // A running session without a process.
    SessionRecord& bare(const std::string& key, const std::string& issue,
                        SessionState state = SessionState::running) {
        // With no process behind it, a hand-off begun for this record fails in process_input() and
        // shows as one warning, which lets tests count attempts.
        return kivo_test::add_record(*o, key, state, issue);
    }
    util::MonoTime now() const { return rig.clock.mono_now(); }
    // Sessions made by live() share this directory, so a note counts for any of them that has the
    // issue. The step looks only for the file's existence; its content plays no part.
    void write_note(const std::string& name) {
        std::filesystem::create_directories(rig.tmp / ".handoff");
        std::ofstream(std::filesystem::path(rig.tmp.path()) / ".handoff" / name) << "# hand-off\n";
    }
    std::vector<kivo_test::FakeAgentRecord> runs() {
        auto all = kivo_test::read_fake_agent_runs(rig.agent_record);
        std::erase_if(all, [](const kivo_test::FakeAgentRecord& run) { return !run.pid; });
        return all;
    }
    // The runs once `n` of them have read at least one line.
    std::vector<kivo_test::FakeAgentRecord> runs_after_reads(size_t n) {
        EXPECT_TRUE(kivo_test::eventually([&] {
            size_t read = 0;
            // Counts processes that have read something, not lines: after a respawn, n = 2 means
            // that the old and the new agent have both had input.
            for (const auto& run : runs()) read += run.stdin_lines.empty() ? 0 : 1;
            return read >= n;
        }));
        return runs();
    }
    // Takes the rows out of the channel, so a call shows what was written since the previous one,
    // and a discarded call clears the slate. In hand-off rows the fourth part, the repo field,
    // carries the session key.
    std::vector<std::string> ledger() {
        std::vector<std::string> rows;
        while (auto row = rig.actions.recv({}, util::no_wait)) {
            rows.push_back(row->decision + "|" + row->auto_ + "|" + row->why + "|" + row->repo +
                           "|" + row->issue);
        }
        return rows;
    }
};

TEST_F(Handoff, ContextPastTheCapAsksForTheNote) {
    SessionRecord& r = live("repo:ABC-12", "ABC-12");
    r.context_tokens = 500'000;
    // The comparison is strict: 500000 tokens against a cap of 500000 is not past it, and one
    // token more is.
    EXPECT_FALSE(context_handoff_step(*o, now()));
    EXPECT_FALSE(r.handoff_requested_at);

    r.context_tokens = 500'001;
    rig.clock.advance(3s);
    ASSERT_EQ(watchdog_pass(*o), LoopControl::proceed);  // the pass runs the step and publishes
    EXPECT_EQ(rig.latest()->seq, 1u);
    kivo_test::settle_deliveries(*o);  // the writer took the command: its effects are published

    const std::string why = "контекст 500001 > cap 500000 — пересадка через handoff";
    // Stamped in start() with the time of the pass, before the writer has taken the command; the
    // clock has not moved since.
    EXPECT_EQ(r.handoff_requested_at, now());
    EXPECT_EQ(r.watchdog, why);
    // The first snapshot came from the pass, the second from handoff_outcome() once the delivery
    // was settled. The reason becomes visible in that second one.
    EXPECT_EQ(rig.latest()->seq, 2u);
    EXPECT_EQ(rig.latest()->sessions.at(0).watchdog, why);
    EXPECT_THAT(ledger(), ElementsAre("context-handoff|context|" + why + "|repo:ABC-12|ABC-12"));
    EXPECT_EQ(
        kivo_test::query_text(rig.db, "SELECT event FROM stream_events WHERE run_id = 'daemon'"),
        R"({"kind":"user","message":{"content":[{"text":"/linear:handoff","type":"text"}],"role":"user"},"session_id":null})");
    auto announced = rig.announcements.recv({}, util::no_wait);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->key, "repo:ABC-12");

    const auto agent = runs_after_reads(1);
    ASSERT_THAT(agent, SizeIs(1));
    EXPECT_THAT(agent[0].stdin_lines, ElementsAre(kHandoffLine));

    // Asked once: later passes wait for the note.
    rig.clock.advance(1s);
    EXPECT_FALSE(context_handoff_step(*o, now()));
    EXPECT_THAT(ledger(), IsEmpty());
}

TEST_F(Handoff, AutoCompactionForcesAHandOffWhenTheSizeRuleIsOff) {
    // With no cap, no token count is over it, so the compaction flag is the one reason left to
    // hand off.
    o->context_soft_cap.reset();
    rig.agent_steps = "init s-1\ncontext 2000000\ncompact auto\nread\nhang";
    SessionRecord& r = live("k", "ABC-3");
    // The agent's own report of its compaction arrives through the event handling.
    ASSERT_TRUE(kivo_test::eventually([&] {
        while (auto e = o->session_events.recv({}, util::no_wait)) {
            // The script reports its context before its compaction, so just before this event is
            // handled the record has the size but not yet the flag.
            if (std::holds_alternative<transport::StreamEvent::CompactBoundary>(e->event.value)) {
                EXPECT_FALSE(context_handoff_step(*o, now()));  // 2000000 tokens alone: rule off
            }
            handle_session_event(*o, std::move(*e));
        }
        return r.auto_compact_seen;
    }));
    EXPECT_EQ(r.context_tokens, 2'000'000u);
    (void)ledger();  // the event handling's own "compact-detected" row

    EXPECT_TRUE(context_handoff_step(*o, now()));
    kivo_test::settle_deliveries(*o);
    // start() words the reason by the compaction flag first, whatever the token count is.
    EXPECT_THAT(ledger(), ElementsAre("context-handoff|context|auto-compact детектирован — принудительная "
                                      "пересадка через handoff|k|ABC-3"));
    EXPECT_TRUE(r.handoff_requested_at);
}

// A finished state marks the session released and skips the hand-off. Any other state, or no
// answer at all, lets it go ahead, so a tracker that is down does not block hand-offs.
TEST_F(Handoff, TrackerAnswerDecidesWhetherTheHandOffIsNeeded) {
    const struct {
        std::optional<std::string> state;
        bool released;
    } cases[] = {{"Released", true},
                 {"Ready to Release", true},
                 {"In Review", false},
                 {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.value_or("<no answer>"));
        std::vector<std::string> asked;
        o->services.issue_fetcher = [&](std::string_view id, std::stop_token) {
            asked.emplace_back(id);
            return c.state;
        };
        kivo_test::LogCapture logs;
        // No process: an attempted delivery shows as its warning.
        SessionRecord& r = bare("w:ABC-12", "ABC-12");
        r.auto_compact_seen = true;
        EXPECT_TRUE(context_handoff_step(*o, now()));
        EXPECT_THAT(asked, ElementsAre("ABC-12"));
        EXPECT_EQ(r.released, c.released);
        if (c.released) {
            EXPECT_THAT(
                ledger(),
                ElementsAre("context-handoff-skipped|context|issue в терминале Linear — работа "
                            "завершена, handoff не нужен|w:ABC-12|ABC-12"));
            EXPECT_THAT(logs.lines_with("handoff-ввод не доставлен"), IsEmpty());
            // A released session is left alone from now on.
            rig.clock.advance(1h);
            // An hour is longer than the 300 s back-off cap, so the quiet pass cannot be put down
            // to a retry that is still waiting.
            EXPECT_FALSE(context_handoff_step(*o, now()));
            EXPECT_THAT(asked, SizeIs(1));
        } else {
            // handoff_outcome() returns on an error before it writes a row, so a failed delivery
            // leaves its trace in the log alone.
            EXPECT_THAT(ledger(), IsEmpty());
            EXPECT_THAT(logs.lines_with("handoff-ввод не доставлен"), SizeIs(1));
        }
        // The next case uses the same key and needs a record without the flags set in this one.
        o->sessions.clear();
    }
}

TEST_F(Handoff, FailedDeliveryWarnsAndBacksOff) {
    int lookups = 0;
    o->services.issue_fetcher = [&](std::string_view,
                                    std::stop_token) -> std::optional<std::string> {
        ++lookups;
        return std::nullopt;
    };
    kivo_test::LogCapture logs;
    SessionRecord& r = bare("k", "ABC-5");
    r.auto_compact_seen = true;
    const auto warnings = [&] { return logs.lines_with("handoff-ввод не доставлен").size(); };

    EXPECT_TRUE(context_handoff_step(*o, now()));
    ASSERT_EQ(warnings(), 1u);
    EXPECT_THAT(logs.lines_with("handoff-ввод не доставлен")[0],
                HasSubstr("kivo_core::orchestrator::handoff"));
    EXPECT_THAT(logs.lines_with("handoff-ввод не доставлен")[0],
                HasSubstr("transport: no such session k"));
    EXPECT_FALSE(r.handoff_requested_at);
    // The reason is shown on the record only after a delivery, so a failed try leaves the field as
    // it was.
    EXPECT_EQ(r.watchdog, "");

    // The next tries wait 5 s, then 10 s; the tracker is asked only when a try is made.
    const struct {
        std::chrono::seconds advance;
        bool tries;
    } steps[] = {{1s, false}, {4s, true}, {9s, false}, {1s, true}, {19s, false}, {1s, true}};
    // The pass above has already failed once, with one warning and one tracker lookup.
    size_t expected = 1;
    for (const auto& s : steps) {
        rig.clock.advance(s.advance);
        // With the first failure at 0 s, the next try is due at 5 s: 1 s is too early and 5 s
        // tries. That failure doubles the wait to 10 s, so 14 s is too early and 15 s tries; the
        // wait is then 20 s, so 34 s is too early and 35 s tries. A try is allowed at the very
        // moment it is due.
        EXPECT_EQ(context_handoff_step(*o, now()), s.tries);
        if (s.tries) ++expected;
        EXPECT_EQ(warnings(), expected);
        EXPECT_EQ(lookups, static_cast<int>(expected));
    }
    EXPECT_THAT(ledger(), IsEmpty());
}

// may_hand_off() names only the stopping flag; the hibernated, queued, done and released records
// are kept out by is_live().
TEST_F(Handoff, HibernatedQueuedStoppingAndReleasedSessionsAreNoCandidates) {
    kivo_test::LogCapture logs;
    bare("h", "A-1", SessionState::hibernated).auto_compact_seen = true;
    bare("q", "A-2", SessionState::queued).auto_compact_seen = true;
    bare("d", "A-3", SessionState::done).auto_compact_seen = true;
    SessionRecord& stopping = bare("s", "A-4");
    stopping.auto_compact_seen = true;
    stopping.watchdog_stopping = true;
    SessionRecord& released = bare("r", "A-5", SessionState::idle);
    released.auto_compact_seen = true;
    released.released = true;
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(context_handoff_step(*o, now()));
        rig.clock.advance(1s);
    }
    // These records have no process, so an attempt on any of them would have logged a delivery
    // warning.
    EXPECT_THAT(logs.lines_with("handoff"), IsEmpty());
    EXPECT_THAT(ledger(), IsEmpty());
}

TEST_F(Handoff, CommittedNoteMovesTheSessionToAFreshProcessThatResumesFromIt) {
    // The agent reports a context past the cap; the orchestrator's own event handling records it.
    rig.agent_steps = "init s-1\ncontext 500001\nread\nhang";
    SessionRecord& r = live("repo:ABC-12", "ABC-12");
    // Read now, because after the hand-off the key belongs to another process.
    const uint32_t old_pid = *o->transport->pid_of("repo:ABC-12");
    ASSERT_TRUE(kivo_test::eventually([&] {
        while (auto e = o->session_events.recv({}, util::no_wait))
            handle_session_event(*o, std::move(*e));
        return r.context_tokens == 500'001;
    }));
    // The agent's init event has replaced the "agent-1" set by live(); this is the id the recorder
    // must later be given as replaced.
    EXPECT_EQ(o->transport->spec_of("repo:ABC-12")->session_id, "s-1");
    ASSERT_TRUE(context_handoff_step(*o, now()));
    // Waits until the first agent has read the command, since the completion below kills it and
    // its input is compared at the end.
    ASSERT_THAT(runs_after_reads(1), SizeIs(1));
    (void)ledger();

    // No note yet: nothing to do.
    rig.clock.advance(10s);
    EXPECT_FALSE(context_handoff_step(*o, now()));

    // The old process dropped rows of its journal: they are marked before the new one starts.
    r.stream_budget_use.exceeded = true;
    r.stream_budget_use.dropped_rows = 3;
    r.stream_budget_use.dropped_bytes = 900;
    write_note("ABC-12.md");
    rig.clock.advance(1s);
    EXPECT_TRUE(context_handoff_step(*o, now()));

    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(event, ' ') FROM stream_events "
                                            "WHERE event LIKE '%budget-dropped%'"),
              R"({"dropped_bytes":900,"dropped_rows":3,"kind":"budget-dropped"})");
    // Signal 0 sends nothing and only asks whether the process exists. No polling is needed,
    // because the kill is confirmed before the new process is started.
    EXPECT_EQ(::kill(static_cast<pid_t>(old_pid), 0), -1);
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_EQ(r.gen, o->gen_counter);
    // An outcome that still arrives for the old generation no longer matches the record and leaves
    // it alone.
    EXPECT_EQ(r.process_gen, r.gen);
    EXPECT_FALSE(r.handoff_requested_at);
    EXPECT_FALSE(r.session_id);
    // Left at 500001, the old count would start another hand-off on the next pass.
    EXPECT_EQ(r.context_tokens, 0u);
    EXPECT_TRUE(r.starting_since);
    EXPECT_TRUE(r.resume_born);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_EQ(r.rekick_prompt, "/linear:resume ABC-12");
    EXPECT_EQ(r.watchdog, "пересажен со свежим контекстом (/linear:resume)");
    // Kept for a next boot: the work goes on in the new conversation, from the command.
    EXPECT_THAT(recorded, ElementsAre("repo:ABC-12|s-1|/linear:resume ABC-12"));
    EXPECT_THAT(
        ledger(),
        ElementsAre("context-handoff|context|handoff закоммичен — respawn /linear:resume ABC-12 со "
                    "свежим контекстом|repo:ABC-12|ABC-12"));
    EXPECT_FALSE(o->transport->spec_of("repo:ABC-12")->session_id);

    // The exact sequence the agents saw: the first was asked for the note; the second starts
    // fresh with an empty prompt on its launch line, as every spawn does, and gets the resume
    // command once, on its input.
    const auto agent = runs_after_reads(2);
    ASSERT_THAT(agent, SizeIs(2));
    EXPECT_THAT(agent[0].stdin_lines, ElementsAre(kHandoffLine));
    ASSERT_GE(agent[1].argv.size(), 2u);
    EXPECT_EQ(agent[1].argv[0], "-p");
    EXPECT_EQ(agent[1].argv[1], "");
    EXPECT_EQ(std::ranges::count_if(agent[1].argv,
                                    [](const std::string& a) {
                                        return a.find("/linear:resume") != std::string::npos;
                                    }),
              0);
    EXPECT_EQ(std::count(agent[1].argv.begin(), agent[1].argv.end(), "--resume"), 0);
    EXPECT_THAT(
        agent[1].stdin_lines,
        ElementsAre(
            R"({"message":{"content":[{"text":"/linear:resume ABC-12","type":"text"}],"role":"user"},"type":"user"})"));

    // The new process's events reach the orchestrator under the new generation (after whatever
    // the old one still had on its way).
    bool init_of_new = false;
    while (auto e = o->session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit))) {
        // Events left over from the killed process carry the older generation and are skipped; the
        // first one of the new generation decides.
        if (e->gen != r.gen) continue;
        init_of_new = std::holds_alternative<transport::StreamEvent::Init>(e->event.value);
        break;
    }
    EXPECT_TRUE(init_of_new);
}

// The re-kick prompt is kept only when the key matches the issue: "repo:ABC-12" does, while
// "ABC-12x" and ":ABC-12" do not. With no issue on the record the key takes its place, so "k1"
// matches itself. The 700 s case is past the 600 s limit and still completes, because collect()
// looks for the note before it looks at the time.
TEST_F(Handoff, ReKickOnlyWhenTheKeyNamesTheIssueAndTheNoteWinsOverTheTimeout) {
    const struct {
        const char* key;
        const char* issue;
        const char* note;
        std::chrono::seconds age;
        std::optional<std::string> rekick;
    } cases[] = {
        {"repo:ABC-12", "ABC-12", "ABC-12.md", 5s, "/linear:resume ABC-12"},
        {"ABC-12x", "ABC-12", "ABC-12.md", 5s, std::nullopt},
        {":ABC-12", "ABC-12", "ABC-12.md", 700s, std::nullopt},
        {"k1", "", "k1.md", 5s, "/linear:resume k1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        kivo_test::LogCapture logs;
        // Notes of earlier cases lie in the same directory and would be found again for the same
        // issue.
        std::filesystem::remove_all(rig.tmp / ".handoff");
        // An open request set by hand skips the asking and puts the session straight into the wait
        // for its note.
        live(c.key, c.issue).handoff_requested_at = now();
        rig.clock.advance(c.age);
        write_note(c.note);
        EXPECT_TRUE(context_handoff_step(*o, now()));
        SessionRecord& after = o->sessions.at(c.key);
        EXPECT_EQ(after.state, SessionState::starting);
        EXPECT_EQ(after.rekick_prompt, c.rekick);
        EXPECT_FALSE(after.watchdog_stopping);
        // Records of earlier cases are still in the table, but with their requests cleared and no
        // context over the cap they add no row here.
        EXPECT_THAT(ledger(), ElementsAre(HasSubstr("context-handoff|context|handoff закоммичен")));
        // The old process is ended by the daemon, which says so.
        EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                    ElementsAre(HasSubstr(fmt::format(
                        "key={} why=\"handoff закоммичен — пересадка со свежим контекстом", c.key))));
    }
}

TEST_F(Handoff, NoNoteInTimeKillsTheAgentAndCallsAPerson) {
    kivo_test::LogCapture logs;
    // No issue on the record, so the key stands in for it in the note's name, the reason and the
    // ledger row.
    SessionRecord& r = live("k1", "");
    const uint32_t pid = *o->transport->pid_of("k1");
    r.handoff_requested_at = now();
    rig.clock.advance(600s);
    EXPECT_FALSE(context_handoff_step(*o, now()));  // exactly the timeout is not over it

    rig.clock.advance(1s);
    EXPECT_TRUE(context_handoff_step(*o, now()));
    EXPECT_TRUE(r.watchdog_stopping);
    EXPECT_TRUE(r.needs_human);
    EXPECT_FALSE(r.handoff_requested_at);
    EXPECT_EQ(r.watchdog, "handoff не закоммичен за 600 с — kill, к человеку");
    EXPECT_THAT(
        ledger(),
        ElementsAre("context-handoff-timeout|context|агент не закоммитил .handoff/k1.md за 600 с — "
                    "принудительный kill|k1|k1"));
    EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                ElementsAre(HasSubstr("WARN kivo_core::orchestrator::handoff: демон убивает процесс "
                                      "сессии key=k1 why=\"агент не закоммитил .handoff/k1.md за "
                                      "600 с — принудительный kill\"")));
    // On a timeout the kill is sent without waiting for its confirmation, so the end of the
    // process is polled for.
    EXPECT_TRUE(kivo_test::eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) == -1; }));

    // The watchdog now leaves it alone, even once the note turns up.
    write_note("k1.md");
    EXPECT_FALSE(context_handoff_step(*o, now()));
}

// An agent that waits for a person's answer can write no note and take no command: the
// hand-off is neither begun, finished nor timed while it waits, and goes on after the answer
// with the waiting time added to its deadline.
TEST_F(Handoff, NothingOfTheHandOffRunsWhileAQuestionWaitsForAPerson) {
    SessionRecord& r = live("k1", "");
    const uint32_t pid = *o->transport->pid_of("k1");
    r.context_tokens = 500'001;
    const auto ask = [&] {
        o->pending.push_back({.request_id = "q1",
                              .session_key = "k1",
                              .issue = "",
                              .prompt = "?",
                              .verification = "",
                              .seq = 1,
                              .requested_at = 0});
    };
    const auto answer = [&] { o->pending.clear(); };

    ask();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(context_handoff_step(*o, now()));
        // Three rounds make 2100 s, well over the note's limit, yet nothing was requested and so
        // no deadline is running.
        rig.clock.advance(700s);
    }
    EXPECT_FALSE(r.handoff_requested_at);
    answer();
    EXPECT_TRUE(context_handoff_step(*o, now()));  // weighed again after the answer
    EXPECT_EQ(runs_after_reads(1).at(0).stdin_lines.size(), 1u);
    EXPECT_EQ(r.handoff_requested_at, now());
    (void)ledger();

    // Asked 300 s ago, then a question for 1000 s: 300 s of the 600 are left after it.
    rig.clock.advance(300s);
    ask();
    // The pause is counted from the first pass that sees the question, so this pass has to run
    // before the clock moves on.
    EXPECT_FALSE(context_handoff_step(*o, now()));
    rig.clock.advance(1000s);
    write_note("k1.md");  // a note now would still end a process that waits for its answer
    EXPECT_FALSE(context_handoff_step(*o, now()));
    // A note still present after the answer would complete the hand-off, and the deadline could
    // not be observed.
    std::filesystem::remove_all(rig.tmp / ".handoff");
    answer();
    // 1300 s have passed since the request; this pass moves the request forward by the 1000 s of
    // waiting, which leaves 300 s counted. Another 300 s make exactly 600, not yet over the limit,
    // and one second more is.
    EXPECT_FALSE(context_handoff_step(*o, now()));  // the pass that sees the answer
    rig.clock.advance(300s);
    EXPECT_FALSE(context_handoff_step(*o, now()));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_THAT(ledger(), IsEmpty());
    rig.clock.advance(1s);
    EXPECT_TRUE(context_handoff_step(*o, now()));
    EXPECT_EQ(r.watchdog, "handoff не закоммичен за 600 с — kill, к человеку");
}

// note_path() refuses the slash, so the existing file is never looked at and the request simply
// runs out: 10 s is too early and 610 s is over the limit. The single run at the end shows that no
// new process was started.
TEST_F(Handoff, AnIssueThatLeavesTheNoteDirectoryNeverFindsANote) {
    SessionRecord& r = live("k", "../ABC-12");
    // What .handoff/../ABC-12.md would name.
    std::ofstream(rig.tmp / "ABC-12.md") << "not a note\n";
    r.handoff_requested_at = now();
    rig.clock.advance(10s);
    EXPECT_FALSE(context_handoff_step(*o, now()));
    rig.clock.advance(600s);
    EXPECT_TRUE(context_handoff_step(*o, now()));
    EXPECT_EQ(r.watchdog, "handoff не закоммичен за 600 с — kill, к человеку");
    EXPECT_THAT(runs(), SizeIs(1));
}

TEST_F(Handoff, UnconfirmedKillOrFailedRespawnEndsTheAttempt) {
    // A private copy of the agent can be deleted later to make a respawn fail, without touching
    // the binary other tests use.
    const std::string copy = rig.tmp / "agent-copy";
    std::filesystem::copy_file(kivo_test::fake_agent_path(), copy);
    o->transport = rig.transport_for(copy);
    write_note("ABC-12.md");

    // The process outlives the (here zero) confirmation time.
    o->config.kill_confirm_timeout = 0s;
    SessionRecord& slow = live("slow", "ABC-12");
    slow.handoff_requested_at = now();
    EXPECT_TRUE(context_handoff_step(*o, now()));
    // Cleared so that the attempt is over; left set, the note that is still there would make the
    // next pass try the same kill again.
    EXPECT_FALSE(slow.handoff_requested_at);
    EXPECT_TRUE(slow.needs_human);
    EXPECT_EQ(slow.watchdog, "kill не подтверждён за таймаут — respawn отменён, к человеку");
    EXPECT_THAT(
        ledger(),
        ElementsAre("respawn-kill-unconfirmed|context|kill не подтверждён за таймаут — respawn "
                    "поверх живого дерева отменён|slow|ABC-12"));
    // Both halves use the same issue and note, so the first record is taken away; `slow` must not
    // be used after this.
    o->sessions.erase("slow");

    // The kill is confirmed but no new process starts.
    o->config.kill_confirm_timeout = 10s;
    SessionRecord& r = live("k", "ABC-12");
    const uint64_t gen = r.gen;
    r.handoff_requested_at = now();
    std::filesystem::remove(copy);
    EXPECT_TRUE(context_handoff_step(*o, now()));
    const std::string e =
        "transport: claude binary not found (PATH + known dirs; set KIVO_CLAUDE_BIN)";
    EXPECT_FALSE(r.handoff_requested_at);
    // A new generation was drawn for the respawn, but the record takes it only in
    // begin_next_process(), which a failed start does not reach.
    EXPECT_EQ(r.gen, gen);
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_EQ(r.watchdog, "handoff-respawn failed: " + e);
    EXPECT_TRUE(recorded.empty()) << "no new conversation began";
    // A failed respawn is filed under the same decision as a missed deadline; the reason text
    // tells the two apart.
    EXPECT_THAT(ledger(),
                ElementsAre("context-handoff-timeout|context|respawn после handoff упал: " + e +
                            "|k|ABC-12"));
}

}  // namespace
}  // namespace kivo_core::orchestrator
