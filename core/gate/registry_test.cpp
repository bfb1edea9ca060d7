/*
 * Runs the registry on a SQLite database in a temporary directory, through a store whose single
 * calls can be made to fail. The tests act on the registry and then look at three places: the row,
 * read by SQL; the waiter, polled without waiting; and the bus, emptied with drain, so that a
 * later check sees only newer events. The drop_session tests extend the same fixture with the
 * gates, tasks and question rows of two sessions, and run once quiet and once loud.
 */
#include "core/gate/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/db_probe.h"
#include "tests/support/flaky_gate_store.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::gate {
namespace {

using kivo_test::query_int;
using kivo_test::query_text;

using kivo_test::FlakyGateStore;

// A filler event told apart by its id.
GateEvent marker(int64_t id) {
    return GateEscalated{"k", "tu", {}, id};
}

struct RegistryTest : ::testing::Test {
    RegistryTest() {
        auto flaky = std::make_unique<FlakyGateStore>(db);
        // The registry owns the store. This raw pointer is there to flip the failure flags and is
        // valid only while the registry lives.
        store = flaky.get();
        auto [r, b] = GateRegistry::create(std::move(flaky));
        registry = std::move(r);
        bus = std::move(b);
    }

    // A pending gate row of `key`; answers its id.
    int64_t insert_pending(std::string tool_use_id, std::string key = "run1:issue-7") {
        // The id 0 given here is not the one to use: tests compare events with the id in the
        // record that insert returns.
        auto inserted = registry->store().insert({.session_key = std::move(key),
                                                  .tool_use_id = std::move(tool_use_id),
                                                  .tool_name = "Read",
                                                  .action_class = "unknown",
                                                  .input = {{"file_path", "/etc/hosts"}},
                                                  .id = 0,
                                                  .requested_at = 1700000000});
        EXPECT_TRUE(inserted);
        // EXPECT_TRUE does not leave the function, so a failed insert must be caught here before
        // its id is read.
        return inserted ? inserted->id : -1;
    }

    // status|message|resolved_by of the row.
    std::string row(std::string_view tool_use_id) {
        // In SQL, joining text with NULL gives NULL, so without coalesce one unset column would
        // blank the whole result. A fresh row reads "pending|NULL|NULL".
        return query_text(db, fmt::format("SELECT status || '|' || coalesce(decision_message, "
                                          "'NULL') || '|' || coalesce(resolved_by, 'NULL') "
                                          "FROM gates WHERE tool_use_id = '{}'",
                                          tool_use_id));
    }

    // Everything queued on the bus now.
    std::vector<GateEvent> drain() {
        // With no_wait, recv fails as soon as the queue is empty, which ends the loop below.
        std::vector<GateEvent> out;
        while (auto e = bus.recv(std::stop_token{}, util::no_wait)) out.push_back(std::move(*e));
        return out;
    }

    // The order of these members matters. They are destroyed in reverse, so the registry and the
    // database handles go before the directory that holds the file, and `runs` needs `db` to be
    // built first.
    kivo_test::TempDir dir;
    store::DbHandle db = store::SqliteGateStore::open(dir / "core.db").value();
    store::RunStore runs = store::RunStore::create(db).value();
    FlakyGateStore* store = nullptr;
    std::shared_ptr<GateRegistry> registry;
    util::Receiver<GateEvent> bus;
};

TEST_F(RegistryTest, SessionSettingsFollowTheirLookupRules) {
    registry->mark_auto("run1");
    registry->mark_auto("run2:issue");
    // Gives the "a:b:c" case below something to find if a two-part prefix were ever looked up:
    // auto and mode all from "a:b", instead of the off set on "a".
    registry->mark_auto("a:b");
    registry->set_mode("run1", Autonomy::all);
    registry->set_mode("run1:x", Autonomy::off);
    registry->set_mode("a", Autonomy::off);
    registry->set_mode("a:b", Autonomy::all);
    registry->set_mode("m", Autonomy::off);
    registry->set_mode("m", Autonomy::all);  // replaces
    registry->set_scope("run1", "/no/such/root");

    struct Case {
        std::string_view key;
        bool is_auto;
        Autonomy mode;
        std::optional<std::string> scope;
    };
    // "run1:issue-7" takes auto and mode all from "run1", but no scope, since scopes match the
    // exact key. "run2" is not auto although "run2:issue" is: marks are not passed upwards.
    const Case cases[] = {
        {"run1", true, Autonomy::all, "/no/such/root"},
        {"run1:issue-7", true, Autonomy::all, std::nullopt},
        {"run1:x", true, Autonomy::off, std::nullopt},
        {"run2", false, Autonomy::safe, std::nullopt},
        {"run2:issue", true, Autonomy::safe, std::nullopt},
        // Only the whole key and the part before the first ":" count, never "a:b".
        {"a:b:c", false, Autonomy::off, std::nullopt},
        {"m", false, Autonomy::all, std::nullopt},
        {"other", false, Autonomy::safe, std::nullopt},
        {"", false, Autonomy::safe, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registry->is_auto(c.key), c.is_auto) << c.key;
        EXPECT_EQ(registry->mode_of(c.key), c.mode) << c.key;
        EXPECT_EQ(registry->scope_of(c.key), c.scope) << c.key;
    }
}

TEST_F(RegistryTest, ScopeIsTheRealPathWhenTheDirectoryResolves) {
    namespace fs = std::filesystem;
    const std::string real = dir / "repo";
    fs::create_directories(real + "/sub");
    fs::create_directory_symlink(real, dir / "link");

    registry->set_scope("s1", dir / "link/./sub/..");
    // The path above runs through a link, a "." and a "..", and must come out as the plain
    // directory. The expected side is made canonical too, as the temporary directory may itself
    // lie behind a link.
    EXPECT_EQ(registry->scope_of("s1"), fs::canonical(real).string());
    // Without a "missing" directory the path cannot be resolved, so the text is kept as given,
    // ".." included.
    registry->set_scope("s2", dir / "missing/../repo2");
    EXPECT_EQ(registry->scope_of("s2"), dir / "missing/../repo2");
    registry->set_scope("s1", "relative/missing");  // replaces the earlier root
    EXPECT_EQ(registry->scope_of("s1"), "relative/missing");
}

TEST_F(RegistryTest, ASecondWaiterForTheSameGateWakesTheFirstWithoutADecision) {
    insert_pending("tu-1");
    auto first = registry->add_waiter("tu-1");
    auto second = registry->add_waiter("tu-1");
    // closed rather than timed_out: the first sender was destroyed when the second took its slot,
    // so the first task is released instead of waiting on.
    EXPECT_EQ(first.recv(std::stop_token{}, util::no_wait).error(), util::WaitError::closed);

    ASSERT_EQ(registry->resolve("tu-1", Allow{}), true);
    EXPECT_EQ(second.recv(std::stop_token{}, util::no_wait).value(), GateDecision(Allow{}));
}

TEST_F(RegistryTest, PublishWaitsForRoomAndFailsOnceTheBusIsGone) {
    // 64 is kBusCapacity, so after this loop the bus is exactly full and the next publish finds no
    // room.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(registry->publish(marker(i)));
    }
    // A full bus holds a publisher until it is stopped or room appears.
    std::stop_source stopper;
    std::expected<void, GateError> stopped;
    // The stop may come before the wait or during it. The bus is full in both cases, so the send
    // cannot succeed and the outcome does not depend on timing.
    std::thread blocked([&] { stopped = registry->publish(marker(98), stopper.get_token()); });
    stopper.request_stop();
    blocked.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, GateError::Kind::BusClosed);

    std::expected<void, GateError> waited;
    std::thread waiting([&] { waited = registry->publish(marker(99)); });
    // Taking out marker 0 makes room for 99, whether or not the thread is waiting yet. The bus
    // then holds 1 to 63 and 99: 64 events again, with 99 last.
    ASSERT_TRUE(bus.recv(std::stop_token{}));
    waiting.join();
    EXPECT_TRUE(waited);
    auto events = drain();
    ASSERT_EQ(events.size(), 64u);
    EXPECT_EQ(std::get<GateEscalated>(events.back()).id, 99);

    // Assigning an empty receiver drops the real one, which is what closes the bus.
    bus = {};
    auto closed = registry->publish(marker(0));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "gate: event bus closed");
}

TEST_F(RegistryTest, OperatorResolveRecordsWakesTheWaiterAndPublishesOnce) {
    const int64_t id = insert_pending("tu-1");
    auto waiter = registry->add_waiter("tu-1");
    // An allowance with changed input: the waiter and the event must both carry that input, while
    // the row's status reads just "allowed".
    const GateDecision decision = AllowWith{{{"file_path", "/tmp/x"}}};

    ASSERT_EQ(registry->resolve("tu-1", decision), true);
    EXPECT_EQ(waiter.recv(std::stop_token{}, util::no_wait).value(), decision);
    EXPECT_EQ(row("tu-1"), "allowed|NULL|operator");
    EXPECT_EQ(drain(), (std::vector<GateEvent>{GateResolved{.session_key = "run1:issue-7",
                                                            .tool_use_id = "tu-1",
                                                            .decision = decision,
                                                            .id = id,
                                                            .auto_ = false}}));

    // A late answer and an unknown id look alike to the caller: false, with no change to the row
    // and no event.
    EXPECT_EQ(registry->resolve("tu-1", Deny{"late"}), false);
    EXPECT_EQ(registry->resolve("never-stored", Allow{}), false);
    EXPECT_EQ(row("tu-1"), "allowed|NULL|operator");
    EXPECT_TRUE(drain().empty());
}

TEST_F(RegistryTest, ResolveOfADecidedGateLeavesItsWaiterInPlace) {
    insert_pending("tu-1");
    // Decided directly in the store, past the registry, so no waiter is told and the registry
    // learns of it only when its own resolve answers false.
    ASSERT_TRUE(registry->store().resolve("tu-1", Allow{}, "auto"));
    auto waiter = registry->add_waiter("tu-1");

    EXPECT_EQ(registry->resolve("tu-1", Deny{"no"}), false);
    // timed_out shows that the sender is still in the map; closed would mean that it had been
    // dropped.
    EXPECT_EQ(waiter.recv(std::stop_token{}, util::no_wait).error(), util::WaitError::timed_out);
    EXPECT_TRUE(drain().empty());
}

TEST_F(RegistryTest, ResolveAfterTheGateTaskHasGoneStillRecordsAndPublishes) {
    const int64_t id = insert_pending("tu-1");
    { auto gone = registry->add_waiter("tu-1"); }
    const int64_t id2 = insert_pending("tu-2", "other");  // no waiter ever

    // The first send meets a receiver that is gone, and the second gate has no waiter at all.
    // Neither counts as an error, so both are recorded and published as usual.
    EXPECT_EQ(registry->resolve("tu-1", Deny{"nope"}), true);
    EXPECT_EQ(registry->resolve("tu-2", Allow{}), true);
    EXPECT_EQ(row("tu-1"), "denied|nope|operator");
    EXPECT_EQ(drain(),
              (std::vector<GateEvent>{GateResolved{"run1:issue-7", "tu-1", Deny{"nope"}, id, false},
                                      GateResolved{"other", "tu-2", Allow{}, id2, false}}));
}

TEST_F(RegistryTest, ResolveStopsAtTheFirstStoreError) {
    struct Case {
        // Points at the flag this case raises, so that one loop can make each of the three store
        // calls fail in turn.
        std::atomic<bool> FlakyGateStore::*fail;
        std::string row_after;  // the row once the failing call returned
        bool waiter_woken;
    };
    // When resolve fails, nothing has been written and the waiter is left alone. The two lookups
    // come after the row is written and the waiter told, so both of those stand although the
    // caller gets an error.
    const Case cases[] = {
        {&FlakyGateStore::fail_resolve, "pending|NULL|NULL", false},
        {&FlakyGateStore::fail_id_of, "denied|no|operator", true},
        {&FlakyGateStore::fail_session_of, "denied|no|operator", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a new id, since a row decided in one would not be pending in the next.
        const std::string tool_use_id = fmt::format("tu-{}", ++n);
        insert_pending(tool_use_id);
        auto waiter = registry->add_waiter(tool_use_id);
        store->*c.fail = true;
        auto result = registry->resolve(tool_use_id, Deny{"no"});
        store->*c.fail = false;

        ASSERT_FALSE(result) << n;
        EXPECT_EQ(result.error().text(), "gate store: disk I/O error (code 10)");
        EXPECT_EQ(row(tool_use_id), c.row_after) << n;
        EXPECT_EQ(waiter.recv(std::stop_token{}, util::no_wait).has_value(), c.waiter_woken) << n;
        EXPECT_TRUE(drain().empty()) << n;
    }
}

TEST_F(RegistryTest, ResolveOnAClosedBusStillDecidesAndWakesTheWaiter) {
    insert_pending("tu-1");
    auto waiter = registry->add_waiter("tu-1");
    bus = {};
    auto result = registry->resolve("tu-1", Allow{});
    // Publishing is the last step, so the caller sees an error for a decision that stands, as the
    // row and the waiter show.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GateError::Kind::BusClosed);
    EXPECT_EQ(row("tu-1"), "allowed|NULL|operator");
    EXPECT_EQ(waiter.recv(std::stop_token{}, util::no_wait).value(), GateDecision(Allow{}));
}

TEST_F(RegistryTest, DenyDeletedAlwaysReachesTheWaiterAndPublishesNothing) {
    const GateDecision deleted = Deny{"session deleted"};
    insert_pending("tu-1");
    auto w1 = registry->add_waiter("tu-1");
    EXPECT_EQ(registry->deny_deleted("tu-1"), true);
    EXPECT_EQ(w1.recv(std::stop_token{}, util::no_wait).value(), deleted);
    EXPECT_EQ(row("tu-1"), "denied|session deleted|deleted");

    // Already decided: the row stays, the waiter still hears.
    insert_pending("tu-2");
    ASSERT_TRUE(registry->store().resolve("tu-2", Allow{}, "auto"));
    auto w2 = registry->add_waiter("tu-2");
    EXPECT_EQ(registry->deny_deleted("tu-2"), false);
    EXPECT_EQ(w2.recv(std::stop_token{}, util::no_wait).value(), deleted);
    EXPECT_EQ(row("tu-2"), "allowed|NULL|auto");

    // A store error leaves the waiter for a later decision.
    insert_pending("tu-3");
    auto w3 = registry->add_waiter("tu-3");
    store->fail_resolve = true;
    auto failed = registry->deny_deleted("tu-3");
    store->fail_resolve = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, GateError::Kind::Store);
    // The answer true shows that the row was still pending after the failed call, and the check
    // below shows that its waiter was still in the map.
    EXPECT_EQ(registry->deny_deleted("tu-3"), true);
    EXPECT_EQ(w3.recv(std::stop_token{}, util::no_wait).value(), deleted);

    EXPECT_TRUE(drain().empty());
}

// The gates of goal session "g1:issue-7" (rows under run "goal-1") next to another session's;
// the parameter is the quiet flag.
struct DropSessionTest : RegistryTest, ::testing::WithParamInterface<bool> {
    DropSessionTest() {
        // The rows of the two sessions alternate, so dropping one has to pick entries by key and
        // keep the order of the others.
        for (auto [tool_use_id, key] :
             {std::pair{"tu-o1", "other"}, std::pair{"tu-k1", "g1:issue-7"},
              std::pair{"tu-o2", "other"}, std::pair{"tu-k2", "g1:issue-7"}}) {
            const int64_t id = insert_pending(tool_use_id, key);
            ids[tool_use_id] = id;
            store::PendingRequest request{.request_id = tool_use_id,
                                          .session_key = key,
                                          .issue = "ISS-7",
                                          .prompt = "Read",
                                          .verification = "",
                                          .seq = id,
                                          .requested_at = 1700000000};
            pending.push_back(request);
            // Questions are stored under the owning run: two under "goal-1" and two under
            // "daemon", which the counts below rely on.
            EXPECT_TRUE(runs.upsert_pending_question(run_id_for(key), request));
        }
        // Work of both sessions; the pool's own tests show what aborting it means.
        tasks["g1:issue-7"].emplace_back();
        tasks["other"].emplace_back();
    }

    static std::string run_id_for(std::string_view key) {
        return key.starts_with("g1:") ? "goal-1" : "daemon";
    }

    int64_t questions(std::string_view run_id) {
        return query_int(db, fmt::format("SELECT COUNT(*) FROM pending_questions WHERE "
                                         "run_id = '{}'",
                                         run_id));
    }

    std::vector<std::string> pending_ids() const {
        std::vector<std::string> out;
        for (const auto& p : pending) out.push_back(p.request_id);
        return out;
    }

    std::map<std::string, int64_t> ids;
    std::vector<store::PendingRequest> pending;
    GateTasks tasks;
};

TEST_P(DropSessionTest, DeniesDeletesAndPrunesTheSessionsGatesAndPublishesUnlessQuiet) {
    const bool quiet = GetParam();
    // No `why` is passed, so the default closing applies: message "session deleted" and cause
    // "deleted".
    registry->drop_session(pending, tasks, runs, run_id_for, "g1:issue-7", quiet);

    EXPECT_FALSE(tasks.contains("g1:issue-7"));
    EXPECT_TRUE(tasks.contains("other"));
    EXPECT_EQ(row("tu-k1"), "denied|session deleted|deleted");
    EXPECT_EQ(row("tu-k2"), "denied|session deleted|deleted");
    EXPECT_EQ(row("tu-o1"), "pending|NULL|NULL");
    EXPECT_EQ(questions("goal-1"), 0);
    EXPECT_EQ(questions("daemon"), 2);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"tu-o1", "tu-o2"}));
    std::vector<GateEvent> expected;
    if (!quiet) {
        for (auto tool_use_id : {"tu-k1", "tu-k2"}) {
            expected.push_back(GateResolved{"g1:issue-7", tool_use_id, Deny{"session deleted"},
                                            ids[tool_use_id], true});
        }
    }
    // One event for each gate and no more: the second pass, over the store, does not find these
    // rows again, as the first has already denied them.
    EXPECT_EQ(drain(), expected);
}

TEST_P(DropSessionTest, GoesOnPastStoreErrorsAndNeverWaitsOnTheBus) {
    const bool quiet = GetParam();
    // resolve fails in both passes, so the rows stay pending and the second pass adds no events.
    // The question rows and the entries in `pending` are removed all the same.
    store->fail_resolve = true;
    store->fail_id_of = true;
    store->fail_session_of = true;
    registry->drop_session(pending, tasks, runs, run_id_for, "g1:issue-7", quiet);
    EXPECT_EQ(row("tu-k1"), "pending|NULL|NULL");
    EXPECT_EQ(questions("goal-1"), 0);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"tu-o1", "tu-o2"}));
    std::vector<GateEvent> expected;
    if (!quiet) {
        // Lookups that failed read as id 0 and no session.
        for (auto tool_use_id : {"tu-k1", "tu-k2"}) {
            expected.push_back(GateResolved{"", tool_use_id, Deny{"session deleted"}, 0, true});
        }
    }
    EXPECT_EQ(drain(), expected);

    // A full bus drops the events instead of holding the orchestrator.
    store->fail_resolve = false;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(registry->publish(marker(i)));
    registry->drop_session(pending, tasks, runs, run_id_for, "other", quiet);
    EXPECT_EQ(row("tu-o1"), "denied|session deleted|deleted");
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(questions("daemon"), 0);
    // Still just the 64 markers. This thread is also the one that would have to empty the bus, so
    // a publish that waited for room would hang the test.
    EXPECT_EQ(bus.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Quiet, DropSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "quiet" : "loud"; });

}  // namespace
}  // namespace kivo_core::gate
