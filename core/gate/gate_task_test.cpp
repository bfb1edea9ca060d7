/*
 * Sends permission requests through the gate end to end and checks what a decision leaves behind:
 * the line the agent reads, the row in the gates table, the events on the bus and the session's
 * gate-pending flag. A Rig joins a registry over a SQLite store, a transport with one fake agent,
 * and the pool that does the work. Tests either wait for the job or take the "requested" event and
 * resolve the gate as the operator would. The work runs beside the test, so checks come after a
 * wait. Command previews are tested separately, without a Rig.
 */
#include "core/gate/gate_task.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/classifier.h"
#include "core/gate/gate_pool.h"
#include "core/transport/embedded.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/flaky_gate_store.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::gate {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Ends the message of a parked denial. The same text is expected in the agent's answer and in the
// stored row, so both are built from this one constant.
constexpr std::string_view kParkTail =
    " — обязательная эскалация оператору, а в автономном прогоне отвечать некому. Задача "
    "паркуется для человека; не обходи запрет другим путём.";

// The answer line for request "req-1" around `behavior`, as the agent must read it.
std::string answer(const json& behavior) {
    // Tests compare the whole line as text, so the members stand in the sorted order in which
    // nlohmann::json writes object keys. Doubled braces are literal braces to fmt; the single {}
    // takes the dumped behavior.
    return fmt::format(R"({{"response":{{"request_id":"req-1","response":{},"subtype":"success"}},"type":"control_response"}})",
                       behavior.dump());
}
std::string allow(const json& input) {
    return answer(json::object({{"behavior", "allow"}, {"updatedInput", input}}));
}
std::string deny(std::string_view message) {
    return answer(json::object({{"behavior", "deny"}, {"message", message}}));
}

// Names an event by its position in the variant, so the array must list the names in the order of
// GateEvent's alternatives.
std::string kind_of(const GateEvent& event) {
    static constexpr std::string_view kinds[] = {"requested", "escalated", "resolved"};
    return std::string(kinds[event.index()]);
}

// One agent session ("run1:issue-7") played by fake_agent, which records every line it
// reads; a real gate store on a temporary file behind a real registry.
struct Rig {
    // Tests pass the part before the colon, "run1", to mark_auto and set_mode, and those settings
    // then govern this session.
    static constexpr std::string_view kKey = "run1:issue-7";

    // Builds the chain from store to registry to transport and then spawns the agent. Expectations
    // are used rather than assertions because a constructor cannot contain gtest's ASSERT macros,
    // which return from the function.
    Rig() {
        auto flaky = std::make_unique<kivo_test::FlakyGateStore>(db);
        // The raw pointer is taken before the move below, after which `flaky` no longer owns the
        // store. Tests use it to switch failures on while the registry is using the store.
        store = flaky.get();
        auto [r, b] = GateRegistry::create(std::move(flaky));
        registry = std::move(r);
        bus = std::move(b);

        transport::EmbeddedClaude::Options options;
        // The closure holds its own copy of the variables. FAKE_AGENT_RECORD names the file that
        // answers() reads back, so both must use `record`.
        options.environment = [env = spawn::AgentEnv{{"PATH", "/usr/bin:/bin"},
                                                     {"FAKE_AGENT_STEPS", "read-eof"},
                                                     {"FAKE_AGENT_RECORD", record}}] {
            return env;
        };
        transport = std::make_shared<transport::Transport>(
            std::make_unique<transport::EmbeddedClaude>(kivo_test::fake_agent_path(), options));
        store::SessionSpec spec;
        spec.key = std::string(kKey);
        spec.dir = dir.path();
        spec.prompt = "go";
        auto spawned = transport->spawn(spec);
        // The error text is evaluated only when the expectation fails, so a successful spawn never
        // reads error().
        EXPECT_TRUE(spawned) << spawned.error().text();
        if (spawned) session.emplace(std::move(*spawned));
        // The flag starts out set, so a test can tell a gate that clears it from one that leaves
        // it alone.
        transport->set_gate_pending(std::string(kKey), true);
    }

    // Starts the gate's work on `request` the way the orchestrator does.
    GateJob submit(GateControl request) {
        // Returns without waiting for a decision, so a caller can inspect the pending gate and
        // then resolve or abort it through the registry or the job.
        return pool.submit(std::move(request), registry, transport, util::system_clock());
    }
    // The same, waiting until the request is answered (or its answer dropped).
    void run(GateControl request) {
        // Fits requests that need no operator. One that waits for a decision would use up the
        // whole time limit here and fail the expectation.
        EXPECT_TRUE(submit(std::move(request)).wait({}, util::deadline_in(kivo_test::kReadyLimit)));
    }

    // The request id is fixed at "req-1" because answer() builds its expected lines around that
    // id; a test that needs distinct ids overwrites the field.
    GateControl request(std::string tool, json input, std::string tool_use_id = "tu-1") const {
        return {std::string(kKey), std::move(tool_use_id), std::move(tool), "req-1",
                std::move(input)};
    }

    // The control_response lines the agent has read so far, in order.
    std::vector<std::string> answers() const {
        // Reads the record anew on each call, so the result is a snapshot that may grow later. The
        // filter drops other lines the agent read on the same input.
        std::vector<std::string> out;
        for (auto& line : kivo_test::read_fake_agent_record(record).stdin_lines) {
            if (line.find(R"("type":"control_response")") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    // Waits until the agent has read `n` answers and returns them.
    std::vector<std::string> await_answers(size_t n = 1) const {
        // The record is read once more after the wait, so the result may hold more than `n` lines.
        // Comparing the whole vector therefore also catches a surplus answer. A timeout is
        // reported as a failed expectation and does not stop the test.
        EXPECT_TRUE(kivo_test::eventually([&] { return answers().size() >= n; }));
        return answers();
    }

    // "status|message|resolved_by" of the gate row.
    std::string row(std::string_view tool_use_id = "tu-1") const {
        // In SQL, joining a NULL with || makes the whole result NULL, so coalesce turns the
        // nullable columns into the word NULL. A gate still waiting reads "pending|NULL|NULL".
        return kivo_test::query_text(
            db, fmt::format("SELECT status || '|' || coalesce(decision_message, 'NULL') || '|' || "
                            "coalesce(resolved_by, 'NULL') FROM gates WHERE tool_use_id = '{}'",
                            tool_use_id));
    }
    int64_t rows() const { return kivo_test::query_int(db, "SELECT count(*) FROM gates"); }

    // Takes only what is queued at this moment, without waiting. A full list therefore needs the
    // job to have finished first, and events taken here are gone for later calls.
    std::vector<GateEvent> drain() {
        std::vector<GateEvent> out;
        while (auto e = bus.recv(std::stop_token{}, util::no_wait)) out.push_back(std::move(*e));
        return out;
    }
    std::vector<std::string> drain_kinds() {
        std::vector<std::string> out;
        for (auto& e : drain()) out.push_back(kind_of(e));
        return out;
    }
    // The next event, waiting for it.
    std::optional<GateEvent> next_event() {
        // Gives nullopt when nothing arrives in time, which callers must check before they look
        // into the event.
        auto e = bus.recv(std::stop_token{}, util::deadline_in(kivo_test::kReadyLimit));
        return e ? std::optional<GateEvent>(std::move(*e)) : std::nullopt;
    }
    // Needs a session key the transport knows, because the looked-up stats are dereferenced
    // unchecked.
    bool gate_pending() const { return transport->stats_of(std::string(kKey))->gate_pending; }

    // Declaration order matters in this struct. `record` and `db` are initialised from `dir`, so
    // it comes first; destruction runs backwards, so the pool goes before the session, transport
    // and registry its jobs use, and the directory goes last.
    kivo_test::TempDir dir;
    std::string record = dir / "agent.jsonl";
    store::DbHandle db = store::SqliteGateStore::open(dir / "core.db").value();
    // Not owned: it points at the store handed to the registry.
    kivo_test::FlakyGateStore* store = nullptr;
    std::shared_ptr<GateRegistry> registry;
    util::Receiver<GateEvent> bus;
    std::shared_ptr<transport::Transport> transport;
    // Stays empty when the spawn failed; otherwise it holds the spawned session for as long as the
    // Rig lives.
    std::optional<transport::SpawnedSession> session;
    GatePool pool;
};

// Every option gets a non-empty description, so a question with the blocker header and first label
// can pass match_human_blocker_question. The default header cannot.
json question(std::string text, std::vector<std::string> labels, std::string header = "Выбор") {
    json options = json::array();
    for (auto& l : labels) options.push_back({{"label", l}, {"description", "ок"}});
    return {{"question", std::move(text)}, {"header", std::move(header)}, {"options", options}};
}

// Covers requests decided without an operator: plain allows, automatic answers to questions, and
// denials that park the task. Each case states the exact line, row and events that must result.
TEST(GateTask, AutomaticDecisionsAnswerAtOnceRecordAndPublish) {
    const json ask = {{"questions", {question("Which DB?", {"Postgres", "SQLite"}),
                                     question("Cache?", {"Yes", "No"})}}};
    // Has the header and first label of a human blocker, but the multi-select flag rules it out.
    // The gate must then answer it automatically instead of waiting for a human.
    json blocker_multi = {{"questions", {question("Деплой?", {"Продолжить"}, "Нужен человек")}}};
    blocker_multi["questions"][0]["multiSelect"] = true;
    // Ruled out as a human blocker by its third option, since the shape allows at most two.
    const json blocker_three = {
        {"questions", {question("Деплой?", {"Продолжить", "b", "c"}, "Нужен человек")}}};
    // 13 characters plus 200 make 213, over the preview's limit of 160. The expected message keeps
    // the command's first 13 characters and 147 of the x's, then an ellipsis.
    const std::string long_command = "rm -rf build/" + std::string(200, 'x');

    struct Case {
        std::string name;
        std::function<void(GateRegistry&)> setup;
        std::string tool;
        json input;
        std::string line;
        std::string row;
        std::vector<std::string> events;
        bool pending_after;  // the session's gate-pending flag afterwards (true before)
    };
    const auto mark_auto = [](GateRegistry& r) { r.mark_auto("run1"); };
    const std::vector<std::string> allowed = {"requested", "resolved"};
    // A parked denial publishes its escalation between the request and the resolution; the checks
    // below rely on it being at index 1.
    const std::vector<std::string> parked = {"requested", "escalated", "resolved"};
    // Stored as resolved_by for a parked denial, which sets it apart from the plain "auto" of an
    // allow, although the resolved event counts as automatic in both cases.
    const std::string escalation_row = "escalation-park";
    // An allowed Bash or Read leaves the pending flag set, while an answered question, a plan exit
    // or a denial clears it. The secrets case expects no command in its message, unlike the
    // destructive ones, so the key name does not reach the agent's answer or the row. The long
    // command has blanks around it to show that trimming comes before the cut.
    const Case cases[] = {
        {"bash in a session without settings", [](GateRegistry&) {}, "Bash",
         {{"command", "ls -la"}}, allow({{"command", "ls -la"}}), "allowed|NULL|auto", allowed,
         true},
        {"read in mode all", [](GateRegistry& r) { r.set_mode("run1", Autonomy::all); }, "Read",
         {{"file_path", "src/a.cpp"}}, allow({{"file_path", "src/a.cpp"}}), "allowed|NULL|auto",
         allowed, true},
        {"plan exit in an auto session", mark_auto, "ExitPlanMode", {{"plan", "p"}},
         allow({{"plan", "p"}}), "allowed|NULL|auto", allowed, false},
        {"questions in an auto session", mark_auto, "AskUserQuestion", ask,
         allow([&] {
             json updated = ask;
             updated["answers"] = {{"Cache?", "Yes"}, {"Which DB?", "Postgres"}};
             return updated;
         }()),
         "allowed|NULL|auto", allowed, false},
        {"multi-select blocker shape in an auto session", mark_auto, "AskUserQuestion",
         blocker_multi, allow([&] {
             json updated = blocker_multi;
             updated["answers"] = {{"Деплой?", "Продолжить"}};
             return updated;
         }()),
         "allowed|NULL|auto", allowed, false},
        {"three-option blocker shape in an auto session", mark_auto, "AskUserQuestion",
         blocker_three, allow([&] {
             json updated = blocker_three;
             updated["answers"] = {{"Деплой?", "Продолжить"}};
             return updated;
         }()),
         "allowed|NULL|auto", allowed, false},
        {"destructive command in an auto session", mark_auto, "Bash",
         {{"command", "rm -rf build"}},
         deny(fmt::format("kivo: destructive (Bash): rm -rf build{}", kParkTail)),
         fmt::format("denied|kivo: destructive (Bash): rm -rf build{}|{}", kParkTail,
                     escalation_row),
         parked, false},
        {"long destructive command in an auto session", mark_auto, "Bash",
         {{"command", "  " + long_command + "\n"}},
         deny(fmt::format("kivo: destructive (Bash): {}…{}", long_command.substr(0, 160),
                          kParkTail)),
         fmt::format("denied|kivo: destructive (Bash): {}…{}|{}", long_command.substr(0, 160),
                     kParkTail, escalation_row),
         parked, false},
        {"secrets in an auto session", mark_auto, "Bash",
         {{"command", "echo $ANTHROPIC_API_KEY"}},
         deny(fmt::format("kivo: auth-secrets (Bash){}", kParkTail)),
         fmt::format("denied|kivo: auth-secrets (Bash){}|{}", kParkTail, escalation_row), parked,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig per case gives an empty table. With a shared one, the second "tu-1" would be
        // stored under a suffixed id and row() would read the wrong gate.
        Rig rig;
        c.setup(*rig.registry);
        rig.run(rig.request(c.tool, c.input));
        EXPECT_EQ(rig.await_answers(), std::vector<std::string>{c.line});
        EXPECT_EQ(rig.row(), c.row);
        EXPECT_EQ(rig.gate_pending(), c.pending_after);
        // run() has waited for the job, so all its events are already queued.
        auto events = rig.drain();
        std::vector<std::string> kinds;
        for (auto& e : events) kinds.push_back(kind_of(e));
        // Stops the test on a mismatch, because the lines below index into the list and std::get
        // throws on another kind of event.
        ASSERT_EQ(kinds, c.events);
        auto& requested = std::get<GateRequested>(events.front()).request;
        EXPECT_EQ(requested.session_key, Rig::kKey);
        EXPECT_EQ(requested.tool_use_id, "tu-1");
        EXPECT_EQ(requested.tool_name, c.tool);
        EXPECT_GT(requested.id, 0);
        EXPECT_GT(requested.requested_at, 0);
        auto& resolved = std::get<GateResolved>(events.back());
        EXPECT_EQ(resolved.id, requested.id);
        EXPECT_TRUE(resolved.auto_);
        if (c.events == parked) {
            auto& escalated = std::get<GateEscalated>(events[1]);
            EXPECT_EQ(escalated.id, requested.id);
            // The published escalation, once formatted, must give exactly the message of the
            // denial, so the operator and the agent are told the same thing.
            EXPECT_EQ(format_kivo_error(escalated.escalation),
                      std::get<Deny>(resolved.decision).message);
        }
    }
}

// The redacted form goes to the event and the row, while the agent must get back what it sent. The
// input in the answer therefore has to come from the live request and not from the database.
TEST(GateTask, SecretsAreStoredAndPublishedRedactedButAnAllowReturnsTheAgentsInput) {
    Rig rig;
    const json input = {{"command", "export API_SECRET=hunter2"}};
    // Submitted without waiting, since this request stays open until the resolve below.
    auto task = rig.submit(rig.request("Bash", input));
    auto requested = rig.next_event();
    ASSERT_TRUE(requested);
    const auto& request = std::get<GateRequested>(*requested).request;
    EXPECT_EQ(request.action_class, "auth-secrets");
    EXPECT_EQ(request.input, engine::redacted_input("Bash"));
    EXPECT_EQ(json::parse(kivo_test::query_text(rig.db, "SELECT input_json FROM gates")),
              engine::redacted_input("Bash"));

    ASSERT_EQ(rig.registry->resolve("tu-1", Allow{}), true);
    EXPECT_EQ(rig.await_answers(), std::vector<std::string>{allow(input)});
    EXPECT_TRUE(rig.gate_pending());  // an allowed Bash call runs on
}

// Covers requests that stay open until someone decides. Each case checks the waiting state first,
// then the outcome of the operator's decision.
TEST(GateTask, OperatorDecidesWhatNoRowDecides) {
    // Meets every condition of the human-blocker shape: one question, the right header, two
    // options, the first label and non-empty texts.
    const json blocker = {
        {"questions", {question("Нужен доступ к стенду", {"Продолжить", "Стоп"}, "Нужен человек")}}};
    struct Case {
        std::string name;
        std::function<void(GateRegistry&)> setup;
        std::string tool;
        json input;
        GateDecision decision;
        std::string line;
        std::string row;
        bool pending_after;
    };
    // The most permissive settings together; a human blocker must still wait for the operator
    // under them.
    const auto auto_all = [](GateRegistry& r) {
        r.mark_auto("run1");
        r.set_mode("run1", Autonomy::all);
    };
    // The AllowWith case expects only "answers" in the line: the operator's input replaces the
    // agent's whole input and is not merged into it. As with automatic decisions, only the allowed
    // Read keeps the pending flag.
    const Case cases[] = {
        {"read in mode safe", [](GateRegistry&) {}, "Read", {{"file_path", "a"}}, Allow{},
         allow({{"file_path", "a"}}), "allowed|NULL|operator", true},
        {"plan exit in mode all without auto",
         [](GateRegistry& r) { r.set_mode("run1", Autonomy::all); }, "ExitPlanMode",
         {{"plan", "p"}}, Allow{}, allow({{"plan", "p"}}), "allowed|NULL|operator", false},
        {"human blocker in an auto session in mode all", auto_all, "AskUserQuestion", blocker,
         AllowWith{{{"answers", {{"Нужен доступ к стенду", "Продолжить"}}}}},
         allow({{"answers", {{"Нужен доступ к стенду", "Продолжить"}}}}),
         "allowed|NULL|operator", false},
        {"destructive command in mode all without auto",
         [](GateRegistry& r) { r.set_mode("run1", Autonomy::all); }, "Bash",
         {{"command", "rm -rf build"}}, Deny{"нет"}, deny("нет"), "denied|нет|operator", false},
        {"anything in mode off", [](GateRegistry& r) { r.set_mode("run1", Autonomy::off); },
         "Bash", {{"command", "ls"}}, Deny{"no"}, deny("no"), "denied|no|operator", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(*rig.registry);
        auto task = rig.submit(rig.request(c.tool, c.input));
        // Receiving this event is the sign that the gate is stored and open, so the row can be
        // read and the gate resolved without a race.
        auto requested = rig.next_event();
        ASSERT_TRUE(requested);
        EXPECT_EQ(kind_of(*requested), "requested");
        EXPECT_EQ(rig.row(), "pending|NULL|NULL");
        EXPECT_TRUE(rig.answers().empty());

        ASSERT_EQ(rig.registry->resolve("tu-1", c.decision), true);
        ASSERT_TRUE(task.wait({}, util::deadline_in(kivo_test::kReadyLimit)));
        EXPECT_EQ(rig.await_answers(), std::vector<std::string>{c.line});
        EXPECT_EQ(rig.row(), c.row);
        EXPECT_EQ(rig.gate_pending(), c.pending_after);
        // "requested" was already taken by next_event above, so one event is left.
        EXPECT_EQ(rig.drain_kinds(), std::vector<std::string>{"resolved"});  // the operator's
    }
}

// A gate that cannot do its work must deny, even for a command it would otherwise allow. Each case
// breaks one step, and the row shows how far the request got.
TEST(GateTask, FailuresDenyWithTheGateErrorAndClearTheFlag) {
    const std::string store_error =
        "kivo gate error: gate store: " + kivo_test::FlakyGateStore::injected().detail();
    struct Case {
        std::string name;
        std::function<void(Rig&)> setup;
        std::string line;
        std::string row;  // "" when no row may exist
        std::vector<std::string> events;
    };
    // A failed insert leaves no row. A failed resolve leaves the row pending and publishes
    // nothing, so even "requested" is held back until the automatic decision is stored. With the
    // receiver gone the row already says allowed, yet the agent is told deny, because publishing
    // comes after storing.
    const Case cases[] = {
        {"insert fails", [](Rig& r) { r.store->fail_insert = true; }, deny(store_error), "", {}},
        {"automatic resolve fails", [](Rig& r) { r.store->fail_resolve = true; },
         deny(store_error), "pending|NULL|NULL", {}},
        {"bus closed", [](Rig& r) { r.bus = {}; }, deny("kivo gate error: gate: event bus closed"),
         "allowed|NULL|auto", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        // Under the default mode this command is allowed automatically, so a denial here can only
        // come from the injected failure.
        rig.run(rig.request("Bash", {{"command", "ls"}}));
        EXPECT_EQ(rig.await_answers(), std::vector<std::string>{c.line});
        if (c.row.empty()) {
            EXPECT_EQ(rig.rows(), 0);
        } else {
            EXPECT_EQ(rig.row(), c.row);
        }
        // An allowed Bash leaves the flag set, so finding it cleared shows that the failure path
        // did it.
        EXPECT_FALSE(rig.gate_pending());
        EXPECT_EQ(rig.drain_kinds(), c.events);
    }
}

// Two requests with one tool_use_id are open at the same time. The later one gets the suffix "#2",
// and a decision on either must not reach the other.
TEST(GateTask, ASecondRequestForTheSameIdIsStoredApartAndDecidedOnItsOwn) {
    Rig rig;
    auto first = rig.submit(rig.request("Read", {{"file_path", "first"}}));
    auto first_requested = rig.next_event();
    ASSERT_TRUE(first_requested);
    auto second = rig.submit(rig.request("Read", {{"file_path", "second"}}));
    auto second_requested = rig.next_event();
    ASSERT_TRUE(second_requested);
    const GateRequest& one = std::get<GateRequested>(*first_requested).request;
    const GateRequest& two = std::get<GateRequested>(*second_requested).request;
    EXPECT_EQ(one.tool_use_id, "tu-1");
    EXPECT_EQ(two.tool_use_id, "tu-1#2");
    EXPECT_NE(one.id, two.id);
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(tool_use_id || ' ' || input_json, '|') FROM gates"),
              R"(tu-1 {"file_path":"first"}|tu-1#2 {"file_path":"second"})");

    // Each waits for a decision of its own.
    ASSERT_EQ(rig.registry->resolve("tu-1#2", Allow{}), true);
    // Resolving the second gate first yields exactly one answer, so the first request is still
    // waiting.
    EXPECT_EQ(rig.await_answers(), std::vector<std::string>{allow({{"file_path", "second"}})});
    ASSERT_EQ(rig.registry->resolve("tu-1", Deny{"no"}), true);
    EXPECT_EQ(rig.await_answers(2)[1], deny("no"));
    // The rows keep the order of arrival, so the denied first request leads although it was
    // decided last.
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(status, '|') FROM gates"), "denied|allowed");
}

TEST(GateTask, ARequestMeetingADecidedGateIsStoredApartAndDecidedAnew) {
    Rig rig;
    rig.registry->set_mode("run1", Autonomy::all);
    // Decided at once in mode all, so an allowed row for "tu-1" exists before the id is used
    // again.
    rig.run(rig.request("Read", {{"file_path", "a"}}));
    ASSERT_EQ(rig.await_answers().size(), 1u);
    // Clears the first request's events, so that next_event below returns the second one's.
    rig.drain();

    // The same id again, now for a call no mode would allow: the stored allow must not be
    // reused, so it waits for a decision of its own.
    rig.registry->set_mode("run1", Autonomy::off);
    auto again = rig.submit(rig.request("Bash", {{"command", "rm -rf /"}}));
    auto requested = rig.next_event();
    ASSERT_TRUE(requested);
    EXPECT_EQ(std::get<GateRequested>(*requested).request.tool_use_id, "tu-1#2");
    ASSERT_EQ(rig.registry->resolve("tu-1#2", Deny{"no"}), true);
    EXPECT_EQ(rig.await_answers(2)[1], deny("no"));
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(status, '|') FROM gates"), "allowed|denied");
}

// Past the cap on requests sharing one tool_use_id each further request is denied, and the
// denial is on record like any decision: a row of its own, named by its request id, and its
// events.
TEST(GateTask, RequestsPastTheRepeatCapAreDeniedOnRowsOfTheirOwn) {
    Rig rig;
    rig.registry->set_mode("run1", Autonomy::all);
    // Must equal the limit quoted in the denial text below.
    constexpr int kAllowed = 100;
    std::vector<GateEvent> events;
    // Sends 102 requests: 1 to 100 are allowed, 101 and 102 are past the cap.
    for (int i = 1; i <= kAllowed + 2; ++i) {
        GateControl request = rig.request("Read", {{"file_path", "a"}});
        // Distinct ids are needed because a denied repeat's row is named after its request id, as
        // in "tu-1#r:req-101".
        request.request_id = fmt::format("req-{}", i);
        GateJob job = rig.submit(std::move(request));
        // The bus is taken as it fills, so that the work never waits for room on it.
        EXPECT_TRUE(kivo_test::eventually([&] {
            for (auto& e : rig.drain()) events.push_back(std::move(e));
            return job.finished();
        }));
    }
    // The loop drains before it asks whether the job is finished, so events published between
    // those two steps are still queued here.
    for (auto& e : rig.drain()) events.push_back(std::move(e));
    const auto answers = rig.await_answers(kAllowed + 2);
    const std::string why = "gate: tu-1 repeated more than 100 times";
    // Index 99 is the 100th request, the last one within the cap.
    EXPECT_THAT(answers[kAllowed - 1], HasSubstr(R"("behavior":"allow")"));
    for (int i : {kAllowed + 1, kAllowed + 2}) {
        EXPECT_THAT(answers[i - 1], HasSubstr(fmt::format(R"("request_id":"req-{}")", i)));
        EXPECT_THAT(answers[i - 1], HasSubstr(fmt::format(R"("behavior":"deny","message":"{}")", why)));
        EXPECT_EQ(rig.row(fmt::format("tu-1#r:req-{}", i)), "denied|" + why + "|auto");
    }
    EXPECT_EQ(rig.rows(), kAllowed + 2);
    // 204 events: "requested" and "resolved" for each of the 102 requests, with no escalation for
    // the denied ones.
    ASSERT_EQ(events.size(), 2u * (kAllowed + 2));
    const auto* resolved = std::get_if<GateResolved>(&events.back());
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->tool_use_id, "tu-1#r:req-102");
    EXPECT_EQ(resolved->decision, GateDecision(Deny{why}));
    EXPECT_TRUE(resolved->auto_);
    EXPECT_EQ(kind_of(events[events.size() - 2]), "requested");
}

// Three requests end in a single answer: one is aborted while waiting, one belongs to a session
// the transport does not know, and only the last is delivered.
TEST(GateTask, AnAbortedTaskAndAVanishedSessionSendNothing) {
    Rig rig;
    auto waiting = rig.submit(rig.request("Read", {{"file_path", "a"}}, "tu-aborted"));
    // Waits until the gate is open, so the abort hits a request that is stored and undecided.
    ASSERT_TRUE(rig.next_event());
    waiting.abort();
    ASSERT_TRUE(waiting.wait({}, util::deadline_in(kivo_test::kReadyLimit)));
    // Still true after the abort: the gate can be decided although no job is left to pass the
    // decision on.
    EXPECT_EQ(rig.registry->resolve("tu-aborted", Allow{}), true);  // reaches nobody

    GateControl elsewhere = rig.request("Bash", {{"command", "ls"}}, "tu-gone");
    elsewhere.session_key = "run1:gone";
    rig.run(elsewhere);
    // The decision is made and stored even though its answer has nowhere to go.
    EXPECT_EQ(rig.row("tu-gone"), "allowed|NULL|auto");

    // Answers keep their order on the one control channel: when this one arrives, nothing
    // was queued before it.
    rig.run(rig.request("Bash", {{"command", "ls"}}, "tu-last"));
    EXPECT_EQ(rig.await_answers(), std::vector<std::string>{allow({{"command", "ls"}})});
    EXPECT_TRUE(rig.gate_pending());
}

// Checks which text stands for a request: the trimmed command when there is a usable one,
// otherwise the whole input as JSON, or nothing.
TEST(CommandPreview, TrimsCutsAndFallsBackToTheInput) {
    // This letter takes two bytes in UTF-8, so 160 of them are 320 bytes. The cases using it show
    // that the limit counts characters and that a cut never splits one.
    std::string long_text;
    for (int i = 0; i < 161; ++i) long_text += "ж";
    std::string first_160;
    for (int i = 0; i < 160; ++i) first_160 += "ж";
    struct Case {
        json input;
        std::optional<std::string> preview;
    };
    // A blank command, the text "null" and a JSON null give no preview. A command that is not a
    // string falls back to the dumped input with sorted keys. A bare string is dumped with its
    // quotes, so the blanks inside them stay. Exactly 160 characters pass unchanged; 161 are cut
    // and gain an ellipsis.
    const Case cases[] = {
        {{{"command", "  ls -la\n"}}, "ls -la"},
        {{{"command", ""}}, std::nullopt},
        {{{"command", " \t "}}, std::nullopt},
        {{{"command", "null"}}, std::nullopt},
        {json(nullptr), std::nullopt},
        {{{"command", 7}, {"a", "b"}}, R"({"a":"b","command":7})"},
        {{{"file_path", "/x"}}, R"({"file_path":"/x"})"},
        {json("  text "), R"("  text ")"},
        {{{"command", first_160}}, first_160},
        {{{"command", long_text}}, first_160 + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_preview(c.input), c.preview) << c.input.dump();
    }
}

}  // namespace
}  // namespace kivo_core::gate
