#include "core/gate/gate_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "tests/support/fake_backend.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::gate {
namespace {

using nlohmann::json;

size_t live_threads() {
    return static_cast<size_t>(
        std::ranges::distance(std::filesystem::directory_iterator("/proc/self/task")));
}

// Agent sessions whose processes are channels the test reads ("live", the last one) or never
// reads (the others), a real gate store and registry, and the pool under test.
struct PoolRig {
    explicit PoolRig(std::vector<std::string> stuck = {"stuck"}) : keys(std::move(stuck)) {
        keys.emplace_back("live");
        auto [r, b] = GateRegistry::create(std::make_unique<store::SqliteGateStore>(db));
        registry = std::move(r);
        bus = std::move(b);
        auto owned = std::make_unique<kivo_test::FakeAgentBackend>();
        agents = owned.get();
        transport = std::make_shared<transport::Transport>(std::move(owned));
        for (const auto& key : keys) {
            store::SessionSpec spec;
            spec.key = key;
            spec.dir = dir.path();
            spec.prompt = "go";
            auto spawned = transport->spawn(spec);
            EXPECT_TRUE(spawned) << spawned.error().text();
            if (spawned) sessions.push_back(std::move(*spawned));
        }
    }

    GateJob submit(std::string key, std::string tool, std::string tool_use_id) {
        json input = tool == "Bash" ? json{{"command", "ls"}} : json{{"file_path", "a"}};
        return pool->submit(
            {std::move(key), tool_use_id, std::move(tool), "req-" + tool_use_id, std::move(input)},
            registry, transport, util::system_clock());
    }

    // Takes every event the bus holds; counts them by kind and notes the Requested ids.
    void drain() {
        while (auto e = bus.recv({}, util::no_wait)) {
            if (auto* r = std::get_if<GateRequested>(&*e))
                requested.push_back(r->request.tool_use_id);
            if (std::holds_alternative<GateResolved>(*e)) ++resolved;
        }
    }
    // Takes the live session's answer lines: request id → behavior.
    void take_answers() {
        while (auto line = agents->control_line(keys.size() - 1)) {
            auto response = json::parse(*line).at("response");
            answers.push_back(response.at("request_id").get<std::string>() + " " +
                              response.at("response").at("behavior").get<std::string>());
        }
    }

    std::vector<std::string> keys;  // by start order, the agent processes' order too
    kivo_test::TempDir dir;
    store::DbHandle db = store::SqliteGateStore::open(dir / "core.db").value();
    std::shared_ptr<GateRegistry> registry;
    util::Receiver<GateEvent> bus;
    kivo_test::FakeAgentBackend* agents = nullptr;
    std::shared_ptr<transport::Transport> transport;
    std::vector<transport::SpawnedSession> sessions;
    std::unique_ptr<GatePool> pool = std::make_unique<GatePool>();
    std::vector<std::string> requested;
    size_t resolved = 0;
    std::vector<std::string> answers;
};

TEST(GatePool, ABurstRunsOnAFewThreadsAndKeepsItsArrivalOrder) {
    PoolRig rig;
    const size_t before = live_threads();
    size_t peak = before;
    auto sample = [&] { peak = std::max(peak, live_threads()); };

    // Half are answered at once (Bash in mode safe), half wait for the operator (Read).
    constexpr int kRequests = 600;
    std::vector<std::string> ids;
    std::vector<GateJob> jobs;
    for (int i = 0; i < kRequests; ++i) {
        ids.push_back(fmt::format("tu-{}", i));
        jobs.push_back(rig.submit("live", i % 2 == 0 ? "Bash" : "Read", ids.back()));
    }
    ASSERT_TRUE(kivo_test::eventually(
        [&] {
            sample();
            rig.drain();
            rig.take_answers();
            return rig.requested.size() == kRequests && rig.answers.size() == kRequests / 2;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(rig.requested, ids);  // the bus carries the requests in the order they came

    // The operator decides the waiting half; each answer comes from the pool too.
    for (int i = 1; i < kRequests; i += 2) {
        ASSERT_EQ(rig.registry->resolve(ids[i], Deny{"нет"}), true);
        rig.drain();
        sample();
    }
    ASSERT_TRUE(kivo_test::eventually([&] {
        sample();
        rig.take_answers();
        return rig.answers.size() == kRequests;
    }));
    for (auto& job : jobs) EXPECT_TRUE(job.wait({}, util::deadline_in(kivo_test::kReadyLimit)));

    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        expected.push_back(fmt::format("req-tu-{} {}", i, i % 2 == 0 ? "allow" : "deny"));
    }
    std::ranges::sort(rig.answers);
    std::ranges::sort(expected);
    EXPECT_EQ(rig.answers, expected);  // each request answered once, as decided
    // The lane and the watcher, whatever the number of answers. The pool lets none of its
    // threads go before it stops, so this count is also its peak.
    EXPECT_EQ(rig.pool->threads(), 2u);
    // The process as a whole gained only a few more (a sanitizer's runtime may start one of its
    // own): no request ran on a thread of its own.
    EXPECT_LE(peak - before, 5u);
}

// As many agents as may be live at once stop reading: their answers wait in their own writers,
// and no thread of the pool waits with them or before another session's answer.
TEST(GatePool, AgentsThatStopReadingHoldUpNoThreadAndNoOtherSessionsAnswers) {
    PoolRig rig({"stuck-0", "stuck-1", "stuck-2", "stuck-3", "stuck-4"});
    const size_t stuck_sessions = rig.keys.size() - 1;
    constexpr size_t kAnswers = 200;  // more than any channel of a writer ever held
    std::vector<GateJob> stuck;
    for (size_t s = 0; s < stuck_sessions; ++s) {
        for (size_t i = 0; i < kAnswers; ++i) {
            stuck.push_back(rig.submit(rig.keys[s], "Bash", fmt::format("tu-s{}-{}", s, i)));
        }
    }
    auto live = rig.submit("live", "Bash", "tu-live");
    ASSERT_TRUE(kivo_test::eventually([&] {
        rig.drain();
        rig.take_answers();
        return !rig.answers.empty();
    }));
    EXPECT_EQ(rig.answers, std::vector<std::string>{"req-tu-live allow"});
    EXPECT_TRUE(live.wait({}, util::deadline_in(kivo_test::kReadyLimit)));

    // Every stuck session's answers were handed to its writer, and the work of each is done.
    for (auto& job : stuck) EXPECT_TRUE(job.wait({}, util::deadline_in(kivo_test::kReadyLimit)));
    for (size_t s = 0; s < stuck_sessions; ++s) {
        EXPECT_EQ(rig.agents->control_lines_queued(s), kAnswers) << rig.keys[s];
    }
    EXPECT_EQ(rig.pool->threads(), 1u);  // the lane alone: nothing waited for the operator
}

TEST(GatePool, DroppingASessionEndsItsWaitingWorkBeforeTheDenialCanBeAnswered) {
    PoolRig rig;
    store::RunStore runs = store::RunStore::create(rig.db).value();
    GateTasks tasks;
    tasks["live"].push_back(rig.submit("live", "Read", "tu-held"));
    ASSERT_TRUE(kivo_test::eventually([&] {
        rig.drain();
        return rig.requested.size() == 1;
    }));
    std::vector<store::PendingRequest> pending{{.request_id = "tu-held",
                                                .session_key = "live",
                                                .issue = "",
                                                .prompt = "Read",
                                                .verification = "",
                                                .seq = 1,
                                                .requested_at = 0}};
    rig.registry->drop_session(
        pending, tasks, runs, [](std::string_view) { return "daemon"; }, "live", /*quiet=*/true);
    EXPECT_TRUE(tasks.empty());

    // A later request of the session is answered; the dropped one never is.
    auto after = rig.submit("live", "Bash", "tu-after");
    ASSERT_TRUE(after.wait({}, util::deadline_in(kivo_test::kReadyLimit)));
    rig.drain();
    rig.take_answers();
    EXPECT_EQ(rig.answers, std::vector<std::string>{"req-tu-after allow"});
}

TEST(GatePool, DestroyingThePoolEndsEveryRequestWithoutAnAnswer) {
    PoolRig rig;
    auto held = rig.submit("live", "Read", "tu-held");
    ASSERT_TRUE(kivo_test::eventually([&] {
        rig.drain();
        return rig.requested.size() == 1;
    }));
    // The bus is not drained from here: the lane blocks on it and the rest stay queued.
    std::vector<GateJob> queued;
    for (int i = 0; i < 100; ++i)
        queued.push_back(rig.submit("live", "Bash", fmt::format("tu-q{}", i)));
    rig.pool.reset();
    EXPECT_TRUE(held.finished());
    for (auto& job : queued) EXPECT_TRUE(job.finished());
    rig.drain();
    EXPECT_EQ(rig.registry->resolve("tu-held", Allow{}), true);
    rig.take_answers();
    for (auto& answer : rig.answers) EXPECT_NE(answer, "req-tu-held allow");
}

}  // namespace
}  // namespace kivo_core::gate
