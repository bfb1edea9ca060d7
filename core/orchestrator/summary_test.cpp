/*
 * Checks recap building, the choice and pacing of summaries, and the body of a summary task
 * against a real event store. Time moves only when a test advances the rig's clock, and a task
 * stays inside the summarizer until the test hands over an answer, so each test decides what is
 * running when it calls step. Scheduling tests go through rest, a clock advance and step, then
 * look at the session records, the task list and the stored events. Ops sent by tasks wait in a
 * channel until a test receives them and, where the record has to change, applies them.
 */
#include "core/orchestrator/summary.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/watchdog.h"
#include "core/util/mutex.h"
#include "core/util/task.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using nlohmann::json;

using Answer = std::expected<SummaryOutput, SummaryError>;

// A summarizer whose answers the test hands over: each call takes the next one, waiting for
// it (or for a stop) when there is none yet.
class ScriptedSummarizer final : public Summarizer {
public:
    // The channel is unbounded, so a test can queue answers before any call asks for one.
    ScriptedSummarizer() {
        auto [tx, rx] = util::unbounded_channel<Answer>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    void answer(Answer a) { ASSERT_TRUE(tx_.send(std::move(a), {})); }

    // Returns a copy taken under the lock, because summary tasks append to the list from their own
    // threads.
    std::vector<std::string> recaps() {
        util::MutexLock lock(mu_);
        return recaps_;
    }

    // The recap is recorded before the wait for an answer, so a test can see that a call has
    // arrived while it is still blocked.
    Answer summarize(std::string_view recap, std::stop_token stop) override {
        {
            util::MutexLock lock(mu_);
            recaps_.emplace_back(recap);
        }
        // One caller at a time takes an answer. Waiting for the turn also ends on a stop: the
        // orchestrator stops its tasks one by one, in any order, and a task must not wait for
        // the turn of one that is stopped only after it.
        {
            std::unique_lock lock(turn_mu_);
            // This wait returns the predicate's value, so false means a stop was requested while
            // another caller still had the turn.
            if (!turn_cv_.wait(lock, stop, [&] { return !turn_taken_; })) {
                return std::unexpected(SummaryError{"stopped"});
            }
            // The turn is a flag rather than the held mutex: a caller blocked on locking the mutex
            // itself could not be woken by its stop token.
            turn_taken_ = true;
        }
        auto a = rx_.recv(stop);
        {
            // The turn is given back before the result is checked, so a stopped call does not
            // leave the others waiting for it.
            std::lock_guard lock(turn_mu_);
            turn_taken_ = false;
        }
        turn_cv_.notify_all();
        // An empty receive means there is no answer to hand out, so it is treated like a stop.
        if (!a) return std::unexpected(SummaryError{"stopped"});
        return std::move(*a);
    }

private:
    util::Mutex mu_{"recaps lock"};
    std::vector<std::string> recaps_ GUARDED_BY(mu_);
    util::Sender<Answer> tx_;
    std::mutex turn_mu_;
    // The _any variant is needed for a wait that takes a stop token; std::condition_variable has
    // none.
    std::condition_variable_any turn_cv_;
    bool turn_taken_ = false;  // guarded by turn_mu_
    util::Receiver<Answer> rx_;  // read only by the caller holding the turn
};

json user_event(const std::string& text) {
    return {{"kind", "user"},
            {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// Fixture around one orchestrator built from the rig. The orchestrator is a member the tests
// change directly: they place session records, set services and credit state, and run single
// passes, with no event loop in between.
struct Summary : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;
    std::shared_ptr<ScriptedSummarizer> summarizer = std::make_shared<ScriptedSummarizer>();

    // Moves the setup out of the rig, so it can be used for one orchestrator per fixture.
    void SetUp() override { o.emplace(std::move(*rig.init)); }

    // A failed ASSERT in a helper ends the helper, not the test that called it; the test goes on
    // with the event missing.
    void put(const std::string& run_id, const std::string& key, const std::string& event) {
        ASSERT_TRUE(rig.runs->insert_stream_event(run_id, key, event));
    }
    // A record of `key` that came to rest now, its next summary for `seq`.
    SessionRecord& rest(const std::string& key, int64_t seq, SessionState state = SessionState::idle) {
        // Starts from a fresh record and replaces what the key had, so no earlier request carries
        // over. The session becomes due once the clock has moved on by the configured quiet time.
        SessionRecord r = SessionRecord::fresh(key, o->next_gen());
        r.state = state;
        r.idle_since = rig.clock.mono_now();
        r.last_stored_seq = seq;
        r.summary_seq = seq;
        return o->sessions.insert_or_assign(key, std::move(r)).first->second;
    }
    bool step() { return summary_step(*o, rig.clock.mono_now()); }
    // A read error is turned into text, so that one string comparison covers both the recap and
    // the failure.
    std::string recap(const std::string& key) {
        auto r = transcript_recap(*rig.runs, "daemon", key);
        return r ? *r : "<read failed: " + r.error().text() + ">";
    }
    std::vector<std::string> task_keys() {
        std::vector<std::string> keys;
        for (const auto& [key, task] : o->summary_tasks) keys.push_back(key);
        // Sorted so that comparisons do not depend on the order in which tasks were started or
        // dropped.
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    bool any_task_finished() {
        return std::any_of(o->summary_tasks.begin(), o->summary_tasks.end(),
                           [](const auto& e) { return e.second.finished(); });
    }
    // The stored events of `key` in its run, oldest first.
    std::vector<std::string> stored(const std::string& key) {
        // Looks up the run first, as a session may be mapped to a run other than "daemon". A
        // failed read gives an empty list, just like a session with no events.
        auto rows = rig.runs->load_stream_events(o->run_id_for(key), key);
        std::vector<std::string> events;
        if (rows) {
            for (const auto& row : *rows) events.push_back(row.event);
        }
        return events;
    }
};

// --- the recap --------------------------------------------------------------------------------

TEST_F(Summary, RecapHoldsTheWordsAndToolCallsOfTheSession) {
    put("daemon", "A", R"({"kind":"init","session_id":"s-1"})");
    put("daemon", "A",
        R"({"kind":"user","message":{"content":[{"type":"text","text":"Почини"},{"type":"image"},{"type":"text","text":"тест "}]}})");
    // A user message that carries only a tool result has no words in it and adds no line.
    put("daemon", "A", R"({"kind":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})");
    put("daemon", "A", "not json");
    // The call whose name is a number is skipped alone; the Edit call after it still gets its
    // line.
    put("daemon", "A",
        R"({"kind":"assistant","message":{"content":[{"type":"text","text":"Смотрю"},{"type":"tool_use","name":"Bash","input":{}},{"type":"tool_use","name":5},{"type":"tool_use","name":"Edit"}]}})");
    put("daemon", "A", R"({"kind":"assistant","message":{"content":"not an array"}})");
    put("daemon", "A", R"({"kind":"result","result":"done"})");
    put("daemon", "A", R"({"kind":"summary","for_seq":3,"text":"old summary"})");
    // Same store, but another session and then another run: neither may leak into the recap of A.
    put("daemon", "B", user_event("чужая сессия").dump());
    put("goal-1", "A", user_event("чужой прогон").dump());

    EXPECT_EQ(recap("A"),
              "Оператор: Почини тест\n"
              "Агент: Смотрю\n"
              "[агент вызвал инструмент: Bash]\n"
              "[агент вызвал инструмент: Edit]");
}

TEST_F(Summary, ASessionWithoutWordsHasTheEmptySessionRecap) {
    const std::string empty = "(сессия пустая — оператор только открыл её, работы ещё не было)";
    // With no events at all, the first page is empty and the recap has no lines.
    EXPECT_EQ(recap("A"), empty);
    put("daemon", "A", R"({"kind":"init","session_id":"s-1"})");
    // Text made only of blanks counts as nothing said.
    put("daemon", "A", R"({"kind":"user","message":{"content":[{"type":"text","text":"  "}]}})");
    put("daemon", "A", R"({"kind":"result","result":"done"})");
    EXPECT_EQ(recap("A"), empty);
}

TEST_F(Summary, RecapKeepsTheLast6000BytesOfLines) {
    // "Оператор: " is 18 bytes; its first letter takes two.
    struct Case {
        const char* what;
        std::size_t text_bytes;
        std::size_t cut;  // bytes dropped from the front of the line; 0 = kept whole
    };
    // A line has 18 + text_bytes bytes. 5982 gives 6000. 5983 gives 6001, and dropping one byte
    // would split the two-byte "О", so two go. 6001 gives 6019, where the 19 dropped bytes are the
    // whole prefix and one "a".
    const Case cases[] = {
        {"exactly 6000 bytes: kept whole", 5982, 0},
        {"6001 bytes: the cut inside the first letter moves to its end", 5983, 2},
        {"6019 bytes: the cut on a character boundary stays", 6001, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each size has its own session, since a second event under the same key would join the
        // first one's recap.
        const std::string key = fmt::format("K{}", c.text_bytes);
        const std::string text(c.text_bytes, 'a');
        put("daemon", key, user_event(text).dump());
        const std::string line = "Оператор: " + text;
        EXPECT_EQ(recap(key), c.cut == 0 ? line : "…\n" + line.substr(c.cut));
    }
}

TEST_F(Summary, RecapReadsTheHistoryOnlyAsFarBackAsTheCutReaches) {
    // An old row that no read can decode: any read reaching it fails.
    kivo_test::exec_sql(rig.db,
                        "INSERT INTO stream_events (run_id, session_key, event) VALUES ('daemon', 'A', X'7B7D')");
    // Proves that the planted row really breaks a read; without that, the success further down
    // would show nothing.
    EXPECT_FALSE(rig.runs->load_stream_events("daemon", "A"));
    EXPECT_THAT(recap("A"), StartsWith("<read failed"));

    // Several pages of newer events, some of them with more than one line.
    std::vector<std::string> lines;
    // The shortest operator line here takes 37 bytes, so 6000 bytes are passed within about 170
    // events. At 64 events a page, the reading ends long before it gets to the row planted ahead
    // of these 300.
    for (int i = 0; i < 300; ++i) {
        const std::string text = fmt::format("шаг {} {}", i, std::string(10 + (i * 37) % 40, 'x'));
        // Every fifth event gives two lines, so a recap that mixed up the order inside an event
        // would differ from the expected one.
        if (i % 5 == 0) {
            put("daemon", "A",
                json{{"kind", "assistant"},
                     {"message", {{"content", json::array({{{"type", "text"}, {"text", text}},
                                                           {{"type", "tool_use"}, {"name", "Read"}}})}}}}
                    .dump());
            lines.push_back("Агент: " + text);
            lines.push_back("[агент вызвал инструмент: Read]");
        } else {
            put("daemon", "A", user_event(text).dump());
            lines.push_back("Оператор: " + text);
        }
    }
    // The same recap as one built from the whole history, without touching the old row.
    EXPECT_EQ(recap("A"), recap_text(lines));
    // The marker shows that the limit was really passed, which is what ends the reading early.
    EXPECT_THAT(recap("A"), StartsWith("…\n"));
}

// --- scheduling -------------------------------------------------------------------------------

TEST_F(Summary, TwoRunAtOnceAndTheThirdStartsOnceOneHasFinished) {
    o->services.summarizer = summarizer;
    rest("A", 5);
    rest("B", 6);
    rest("C", 7);
    // Brings all three sessions to the quiet time at the same moment, so only the slots decide who
    // starts.
    rig.clock.advance(60s);

    // Through the pass: a new task count is published, the registry listing the tasks.
    EXPECT_EQ(watchdog_pass(*o), LoopControl::proceed);
    EXPECT_THAT(task_keys(), ElementsAre("A", "B"));
    EXPECT_EQ(o->sessions.at("A").summary_requested_seq, 5);
    EXPECT_EQ(o->sessions.at("B").summary_requested_seq, 6);
    // C was not reached once the slots were used up, so it carries no request and remains a
    // candidate.
    EXPECT_EQ(o->sessions.at("C").summary_requested_seq, std::nullopt);
    std::vector<std::string> listed;
    for (const auto& e : rig.latest()->registry) listed.push_back(e.id);
    EXPECT_THAT(listed, ::testing::IsSupersetOf({"summary:A", "summary:B"}));

    EXPECT_FALSE(step());  // both still running
    EXPECT_THAT(task_keys(), SizeIs(2));

    // One answer frees one of the two tasks. Either may have the turn, so the checks below do not
    // assume which.
    summarizer->answer(SummaryOutput{.text = "Сессия только открыта", .tokens = 0});
    ASSERT_TRUE(kivo_test::eventually([&] { return any_task_finished(); }));
    // The same pass drops the finished task and gives its slot to C.
    step();
    EXPECT_THAT(task_keys(), SizeIs(2));
    EXPECT_THAT(task_keys(), ::testing::Contains("C"));
    EXPECT_EQ(o->sessions.at("C").summary_requested_seq, 7);

    // None of the three said anything: each recap is the empty-session text.
    ASSERT_TRUE(kivo_test::eventually([&] { return summarizer->recaps().size() == 3; }));
    for (const auto& r : summarizer->recaps()) EXPECT_EQ(r, kEmptySessionRecap);
    // The one that got the answer stored it for its own seq.
    const auto running = task_keys();
    // The task no longer listed is the one that finished; its key also tells which seq, 5 or 6,
    // the stored event must carry.
    const bool a_done = std::find(running.begin(), running.end(), "A") == running.end();
    EXPECT_THAT(stored(a_done ? "A" : "B"),
                ElementsAre(fmt::format(R"({{"for_seq":{},"kind":"summary","text":"Сессия только открыта"}})",
                                        a_done ? 5 : 6)));
}

TEST_F(Summary, ACandidateRestsQuietlyWithANewSeq) {
    // Without a summarizer every candidate gets its failed marker at once, without a slot
    // limit: the markers show exactly which sessions were taken.
    struct Case {
        const char* key;
        SessionState state;
        std::optional<std::chrono::seconds> resting;
        std::optional<std::chrono::seconds> operator_seen;
        int64_t requested_offset;  // summary_requested_seq = summary_seq + offset; 1 = none
        bool taken;
    };
    // Seqs are handed out from 11 in this order. "already requested" gets 21 with a request for
    // 21, offset 0, and the last case gets 22 with a request for 21, offset -1, so only the latter
    // is due.
    const Case cases[] = {
        {"idle", SessionState::idle, 60s, std::nullopt, 1, true},
        {"done", SessionState::done, 60s, std::nullopt, 1, true},
        {"failed", SessionState::failed, 61s, std::nullopt, 1, true},
        {"running", SessionState::running, 60s, std::nullopt, 1, false},
        {"waiting_gate", SessionState::waiting_gate, 60s, std::nullopt, 1, false},
        {"hibernated", SessionState::hibernated, 60s, std::nullopt, 1, false},
        {"resting 59 s", SessionState::idle, 59s, std::nullopt, 1, false},
        {"never rested", SessionState::idle, std::nullopt, std::nullopt, 1, false},
        {"operator seen 30 s ago", SessionState::idle, 90s, 30s, 1, false},
        {"operator seen 60 s ago", SessionState::idle, 90s, 60s, 1, true},
        {"already requested", SessionState::idle, 60s, std::nullopt, 0, false},
        {"requested for an older seq", SessionState::idle, 60s, std::nullopt, -1, true},
    };
    // Maps one session to another run; the count at the end checks that its marker was stored
    // there.
    o->session_run_ids["done"] = "goal-1";
    // A credit pause holds back only summaries that would run.
    o->credit.limited = true;
    o->credit.limited_until = o->now_ms() + 60'000;
    const auto now = rig.clock.mono_now();
    int64_t seq = 10;
    for (const Case& c : cases) {
        SessionRecord& r = rest(c.key, ++seq, c.state);
        // Rest times are set back from one shared now instead of advancing the clock, so a single
        // step judges all cases together.
        r.idle_since = c.resting ? std::optional(now - *c.resting) : std::nullopt;
        if (c.operator_seen) r.operator_seen_at = now - *c.operator_seen;
        if (c.requested_offset != 1) r.summary_requested_seq = seq + c.requested_offset;
    }

    // False although markers are stored: the result speaks of tasks, and none is started without a
    // summarizer.
    EXPECT_FALSE(step());
    EXPECT_FALSE(step());  // a second pass adds nothing
    seq = 10;
    std::size_t announced = 0;
    while (rig.announcements.recv({}, util::no_wait)) ++announced;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ++seq;
        const SessionRecord& r = o->sessions.at(c.key);
        if (c.taken) {
            EXPECT_THAT(stored(c.key),
                        ElementsAre(fmt::format(R"({{"failed":true,"for_seq":{},"kind":"summary"}})", seq)));
            EXPECT_EQ(r.summary_requested_seq, seq);
        } else {
            EXPECT_THAT(stored(c.key), IsEmpty());
            // A session that was passed over keeps the request it had, whether that was none or an
            // earlier seq.
            EXPECT_EQ(r.summary_requested_seq,
                      c.requested_offset == 1 ? std::nullopt : std::optional<int64_t>(seq + c.requested_offset));
        }
    }
    // One announcement for each of the five cases taken; a marker repeated by the second step
    // would raise the count.
    EXPECT_EQ(announced, 5u);
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM stream_events WHERE run_id = 'goal-1'"), 1);
}

TEST_F(Summary, ACreditPauseStartsAndDropsNothing) {
    o->services.summarizer = summarizer;
    rest("A", 3);
    rig.clock.advance(60s);
    o->credit.limited = true;
    o->credit.limited_until = o->now_ms() + 1000;
    EXPECT_FALSE(step());
    EXPECT_THAT(o->summary_tasks, IsEmpty());
    // The step returned before marking anything, so the same resting point can still be taken
    // after the pause.
    EXPECT_EQ(o->sessions.at("A").summary_requested_seq, std::nullopt);

    rig.clock.advance(1s);  // the pause ends at this very millisecond
    EXPECT_TRUE(step());
    EXPECT_THAT(task_keys(), ElementsAre("A"));

    summarizer->answer(SummaryOutput{.text = "Итог", .tokens = 0});
    ASSERT_TRUE(kivo_test::eventually([&] { return any_task_finished(); }));
    // `limited` is still set from above, so moving the end into the future is enough to pause
    // again.
    o->credit.limited_until = o->now_ms() + 1000;
    EXPECT_FALSE(step());  // the finished task stays listed while paused
    EXPECT_THAT(o->summary_tasks, SizeIs(1));
    rig.clock.advance(1s);
    // True because the count falls from 1 to 0. A is not started again, as its request already
    // equals its seq.
    EXPECT_TRUE(step());
    EXPECT_THAT(o->summary_tasks, IsEmpty());
}

TEST_F(Summary, ADisarmedDaemonStartsNoSummaryWriter) {
    o->services.summarizer = summarizer;
    o->services.disarmed = [] { return true; };
    rest("A", 3);
    rig.clock.advance(60s);
    EXPECT_FALSE(step());
    EXPECT_THAT(o->summary_tasks, IsEmpty());
    // Nothing is dropped: a later armed start may still write it.
    EXPECT_EQ(o->sessions.at("A").summary_requested_seq, std::nullopt);
}

// The recap is read after the request is recorded, so a read that fails leaves the request
// standing and the session is no candidate in later passes.
TEST_F(Summary, AnUnreadableHistorySkipsTheRestingPointForGood) {
    o->services.summarizer = summarizer;
    kivo_test::exec_sql(rig.db,
                        "INSERT INTO stream_events (run_id, session_key, event) VALUES ('daemon', 'A', X'7B7D')");
    rest("A", 4);
    rig.clock.advance(60s);
    EXPECT_FALSE(step());
    EXPECT_THAT(o->summary_tasks, IsEmpty());
    EXPECT_EQ(o->sessions.at("A").summary_requested_seq, 4);
    // The second pass finds the request already equal to the seq and does not even read the
    // history again.
    EXPECT_FALSE(step());
    EXPECT_THAT(summarizer->recaps(), IsEmpty());
}

// Each failure travels as an op from the task to the orchestrator. Applying it is what makes the
// session a candidate again, up to the third failure, which stores the marker and leaves the
// request in place.
TEST_F(Summary, FailuresAreRetriedUntilTheThirdMarksTheSeq) {
    o->services.summarizer = summarizer;
    const Answer failed = std::unexpected(SummaryError{"timeout"});
    struct Case {
        std::string key;
        std::vector<Answer> answers;
        std::string stored;
    };
    const Case cases[] = {
        {"A", {failed, failed, failed}, R"({"failed":true,"for_seq":11,"kind":"summary"})"},
        {"B", {failed, failed, SummaryOutput{.text = "Готово", .tokens = 0}},
         R"({"for_seq":11,"kind":"summary","text":"Готово"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The session of an earlier case stays in the map, but its request equals its seq, so it
        // does not compete with this one.
        rest(c.key, 11);
        rig.clock.advance(60s);
        // One round per answer: the step drops the task of the round before and starts a new one,
        // the join waits until it has sent its ops, and the test applies them in place of a
        // running loop. The clock stands still between rounds, so a retry needs no new quiet time.
        for (const Answer& a : c.answers) {
            summarizer->answer(a);
            step();
            ASSERT_THAT(task_keys(), ElementsAre(c.key));
            ASSERT_TRUE(o->summary_tasks.front().second.join({}, util::deadline_in(kivo_test::kReadyLimit)));
            while (auto op = o->ops.recv({}, util::no_wait)) apply_operator_op(*o, std::move(*op));
        }
        // Exactly one event is stored per case: the failures before the last answer leave no trace
        // in the history.
        EXPECT_THAT(stored(c.key), ElementsAre(c.stored));
        EXPECT_EQ(o->sessions.at(c.key).summary_requested_seq, 11);
        // Drops the last finished task; a session still due would start another one and the list
        // would not be empty.
        step();
        EXPECT_THAT(o->summary_tasks, IsEmpty());  // nothing more for this seq
    }
}

// --- the task ---------------------------------------------------------------------------------

TEST_F(Summary, TheTaskReportsTokensAndFailuresAndStoresTheSummary) {
    struct Case {
        const char* key;
        Answer answer;
        std::vector<OrchestratorOp> ops;
        std::optional<std::string> stored;
        bool logged;
    };
    // The ops are listed in the order they must arrive: the blank answer reports its tokens first
    // and then the failure. The long answer has 2 + 4096 bytes, so its 4096-byte head is "И" and
    // 4094 times "x", followed by the ellipsis.
    const Case cases[] = {
        {"tokens", SummaryOutput{.text = "  Сделано: парсер \n", .tokens = 42},
         {RecordSummaryTokensOp{.tokens = 42}},
         R"({"for_seq":9,"kind":"summary","text":"Сделано: парсер"})", false},
        {"no-tokens", SummaryOutput{.text = "Итог", .tokens = 0}, {},
         R"({"for_seq":9,"kind":"summary","text":"Итог"})", false},
        // A summary is a few sentences: a longer answer is kept to its head.
        {"long", SummaryOutput{.text = "И" + std::string(kSummaryKeepBytes, 'x'), .tokens = 0}, {},
         R"({"for_seq":9,"kind":"summary","text":"И)" + std::string(kSummaryKeepBytes - 2, 'x') +
             R"(…"})",
         false},
        {"blank", SummaryOutput{.text = " \n\t ", .tokens = 5},
         {RecordSummaryTokensOp{.tokens = 5}, SummaryFailedOp{.key = "blank", .for_seq = 9}},
         std::nullopt, false},
        {"error", std::unexpected(SummaryError{"timeout"}),
         {SummaryFailedOp{.key = "error", .for_seq = 9}}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A new capture and new channels for each case, so that nothing logged or sent earlier is
        // counted again.
        kivo_test::LogCapture log;
        auto [ops_tx, ops_rx] = util::channel<OrchestratorOp>(64);
        auto [ann_tx, ann_rx] = util::channel<Announcement>(16);
        // Queued before the call because the task body runs on this thread and would otherwise
        // wait for an answer that nobody could send.
        summarizer->answer(c.answer);
        // No session record exists for these keys; the body needs nothing beyond the job. The
        // default stop token cannot be stopped, so the run always goes to its end.
        run_summary_task(SummaryJob{.recap = "recap",
                                    .for_seq = 9,
                                    .key = c.key,
                                    .run_id = "goal-1",
                                    .summarizer = summarizer,
                                    .run_store = *rig.runs,
                                    .announcements = kivo_test::offer_to(ann_tx),
                                    .ops = ops_tx},
                         {});

        std::vector<OrchestratorOp> sent;
        while (auto op = ops_rx.recv({}, util::no_wait)) sent.push_back(std::move(*op));
        EXPECT_EQ(sent, c.ops);

        auto rows = rig.runs->load_stream_events("goal-1", std::string(c.key));
        ASSERT_TRUE(rows);
        auto announced = ann_rx.recv({}, util::no_wait);
        if (c.stored) {
            ASSERT_THAT(*rows, SizeIs(1));
            EXPECT_EQ(rows->front().event, *c.stored);
            ASSERT_TRUE(announced);
            // The announcement must carry the same text as the stored row and the seq the store
            // gave it.
            EXPECT_EQ(*announced, (Announcement{.key = c.key, .event = *c.stored, .seq = rows->front().seq}));
        } else {
            EXPECT_THAT(*rows, IsEmpty());
            EXPECT_FALSE(announced);
        }

        auto lines = log.lines_with("summary не сгенерирована");
        if (c.logged) {
            ASSERT_THAT(lines, SizeIs(1));
            EXPECT_THAT(lines[0], HasSubstr(R"(DEBUG kivo_core::orchestrator::summary: summary не сгенерирована key=error e="summary: timeout")"));
        } else {
            EXPECT_THAT(lines, IsEmpty());
        }
    }
}

TEST_F(Summary, AnAbortedTaskReportsNothing) {
    auto [ops_tx, ops_rx] = util::channel<OrchestratorOp>(64);
    auto [ann_tx, ann_rx] = util::channel<Announcement>(16);
    // The closure refers to locals of this test, so the task has to be over before they go out of
    // scope; the two senders are its own copies.
    auto task = util::spawn("test", [&, ops = ops_tx, ann = ann_tx](std::stop_token stop) mutable {
        run_summary_task(SummaryJob{.recap = "recap",
                                    .for_seq = 9,
                                    .key = "A",
                                    .run_id = "daemon",
                                    .summarizer = summarizer,
                                    .run_store = *rig.runs,
                                    .announcements = kivo_test::offer_to(std::move(ann)),
                                    .ops = std::move(ops)},
                         stop);
    });
    // Waits until the call has reached the summarizer, so that the abort hits a task blocked on
    // its answer and not one that has yet to start.
    ASSERT_TRUE(kivo_test::eventually([&] { return summarizer->recaps().size() == 1; }));
    task.abort();
    // Once the outcome is there the task can send nothing more, so empty channels below are final
    // and not just early.
    ASSERT_TRUE(task.outcome({}, util::deadline_in(kivo_test::kReadyLimit)));
    // The stopped summarizer does return an error here, and the task must end without turning it
    // into a failed op.
    EXPECT_FALSE(ops_rx.recv({}, util::no_wait));
    EXPECT_FALSE(ann_rx.recv({}, util::no_wait));
    EXPECT_THAT(stored("A"), IsEmpty());
}

}  // namespace
}  // namespace kivo_core::orchestrator
