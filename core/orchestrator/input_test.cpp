#include "core/orchestrator/input.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orchestrator/events.h"
#include "core/orchestrator/ops.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/transport/embedded.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

// What the snapshot shows of a queued turn of `text` (short enough to be shown whole).
QueuedInputPreview preview(std::string text, uint64_t id, uint64_t images) {
    const uint64_t bytes = text.size();
    return {.text = std::move(text), .id = id, .image_count = images, .text_bytes = bytes};
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using nlohmann::json;
using namespace std::chrono_literals;

// An orchestrator over the rig; agents started here read their standard input to its end.
struct InputRig {
    InputRig() {
        rig.agent_steps = "init s-1\nread-eof";
        o.emplace(std::move(*rig.init));
    }
    ~InputRig() { (void)o->transport->kill_all(10s); }

    LoopControl apply(OrchestratorOp op) { return apply_operator_op(*o, std::move(op)); }
    // Runs the outcomes of the turns handed to the writers so far.
    void settle() { kivo_test::settle_deliveries(*o); }

    // Starts a real agent for `key` without a first prompt: Starting, no turn in flight.
    SessionRecord& start(const std::string& key) { return kivo_test::start_agent(*o, rig, key, "ABC-7"); }

    SessionRecord& add(const std::string& key, SessionState state) {
        return kivo_test::add_record(*o, key, state, "ABC-7");
    }

    // The texts of the user turns the agents have read so far.
    std::vector<std::string> agent_turns() {
        std::vector<std::string> out;
        for (const auto& line : kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines) {
            out.push_back(user_message_text(json::parse(line)));
        }
        return out;
    }
    bool agent_read(size_t n) {
        return kivo_test::eventually([&] { return agent_turns().size() >= n; });
    }

    std::vector<std::string> stored_events() {
        std::vector<std::string> out;
        const int64_t n = kivo_test::query_int(rig.db, "SELECT count(*) FROM stream_events");
        for (int64_t i = 0; i < n; ++i) {
            out.push_back(kivo_test::query_text(
                rig.db, "SELECT event FROM stream_events ORDER BY seq LIMIT 1 OFFSET " + std::to_string(i)));
        }
        return out;
    }

    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;
};

// The turn end the agent would report, handled as the loop handles it.
void end_turn(InputRig& t, const SessionRecord& r) {
    handle_session_event(*t.o, SessionEvent{r.key, r.process_gen,
                                            transport::StreamEvent{transport::StreamEvent::Result{
                                                .session_id = "s-1", .subtype = "success", .is_error = false,
                                                .raw = {{"type", "result"}, {"result", "ok"}}}}});
}

// Runs whatever the event handling put on the internal queue.
void run_internal(InputRig& t) {
    while (auto op = t.o->internal_ops.recv({}, util::no_wait)) t.apply(std::move(*op));
}

// Runs what the event handling put on the internal queue but holds back the outcomes of the
// hand-overs, as if every writer's confirmation came back only after the agent's answer.
void run_internal_holding_outcomes(InputRig& t) {
    std::vector<OrchestratorOp> held;
    while (auto op = t.o->internal_ops.recv({}, util::no_wait)) {
        if (std::holds_alternative<DeliveryOutcomeOp>(*op)) {
            held.push_back(std::move(*op));
        } else {
            t.apply(std::move(*op));
        }
    }
    for (auto& op : held) (void)t.o->internal_ops_sender.send(std::move(op), {});
}

// Each stored event of the rig's database as "kind text" (the text blocks of its message).
std::vector<std::string> stored_turns(InputRig& t) {
    std::vector<std::string> out;
    for (const auto& e : t.stored_events()) {
        const json j = json::parse(e);
        out.push_back(j.value("kind", "?") + " " + user_message_text(j));
    }
    return out;
}

// An agent may answer a turn before the writer's confirmation of it is handled. The turn is in
// the feed before that answer all the same, and a queued turn, once handed over, does not go
// out again at the turn end its answer brings.
TEST(Input, TurnsAnsweredBeforeTheirConfirmationAreStoredFirstAndHandedOverOnce) {
    InputRig t;
    t.rig.agent_steps = "init s-1\nserve";
    SessionRecord& r = t.start("k");
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.session_id.has_value(); }));
    for (const char* text : {"first", "second", "third"}) {
        t.apply(InputOp{.key = "k", .text = text, .images = {}});
    }
    ASSERT_THAT(r.input_queue, SizeIs(2));
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return !r.turn_in_flight; }));
        run_internal_holding_outcomes(t);
    }
    EXPECT_FALSE(r.turn_in_flight);  // the last answer asked for nothing more
    t.settle();
    EXPECT_THAT(r.input_queue, IsEmpty());

    // Everything handed over has been written; the agent reads to the end of its input.
    t.apply(StopSessionOp{.key = "k"});
    ASSERT_TRUE(kivo_test::eventually([&] { return kivo_test::read_fake_agent_record(t.rig.agent_record).stdin_eof; }));
    EXPECT_THAT(t.agent_turns(), ElementsAre("first", "second", "third"));
    EXPECT_THAT(stored_turns(t),
                ElementsAre("init ", "user first", "assistant first", "result ", "user second", "assistant second",
                            "result ", "user third", "assistant third", "result "));
}

TEST(Input, QueuedWhileATurnIsInFlightAndDeliveredInOrderOnePerTurnEnd) {
    InputRig t;
    SessionRecord& r = t.start("k");
    t.apply(InputOp{.key = "k", .text = "first", .images = {}});
    ASSERT_TRUE(t.agent_read(1));
    t.settle();
    EXPECT_EQ(r.state, SessionState::starting);  // only Idle moves to Running
    EXPECT_TRUE(r.turn_in_flight);

    t.o->input_seq = 6;
    t.apply(InputOp{.key = "k", .text = "second", .images = {{"image/png", "AAAA"}}});
    t.apply(InputOp{.key = "k", .text = "third", .images = {}});
    ASSERT_THAT(r.input_queue, SizeIs(2));
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("second", 7, 1), preview("third", 8, 0)));
    EXPECT_EQ(t.rig.latest()->sessions.at(0).queued_inputs, r.queued_inputs);
    const uint64_t published = t.rig.latest()->seq;

    end_turn(t, r);
    EXPECT_EQ(r.state, SessionState::idle);
    run_internal(t);
    ASSERT_TRUE(t.agent_read(2));
    t.settle();
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("third", 8, 0)));
    EXPECT_GT(t.rig.latest()->seq, published);

    end_turn(t, r);
    run_internal(t);
    ASSERT_TRUE(t.agent_read(3));
    t.settle();
    EXPECT_THAT(r.input_queue, IsEmpty());
    EXPECT_THAT(t.agent_turns(), ElementsAre("first", "second", "third"));

    // A turn end with nothing queued asks for nothing more.
    end_turn(t, r);
    EXPECT_FALSE(t.o->internal_ops.recv({}, util::no_wait));

    // Each delivered turn is in the feed, the operator's words as sent.
    std::vector<std::string> users;
    for (const auto& e : t.stored_events()) {
        json j = json::parse(e);
        if (j.value("kind", "") == "user") users.push_back(user_message_text(j));
    }
    EXPECT_THAT(users, ElementsAre("first", "second", "third"));
}

// An input that comes between a turn's end and the delivery of the queue's head waits behind
// the queue: the head goes out first.
TEST(Input, InputAtATurnEndWaitsBehindTheQueue) {
    InputRig t;
    SessionRecord& r = t.start("k");
    t.apply(InputOp{.key = "k", .text = "first", .images = {}});
    t.apply(InputOp{.key = "k", .text = "second", .images = {}});
    ASSERT_TRUE(t.agent_read(1));
    t.settle();
    end_turn(t, r);  // asks for the head on the internal queue
    t.apply(InputOp{.key = "k", .text = "third", .images = {}});
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("third", 3, 0)));
    run_internal(t);
    ASSERT_TRUE(t.agent_read(2));
    t.settle();
    EXPECT_THAT(t.agent_turns(), ElementsAre("first", "second"));
    end_turn(t, r);
    run_internal(t);
    ASSERT_TRUE(t.agent_read(3));
    EXPECT_THAT(t.agent_turns(), ElementsAre("first", "second", "third"));
}

// Input that waited for a start slot moves into the started session; with no first prompt to
// end a turn, the session's init is what lets the head go out.
TEST(Input, InputWaitingForAStartSlotIsDeliveredOnceTheSessionIsUp) {
    InputRig t;
    t.o->max_live = 0;
    store::SessionSpec spec;
    spec.key = "k";
    spec.dir = t.rig.tmp.path();
    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = "ABC-7"});
    ASSERT_EQ(t.o->sessions.at("k").state, SessionState::queued);
    t.apply(InputOp{.key = "k", .text = "сначала это", .images = {}});
    t.apply(InputOp{.key = "k", .text = "потом это", .images = {}});

    t.o->max_live = 5;
    ASSERT_TRUE(spawn::admit_queued_spawns(*t.o));
    SessionRecord& r = t.o->sessions.at("k");
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_FALSE(r.turn_in_flight);
    EXPECT_THAT(r.queued_inputs,
                ElementsAre(preview("сначала это", 1, 0), preview("потом это", 2, 0)));

    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.state != SessionState::starting; }));
    run_internal(t);
    ASSERT_TRUE(t.agent_read(1));
    t.settle();
    EXPECT_THAT(t.agent_turns(), ElementsAre("сначала это"));
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("потом это", 2, 0)));
    EXPECT_EQ(t.rig.latest()->sessions.at(0).queued_inputs, r.queued_inputs);

    // The rest waits for the end of that turn, as any queued input does.
    end_turn(t, r);
    run_internal(t);
    ASSERT_TRUE(t.agent_read(2));
    t.settle();
    EXPECT_THAT(t.agent_turns(), ElementsAre("сначала это", "потом это"));
    EXPECT_THAT(r.queued_inputs, IsEmpty());
}

TEST(Input, QueuedSessionHoldsItsInputAndDequeueTakesItBack) {
    InputRig t;
    SessionRecord& r = t.add("q", SessionState::queued);
    for (const char* text : {"a", "b", "c"}) t.apply(InputOp{.key = "q", .text = text, .images = {}});
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("a", 1, 0), preview("b", 2, 0),
                                             preview("c", 3, 0)));
    EXPECT_EQ(t.rig.latest()->seq, 3u);

    t.apply(DequeueInputOp{.key = "q", .id = 9});
    t.apply(DequeueInputOp{.key = "ghost", .id = 1});
    EXPECT_EQ(t.rig.latest()->seq, 3u);  // nothing was queued under those: nothing published
    EXPECT_THAT(r.input_queue, SizeIs(3));

    t.apply(DequeueInputOp{.key = "q", .id = 2});
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("a", 1, 0), preview("c", 3, 0)));
    EXPECT_EQ(t.rig.latest()->seq, 4u);
    EXPECT_EQ(t.rig.latest()->sessions.at(0).queued_inputs, r.queued_inputs);
}

TEST(DeliverInput, StoresTheOperatorsTurnAndSendsTheUltracodeKeywordOnlyWhenArmed) {
    const std::vector<transport::SessionImage> two = {{"image/png", "AAAA"}, {"image/jpeg", "BBBB"}};
    const json png = {{"source", {{"data", "AAAA"}, {"media_type", "image/png"}, {"type", "base64"}}}, {"type", "image"}};
    const json jpeg = {{"source", {{"data", "BBBB"}, {"media_type", "image/jpeg"}, {"type", "base64"}}}, {"type", "image"}};
    const struct {
        const char* name;
        bool armed;
        std::optional<std::string> effort;
        std::string text;
        std::vector<transport::SessionImage> images;
        std::string sent;  // the text block the agent reads
        std::string stored;
    } cases[] = {
        {"plain", false, "ultracode", "fix it", {}, "fix it",
         R"({"kind":"user","message":{"content":[{"text":"fix it","type":"text"}],"role":"user"},"session_id":null})"},
        {"armed", true, "ultracode", "fix it", {}, "ultracode\n\nfix it",
         R"({"kind":"user","message":{"content":[{"text":"fix it","type":"text"}],"role":"user"},"session_id":null})"},
        {"armed, word present", true, "ultracode", "go ULTRACODE now", {}, "go ULTRACODE now",
         R"({"kind":"user","message":{"content":[{"text":"go ULTRACODE now","type":"text"}],"role":"user"},"session_id":null})"},
        {"armed, other effort", true, "high", "fix it", {}, "fix it",
         R"({"kind":"user","message":{"content":[{"text":"fix it","type":"text"}],"role":"user"},"session_id":null})"},
        {"images only", false, std::nullopt, "", two, "",
         json({{"kind", "user"}, {"message", {{"content", {png, jpeg}}, {"role", "user"}}}, {"session_id", nullptr}}).dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputRig t;
        SessionRecord& r = t.start("k");
        r.state = SessionState::idle;
        r.idle_since = t.rig.clock.mono_now();
        r.ultracode_armed = c.armed;
        r.requested_effort = c.effort;
        r.context_tokens = 900;
        r.context_from_assistant = true;
        r.idle_on_init = true;
        t.rig.clock.set_wall(util::WallTime{std::chrono::milliseconds{1'700'000'000'123}});

        ASSERT_TRUE(deliver_input(*t.o, "k", {.text = c.text, .images = c.images, .id = 1}));
        EXPECT_EQ(r.state, SessionState::running);
        EXPECT_TRUE(r.turn_in_flight);
        EXPECT_EQ(r.started_at, 1'700'000'000'123);
        EXPECT_FALSE(r.idle_since);
        EXPECT_EQ(r.context_tokens, 0u);
        EXPECT_FALSE(r.context_from_assistant);
        EXPECT_FALSE(r.idle_on_init);
        // Armed with the ultracode effort, the keyword is spent by this turn.
        EXPECT_EQ(r.ultracode_armed, c.armed && c.effort != "ultracode");
        EXPECT_EQ(t.rig.latest()->seq, 1u);

        t.settle();
        EXPECT_THAT(t.stored_events(), ElementsAre(c.stored));
        auto announced = t.rig.announcements.recv({}, util::no_wait);
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->event, c.stored);

        ASSERT_TRUE(t.agent_read(1));
        const json line = json::parse(kivo_test::read_fake_agent_record(t.rig.agent_record).stdin_lines.at(0));
        EXPECT_EQ(line["message"]["content"].size(), c.images.size() + (c.sent.empty() ? 0 : 1));
        if (!c.sent.empty()) EXPECT_EQ(line["message"]["content"].back()["text"], c.sent);
    }
}

// A turn no process takes: a live session whose agent cannot take it fails (its exit then
// tells the turn, which waits first in its queue meanwhile); an ended one tells it at once.
TEST(DeliverInput, AnUndeliveredTurnFailsALiveSessionAndIsToldOnceItsProcessIsGone) {
    const char* const user =
        R"({"kind":"user","message":{"content":[{"text":"hello","type":"text"}],"role":"user"},"session_id":null})";
    const struct {
        SessionState before;
        SessionState after;
        bool needs_human;
        bool told;  // marked at once (nothing is left to end)
    } cases[] = {
        {SessionState::starting, SessionState::failed, true, false},
        {SessionState::running, SessionState::failed, true, false},
        {SessionState::idle, SessionState::failed, true, false},
        {SessionState::waiting_gate, SessionState::failed, true, false},
        {SessionState::done, SessionState::done, false, true},
        {SessionState::failed, SessionState::failed, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_name(c.before));
        InputRig t;
        kivo_test::LogCapture logs;
        SessionRecord& r = t.add("k", c.before);  // no agent process behind it
        r.started_at = 5;
        r.turn_in_flight = c.before == SessionState::running;
        EXPECT_FALSE(deliver_input(*t.o, "k", {.text = "hello", .id = 1}));
        EXPECT_EQ(r.state, c.after);
        EXPECT_EQ(r.needs_human, c.needs_human);
        EXPECT_FALSE(r.turn_in_flight);
        EXPECT_FALSE(r.handed_turn);
        if (c.told) {
            EXPECT_THAT(r.input_queue, IsEmpty());
            EXPECT_EQ(kivo_test::query_text(t.rig.db,
                                            "SELECT group_concat(event, ' ') FROM stream_events"),
                      std::string(user) +
                          R"( {"for_seq":1,"id":1,"image_count":0,"kind":"input-undelivered","reason":"процесс агента завершился"})");
        } else {
            EXPECT_EQ(r.watchdog, "ввод не доставлен — процесс мёртв, к человеку");
            ASSERT_THAT(r.input_queue, SizeIs(1));
            EXPECT_EQ(r.input_queue[0].stored_seq, 1);
            EXPECT_EQ(kivo_test::query_text(t.rig.db,
                                            "SELECT group_concat(event, ' ') FROM stream_events"),
                      user);
        }
        // One warning for the one turn: its failure when it waits on, its mark when it is told.
        const auto warns = logs.lines_with("input not delivered");
        ASSERT_THAT(warns, SizeIs(1));
        EXPECT_THAT(warns[0], HasSubstr("kivo_core::orchestrator::operator"));
        EXPECT_THAT(warns[0], HasSubstr("key=k"));
        EXPECT_THAT(warns[0], HasSubstr(c.told ? R"(e="процесс агента завершился")"
                                               : R"(e="transport: no such session k")"));
    }
}

// Refused at once (no process) or by the writer after the hand-over (its input closed): the
// head goes back to the front of the queue, stored once either way.
TEST(DeliverQueued, AnUndeliveredHeadGoesBackToTheFront) {
    for (const bool has_process : {false, true}) {
        SCOPED_TRACE(has_process ? "refused by the writer" : "no process");
        InputRig t;
        // An agent that closed its input before it reported its start takes no turn.
        t.rig.agent_steps = "close-stdin\ninit s-1\nhang";
        SessionRecord& r = has_process ? t.start("k") : t.add("k", SessionState::idle);
        if (has_process) {
            ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.state == SessionState::running; }));
        }
        r.state = SessionState::idle;
        r.input_queue.push_back({.text = "one", .images = {{"image/png", "AAAA"}}, .id = 1});
        r.input_queue.push_back({.text = "two", .images = {}, .id = 2});
        refresh_queued_preview(r);
        t.apply(DeliverQueuedOp{.key = "k"});
        t.settle();
        EXPECT_EQ(r.state, SessionState::failed);
        // Stored as it was handed over, or refused (seq 1), the head is not stored again when it
        // goes out.
        const int64_t stored = has_process ? 2 : 1;  // after the agent's start, or first
        EXPECT_THAT(r.input_queue,
                    ElementsAre(QueuedInput{"one", {{"image/png", "AAAA"}}, 1, stored},
                                QueuedInput{"two", {}, 2}));
        EXPECT_THAT(r.queued_inputs, ElementsAre(preview("one", 1, 1), preview("two", 2, 0)));
        EXPECT_EQ(t.rig.latest()->sessions.at(0).queued_inputs, r.queued_inputs);
    }
}

// A turn still queued when its session is deleted, or when the daemon stops, reached no agent:
// it is kept in the feed as such, with its text and what happened.
TEST(Input, TurnsStillQueuedWhenTheSessionIsDeletedOrTheDaemonStopsAreKeptAsNeverDelivered) {
    InputRig t;
    for (const std::string key : {"gone", "stays"}) {
        SessionRecord& r = t.start(key);
        r.turn_in_flight = true;  // busy: the operator's turn waits
        t.apply(InputOp{.key = key, .text = "for " + key, .images = {}});
        ASSERT_THAT(r.input_queue, SizeIs(1));
    }
    t.apply(DeleteSessionOp{.key = "gone"});
    // The deleted session's process ends with it: its end is told before the turn.
    const std::string ended = R"({"by_daemon":true,"code":null,"kind":"exit","mid_turn":true,"note":"процесс завершён демоном посреди хода: сессия удалена","signal":null})";
    const std::string undelivered = R"({"id":1,"image_count":0,"kind":"input-undelivered","reason":"сессия удалена","text":"for gone"})";
    EXPECT_THAT(t.stored_events(), ElementsAre(ended, undelivered));

    teardown(*t.o);
    EXPECT_THAT(t.stored_events(),
                ElementsAre(ended, undelivered,
                            R"({"id":2,"image_count":0,"kind":"input-undelivered","reason":"демон остановлен","text":"for stays"})"));
}

// The operator's turns a daemon holds while they wait in a queue, as "text (id)".
std::vector<std::string> held_turns(InputRig& t) {
    std::vector<std::string> out;
    for (const auto& turn : t.o->run_store.held_queued_turns().value()) {
        out.push_back(turn.text + " (" + std::to_string(turn.id) + ")");
    }
    return out;
}

// The stored rows that hold an operator's turn, as "kind reason text".
std::vector<std::string> turn_rows(InputRig& t) {
    std::vector<std::string> out;
    for (const auto& e : t.stored_events()) {
        const json j = json::parse(e);
        const std::string kind = j.value("kind", "");
        if (kind == "user") out.push_back("user " + user_message_text(j));
        if (kind == "input-undelivered") {
            out.push_back(kind + " " + j.value("reason", "") + " " + j.value("text", ""));
        }
    }
    return out;
}

// The answer a process wrote as the daemon began to stop is read by the stop and stored as the
// session's, so that the next start finds the conversation between turns, not cut in that one.
TEST(Input, AnAnswerReadWhileTheDaemonStopsIsTheTurnsAnswer) {
    InputRig t;
    SessionRecord& r = t.start("k");
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.session_id.has_value(); }));
    t.apply(InputOp{.key = "k", .text = "the turn", .images = {}});
    t.settle();
    ASSERT_TRUE(r.handed_turn);
    ASSERT_TRUE(t.o->session_events_sender.send(
        SessionEvent{r.key, r.process_gen,
                     transport::StreamEvent{transport::StreamEvent::Result{
                         .session_id = "s-1", .subtype = "success", .is_error = false,
                         .raw = {{"type", "result"}, {"result", "done"}}}}},
        {}));
    teardown(*t.o);
    EXPECT_FALSE(r.handed_turn);
    const auto rows = t.stored_events();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(json::parse(rows.back()).value("kind", ""), "result");
    EXPECT_THAT(turn_rows(t), ElementsAre("user the turn"));
}

// A turn queued behind a busy agent is kept in the store before the operator is told it was
// taken, and each way it can leave the queue stores it once, where its fate is known (handed to
// the agent, or never delivered and why), letting go of it in the same transaction: a daemon
// that ends at any moment leaves it either held or stored, never both nor neither.
TEST(Input, EachWayAQueuedTurnLeavesTheQueueStoresItOnceAndLetsGoOfIt) {
    const auto spec_of = [](InputRig& t) {
        store::SessionSpec spec;
        spec.key = "k";
        spec.dir = t.rig.tmp.path();
        return spec;
    };
    const struct {
        const char* name;
        std::function<void(InputRig&, SessionRecord&)> leave;
        std::string row;
    } cases[] = {
        {"handed to the agent at its turn end",
         [](InputRig& t, SessionRecord& r) {
             end_turn(t, r);
             run_internal(t);
             ASSERT_TRUE(t.agent_read(1));
             t.settle();
         },
         "user wait for me"},
        {"taken off the queue by the operator",
         [](InputRig& t, SessionRecord&) { t.apply(DequeueInputOp{.key = "k", .id = 1}); },
         "input-undelivered убран оператором из очереди wait for me"},
        {"its process ended",
         [](InputRig& t, SessionRecord& r) {
             ASSERT_TRUE(t.o->transport->kill("k"));
             ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.input_queue.empty(); }));
         },
         "input-undelivered процесс агента завершился wait for me"},
        {"the session was killed",
         [](InputRig& t, SessionRecord&) { t.apply(KillSessionOp{.key = "k", .gen = std::nullopt}); },
         "input-undelivered сессия убита wait for me"},
        {"the operator stopped it",
         [](InputRig& t, SessionRecord&) { t.apply(StopSessionOp{.key = "k"}); },
         "input-undelivered остановлено оператором wait for me"},
        {"the session was deleted",
         [](InputRig& t, SessionRecord&) { t.apply(DeleteSessionOp{.key = "k"}); },
         "input-undelivered сессия удалена wait for me"},
        {"a new task was spawned over the key",
         [&](InputRig& t, SessionRecord&) {
             store::SessionSpec spec = spec_of(t);
             spec.prompt = "another task";
             t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = "ABC-7"});
         },
         "input-undelivered новая задача wait for me"},
        {"the daemon stopped", [](InputRig& t, SessionRecord&) { teardown(*t.o); },
         "input-undelivered демон остановлен wait for me"},
        {"the daemon stopped while a new start of the key waited for a slot, the turn with it",
         [&](InputRig& t, SessionRecord&) {
             t.o->max_live = 0;
             spawn::prepare_session_spawn(*t.o, {.spec = spec_of(t), .repo = "repo", .issue = "ABC-7"});
             const SessionRecord& waiting = t.o->sessions.at("k");
             ASSERT_EQ(waiting.state, SessionState::queued);
             ASSERT_THAT(waiting.queued_inputs, ElementsAre(preview("wait for me", 1, 0)));
             teardown(*t.o);
         },
         "input-undelivered демон остановлен wait for me"},
        {"its next process did not start",
         [&](InputRig& t, SessionRecord&) {
             (void)t.o->transport->kill_all(10s);
             t.o->transport = std::make_shared<transport::Transport>(
                 std::make_unique<transport::EmbeddedClaude>(t.rig.tmp / "no-such-claude"));
             spawn::spawn_or_resume_session(*t.o, {.spec = spec_of(t), .repo = "repo", .issue = "ABC-7"});
             ASSERT_EQ(t.o->sessions.at("k").state, SessionState::failed);
         },
         "input-undelivered процесс агента не стартовал wait for me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputRig t;
        SessionRecord& r = t.start("k");
        r.turn_in_flight = true;  // busy: the operator's turn waits
        auto [tx, rx] = util::oneshot<bool>();
        t.apply(InputOp{.key = "k", .text = "wait for me", .images = {}, .kept = OpReply<bool>(std::move(tx))});
        ASSERT_THAT(r.queued_inputs, ElementsAre(preview("wait for me", 1, 0)));
        EXPECT_EQ(rx.recv({}, util::no_wait), true);
        EXPECT_THAT(held_turns(t), ElementsAre("wait for me (1)"));
        EXPECT_THAT(turn_rows(t), IsEmpty());

        c.leave(t, r);
        EXPECT_THAT(turn_rows(t), ElementsAre(c.row));
        EXPECT_THAT(held_turns(t), IsEmpty());
    }
}

// The turns a previous daemon held queued when it ended without a word (a kill) are stored at
// the next start as never delivered, under the run and key they were sent to, once.
TEST(Input, TurnsAPreviousDaemonLeftQueuedAreStoredAsNeverDeliveredAtTheNextStart) {
    InputRig t;
    ASSERT_TRUE(t.o->run_store.hold_queued_turn("goal-1", "app:K-1", 4, 2, "left behind"));
    ASSERT_TRUE(t.o->run_store.hold_queued_turn("daemon", "app:K-2", 5, 0, "and this"));
    // One handed over in its row and cut in flight: its mark names that row, so that a reader of
    // the feed (a resume looking for the turn its conversation was in) knows it was told.
    ASSERT_TRUE(t.o->run_store.hold_queued_turn("daemon", "app:K-3", 6, 0, "in flight", 41));
    kivo_test::LogCapture logs;
    startup_load(*t.o);
    EXPECT_EQ(kivo_test::query_text(t.rig.db, "SELECT group_concat(run_id || ' ' || session_key || ' ' || event, '|') "
                                              "FROM (SELECT * FROM stream_events ORDER BY seq)"),
              R"(goal-1 app:K-1 {"id":4,"image_count":2,"kind":"input-undelivered","reason":"демон перезапущен","text":"left behind"})"
              R"(|daemon app:K-2 {"id":5,"image_count":0,"kind":"input-undelivered","reason":"демон перезапущен","text":"and this"})"
              R"(|daemon app:K-3 {"cut":true,"for_seq":41,"id":6,"image_count":0,"kind":"input-undelivered","reason":"демон перезапущен"})");
    EXPECT_THAT(held_turns(t), IsEmpty());
    EXPECT_THAT(logs.lines_with("queued input not delivered"), SizeIs(3));
    startup_load(*t.o);
    EXPECT_EQ(kivo_test::query_int(t.rig.db, "SELECT count(*) FROM stream_events"), 3);
}

// A session asleep on its question keeps what the operator sends it for its wake: the turn
// waits in its queue (held in the store), and the checkpoint stays as it was.
// The daemon ends a process that is in a turn (the operator's kill, a new task over the key, a
// deletion) while the agent's answer to it may be written and not read yet. The turn is the
// answer's when one came before the end (its lines stored, nothing marked), and marked as cut
// with the end's reason when none did; either way once, and nothing stays held. The session's
// task in its first turn is such a turn as much as an operator's.
TEST(CutTurn, ATurnInFlightWhenItsProcessIsEndedIsTheAnswersWhenOneCameAndMarkedOtherwise) {
    enum class End { kill, new_task, deletion };
    const struct {
        End end;
        std::string_view reason;
    } ends[] = {{End::kill, kInputKilled}, {End::new_task, kInputNewTask}, {End::deletion, kInputDeleted}};
    for (const auto& end : ends) {
        for (const bool task : {false, true}) {
            for (const bool answered : {false, true}) {
                SCOPED_TRACE(fmt::format("end {} task {} answered {}", static_cast<int>(end.end), task, answered));
                InputRig t;
                t.rig.agent_steps = answered ? "init s-1\nserve" : "init s-1\nhang";
                const std::string text = task ? "the task" : "the turn";
                store::SessionSpec spec;
                spec.key = "k";
                spec.dir = t.rig.tmp.path();
                if (task) {
                    spec.prompt = text;
                    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = ""});
                } else {
                    SessionRecord& r = t.start("k");
                    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.session_id.has_value(); }));
                    t.apply(InputOp{.key = "k", .text = text, .images = {}});
                    t.settle();
                    ASSERT_TRUE(r.handed_turn);
                }
                const uint64_t gen = t.o->sessions.at("k").process_gen;
                ASSERT_TRUE(t.o->live_processes.contains({"k", gen}));

                // The agent's answer is written, and not read by the daemon before the end.
                std::vector<SessionEvent> unread;
                if (answered) {
                    for (;;) {
                        auto e = t.o->session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
                        ASSERT_TRUE(e) << "no answer from the agent";
                        const bool result = std::holds_alternative<transport::StreamEvent::Result>(e->event.value);
                        unread.push_back(std::move(*e));
                        if (result) break;
                    }
                }
                switch (end.end) {
                    case End::kill: t.apply(KillSessionOp{.key = "k", .gen = std::nullopt}); break;
                    case End::new_task: {
                        store::SessionSpec next = spec;
                        next.prompt = "another task";
                        t.apply(SpawnOp{.spec = next, .repo = "repo", .issue = ""});
                        break;
                    }
                    case End::deletion: t.apply(DeleteSessionOp{.key = "k"}); break;
                }
                for (SessionEvent& e : unread) handle_session_event(*t.o, std::move(e));
                ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return !t.o->live_processes.contains({"k", gen}); }));

                std::vector<json> marks;
                bool answer_stored = false;
                for (const auto& e : t.stored_events()) {
                    const json j = json::parse(e);
                    if (j.value("kind", "") == "input-undelivered") marks.push_back(j);
                    if (j.value("kind", "") == "assistant" && user_message_text(j) == text) answer_stored = true;
                }
                if (answered) {
                    EXPECT_THAT(marks, IsEmpty());
                    EXPECT_TRUE(answer_stored);
                } else {
                    ASSERT_THAT(marks, SizeIs(1));
                    EXPECT_EQ(marks[0].value("reason", ""), end.reason);
                    EXPECT_EQ(marks[0].value("cut", false), true);
                    // The task is in no row of its own; an operator's turn is its "user" row.
                    if (task) {
                        EXPECT_EQ(marks[0].value("text", ""), text);
                        EXPECT_FALSE(marks[0].contains("id"));
                    } else {
                        EXPECT_TRUE(marks[0].contains("for_seq"));
                    }
                }
                EXPECT_THAT(held_turns(t), IsEmpty());
                EXPECT_THAT(t.o->cut_turns, IsEmpty());
            }
        }
    }
}

// A daemon killed while such a turn waits for its process's end leaves the turn held: the next
// start marks it as cut, naming the row it was handed over in, so that it is neither lost nor
// told twice. The session's task cut the same way is held as well (no start goes on with a task
// the operator ended), and its mark, like any mark of a task, carries its text and no id.
TEST(CutTurn, ATurnCutRightBeforeTheDaemonDiesIsMarkedAtTheNextStart) {
    InputRig t;
    t.rig.agent_steps = "init s-1\nhang";
    SessionRecord& r = t.start("k");
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.session_id.has_value(); }));
    t.apply(InputOp{.key = "k", .text = "the turn", .images = {}});
    t.settle();
    ASSERT_TRUE(r.handed_turn);
    t.apply(KillSessionOp{.key = "k", .gen = std::nullopt});
    EXPECT_THAT(held_turns(t), ElementsAre("the turn (1)"));

    // The next start, over the same database.
    keep_turns_left_queued(*t.o);
    EXPECT_THAT(held_turns(t), IsEmpty());
    // Handed over, it names its row and says it was cut.
    EXPECT_THAT(turn_rows(t), ElementsAre("user the turn", "input-undelivered демон перезапущен "));
    const json cut = json::parse(kivo_test::query_text(
        t.rig.db, "SELECT event FROM stream_events WHERE session_key = 'k' AND event LIKE '%undelivered%'"));
    EXPECT_EQ(cut.value("for_seq", int64_t{0}),
              kivo_test::query_int(t.rig.db, "SELECT seq FROM stream_events WHERE session_key = 'k' AND "
                                             "event LIKE '%\"kind\":\"user\"%'"));
    EXPECT_EQ(cut.value("cut", false), true);

    store::SessionSpec spec;
    spec.key = "task";
    spec.dir = t.rig.tmp.path();
    spec.prompt = "the task";
    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = ""});
    t.apply(KillSessionOp{.key = "task", .gen = std::nullopt});
    EXPECT_THAT(held_turns(t), ElementsAre("the task (0)"));

    // A held task's mark, as the next start stores it last for its key: its text and no id.
    const json task_mark = {{"kind", "input-undelivered"},
                            {"image_count", 0},
                            {"reason", "демон перезапущен"},
                            {"text", "the task"},
                            {"cut", true}};
    const auto last_row = [&](const std::string& key) {
        return json::parse(kivo_test::query_text(
            t.rig.db, "SELECT event FROM stream_events WHERE session_key = '" + key +
                          "' ORDER BY seq DESC LIMIT 1"));
    };
    keep_turns_left_queued(*t.o);
    EXPECT_THAT(held_turns(t), IsEmpty());
    EXPECT_EQ(last_row("task"), task_mark);

    // An interrupt of a session whose agent has not started ends it as a kill does: its task is
    // held too, and the next start, which marks it, relaunches no work item of that task, the
    // item a daemon killed before closing it left open; another task of the key is relaunched.
    spec.key = "starting";
    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = ""});
    ASSERT_EQ(t.o->sessions.at("starting").state, SessionState::starting);
    t.apply(InterruptOp{.key = "starting"});
    EXPECT_THAT(held_turns(t), ElementsAre("the task (0)"));
    t.o->sessions.erase("starting");
    while (t.rig.work_ends.recv(std::stop_token{}, util::no_wait)) {
    }

    keep_turns_left_queued(*t.o);
    EXPECT_THAT(held_turns(t), IsEmpty());
    SpawnOp relaunch{.spec = spec, .repo = "repo", .issue = "", .after_restart = true};
    relaunch.spec.prompt.clear();
    relaunch.spec.resume_session_id = "s-9";
    relaunch.task = "the task";
    t.apply(SpawnOp(relaunch));
    EXPECT_FALSE(t.o->find_session("starting"));
    std::vector<WorkEnd> ends;
    while (auto end = t.rig.work_ends.recv(std::stop_token{}, util::no_wait)) ends.push_back(*end);
    EXPECT_THAT(ends, ElementsAre(WorkEnd{.key = "starting", .status = "killed"}));
    relaunch.task = "another task";
    t.apply(SpawnOp(relaunch));
    EXPECT_TRUE(t.o->find_session("starting"));

    // A task a new task replaced is held and marked as well, but the key's work item is the new
    // task's: the start relaunches it, though the operator gave it the same text.
    spec.key = "replaced";
    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = ""});
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] {
        return t.o->sessions.at("replaced").session_id.has_value();
    }));
    t.apply(SpawnOp{.spec = spec, .repo = "repo", .issue = ""});
    EXPECT_THAT(held_turns(t), ElementsAre(fmt::format("the task ({})", kReplacedTaskTurnId)));
    t.o->sessions.erase("replaced");

    keep_turns_left_queued(*t.o);
    EXPECT_THAT(held_turns(t), IsEmpty());
    EXPECT_EQ(last_row("replaced"), task_mark);
    relaunch.spec.key = "replaced";
    relaunch.task = "the task";
    t.apply(SpawnOp(relaunch));
    EXPECT_TRUE(t.o->find_session("replaced"));
    (void)t.o->transport->kill_all(kivo_test::kReadyLimit);
}

TEST(Input, AHibernatedSessionKeepsInputForItsWakeAndKeepsItsCheckpoint) {
    InputRig t;
    kivo_test::LogCapture logs;
    SessionRecord& r = t.add("h", SessionState::hibernated);
    r.needs_human = true;
    r.watchdog = "контекст сохранён · процесс уснул после 30 минут ожидания";
    store::HibernatedSession row;
    row.run_id = "goal-1";
    row.key = "h";
    row.issue = "ABC-7";
    row.blocked_at = 100;
    row.spec.key = "h";
    row.spec.dir = t.rig.tmp.path();
    row.state = "hibernated";
    ASSERT_TRUE(t.o->run_store.hibernate_session(row));

    t.apply(InputOp{.key = "h", .text = "are you there?", .images = {}});
    EXPECT_EQ(r.state, SessionState::hibernated);
    EXPECT_EQ(r.watchdog, "контекст сохранён · процесс уснул после 30 минут ожидания");
    EXPECT_THAT(r.queued_inputs, ElementsAre(preview("are you there?", 1, 0)));
    EXPECT_THAT(held_turns(t), ElementsAre("are you there? (1)"));
    EXPECT_EQ(kivo_test::query_text(t.rig.db, "SELECT state FROM hibernated_sessions WHERE key = 'h'"), "hibernated");
    EXPECT_THAT(logs.lines_with("input not delivered"), IsEmpty());
    EXPECT_EQ(kivo_test::query_int(t.rig.db, "SELECT count(*) FROM stream_events"), 0);
}

TEST(DeliverQueued, WaitsForAnIdleReadySession) {
    InputRig t;
    SessionRecord& r = t.start("k");
    r.input_queue.push_back({.text = "later", .images = {}, .id = 1});
    refresh_queued_preview(r);

    r.state = SessionState::idle;
    r.deferred_model = "opus";  // the respawn at the turn boundary goes first
    t.apply(DeliverQueuedOp{.key = "k"});
    r.deferred_model.reset();
    r.turn_in_flight = true;
    t.apply(DeliverQueuedOp{.key = "k"});
    r.turn_in_flight = false;
    r.state = SessionState::running;
    t.apply(DeliverQueuedOp{.key = "k"});
    t.apply(DeliverQueuedOp{.key = "ghost"});
    EXPECT_THAT(r.input_queue, SizeIs(1));
    EXPECT_EQ(t.rig.latest()->seq, 0u);

    r.state = SessionState::idle;
    t.apply(DeliverQueuedOp{.key = "k"});
    // Handed over, not yet confirmed: the head has left the queue, and the turn in flight
    // keeps a second DeliverQueued from doing anything.
    EXPECT_THAT(r.input_queue, IsEmpty());
    EXPECT_THAT(r.queued_inputs, IsEmpty());
    EXPECT_EQ(t.rig.latest()->sessions.at(0).queued_inputs, r.queued_inputs);
    EXPECT_TRUE(r.turn_in_flight);
    t.apply(DeliverQueuedOp{.key = "k"});
    t.settle();
    ASSERT_TRUE(t.agent_read(1));
    EXPECT_THAT(t.agent_turns(), ElementsAre("later"));
}

// An agent that leaves its input unread holds up its own writer only: the orchestrator hands the
// turn over and goes on, and the failure, once the agent is killed, comes back as an outcome.
TEST(DeliverInput, AWriterHeldUpByItsAgentHoldsUpNothingElse) {
    InputRig t;
    t.rig.agent_steps = "init s-1\nhang";
    SessionRecord& wedged = t.start("wedged");
    wedged.state = SessionState::idle;
    const std::string big(1 << 20, 'x');  // far more than the pipe holds
    t.apply(InputOp{.key = "wedged", .text = big, .images = {}});
    EXPECT_TRUE(wedged.turn_in_flight);
    EXPECT_EQ(wedged.state, SessionState::running);
    t.apply(InputOp{.key = "wedged", .text = "next", .images = {}});
    EXPECT_THAT(wedged.input_queue, SizeIs(1));  // queued behind the turn in flight

    // Interrupts queue up behind the blocked write in the writer itself: none waits on a thread.
    for (int i = 0; i < 100; ++i) t.apply(InterruptOp{.key = "wedged"});
    EXPECT_EQ(t.o->deliveries.size(), 1u);  // only the turn waits for its write
    EXPECT_EQ(wedged.watchdog, "прервано оператором");

    t.apply(KillSessionOp{.key = "wedged", .gen = std::nullopt});
    t.settle();  // the write fails once the agent is gone: the kill told the turn already
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return wedged.state == SessionState::failed; }));
    EXPECT_FALSE(wedged.turn_in_flight);
    EXPECT_FALSE(wedged.handed_turn);
    EXPECT_THAT(wedged.input_queue, IsEmpty());
    // Each turn once: the one that waited, with its text, at the kill; and the one handed over
    // where it was stored, marked as cut once the killed agent's output has ended.
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return t.o->cut_turns.empty(); }));
    EXPECT_EQ(kivo_test::query_text(t.rig.db, "SELECT group_concat(event, '|') FROM (SELECT event "
                                              "FROM stream_events WHERE event LIKE '%undelivered%' ORDER BY seq)"),
              R"({"id":2,"image_count":0,"kind":"input-undelivered","reason":"сессия убита","text":"next"})"
              "|"
              R"({"cut":true,"for_seq":1,"id":1,"image_count":0,"kind":"input-undelivered","reason":"сессия убита"})");
}

// The operator deletes a session while an input waits on its agent's full pipe, and spawns the
// key again at once: the input was the deleted session's, and the new session never gets it.
TEST(DeliverInput, AnInputInFlightToADeletedSessionNeverReachesTheNextSessionOfTheKey) {
    InputRig t;
    t.rig.agent_steps = "init s-1\nhang";
    const uint64_t identity = t.start("k").identity;
    // A spawn over the record (as a restart or a resume) is the same session.
    SessionRecord& first = t.start("k");
    EXPECT_EQ(first.identity, identity);
    first.state = SessionState::idle;
    const std::string big(1 << 20, 'x');  // far more than the pipe holds
    t.apply(InputOp{.key = "k", .text = big, .images = {}});
    t.apply(DeleteSessionOp{.key = "k"});
    t.rig.agent_steps = "init s-2\nread-eof";
    SessionRecord& second = t.start("k");
    EXPECT_NE(second.identity, identity);
    t.settle();  // the deleted session's hand-over fails now
    EXPECT_THAT(second.input_queue, IsEmpty());
    EXPECT_NE(second.state, SessionState::failed);

    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return second.state != SessionState::starting; }));
    run_internal(t);
    t.apply(InputOp{.key = "k", .text = "hello", .images = {}});
    t.settle();
    ASSERT_TRUE(t.agent_read(1));
    EXPECT_THAT(t.agent_turns(), ElementsAre("hello"));
    // The feed keeps the turn where it was handed over, marked as never delivered once the
    // deleted agent's output has ended (whenever that comes among the next session's rows).
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return t.o->cut_turns.empty(); }));
    std::vector<std::string> users;
    std::vector<json> marks;
    bool second_started = false;
    for (const auto& e : t.stored_events()) {
        const json j = json::parse(e);
        const std::string kind = j.value("kind", "");
        if (kind == "user") {
            users.push_back(user_message_text(j));
            EXPECT_TRUE(users.size() == 1 || second_started) << "a turn before the session's start";
        }
        if (kind == "input-undelivered") marks.push_back(j);
        if (kind == "init" && j.value("session_id", "") == "s-2") second_started = true;
    }
    EXPECT_THAT(users, ElementsAre(big, "hello"));
    ASSERT_THAT(marks, SizeIs(1));
    EXPECT_EQ(marks[0].value("for_seq", int64_t{0}),
              kivo_test::query_int(t.rig.db, "SELECT min(seq) FROM stream_events "
                                             "WHERE json_extract(event, '$.kind') = 'user'"));
    EXPECT_EQ(marks[0].value("reason", ""), "сессия удалена");
}

// The operator's stop is finish this turn and end: what is sent after it is told as stopped,
// never handed to the agent whose input is closed, and the agent ending on it is no failure.
TEST(DeliverInput, AnInputAfterTheOperatorsStopIsToldAndTheStopStaysAStop) {
    InputRig t;
    kivo_test::LogCapture logs;
    t.rig.agent_steps = "init s-1\nread-eof";
    SessionRecord& r = t.start("k");
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.state == SessionState::running; }));
    r.state = SessionState::idle;
    t.apply(StopSessionOp{.key = "k"});  // the writer closes the agent's input
    t.apply(InputOp{.key = "k", .text = "hello", .images = {}});
    t.settle();
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_FALSE(r.needs_human);
    EXPECT_FALSE(r.turn_in_flight);
    EXPECT_THAT(r.input_queue, IsEmpty());
    EXPECT_THAT(stored_turns(t), ElementsAre("init ", "input-undelivered "));
    EXPECT_EQ(kivo_test::query_text(t.rig.db, "SELECT json_extract(event, '$.reason') FROM stream_events "
                                              "WHERE event LIKE '%undelivered%'"),
              "остановлено оператором");
    EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"), IsEmpty());
    // The agent reads its input to its end and ends with 0: done, as the operator asked.
    ASSERT_TRUE(kivo_test::pump_until(*t.o, [&] { return r.state == SessionState::done; }));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(t.agent_turns(), IsEmpty());
}

// A key with no session (deleted after the sender looked it up): the sender hears that the turn
// was not kept, and nothing is stored, sent or made.
TEST(Input, AnInputForAKeyWithNoSessionIsNotKept) {
    InputRig t;
    auto [tx, rx] = util::oneshot<bool>();
    t.apply(InputOp{.key = "ghost", .text = "hi", .images = {}, .kept = OpReply<bool>(std::move(tx))});
    EXPECT_EQ(rx.recv({}, util::no_wait), false);
    EXPECT_TRUE(t.o->sessions.empty());
    EXPECT_THAT(t.stored_events(), IsEmpty());
    EXPECT_THAT(held_turns(t), IsEmpty());
}

}  // namespace
}  // namespace kivo_core::orchestrator
