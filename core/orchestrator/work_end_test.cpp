/*
 * Drives WorkEnds over an unbounded channel and a session map, and checks which ends come out of
 * the receiving side. One test lets sessions leave the map in different situations and reads the
 * single status each leaves behind; the other takes two keys through several generations to show
 * when an end is handed again. Offering and draining happen on one thread, so the order of
 * publish, depart and taken calls alone decides what each check sees.
 */
#include "core/orchestrator/work_end.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Ends {
    Ends() {
        auto [tx, rx] = util::unbounded_channel<WorkEnd>();
        ends = WorkEnds(std::move(tx));
        handed = std::move(rx);
    }
    // Replaces the whole record, so nothing set on the key earlier carries over; the returned
    // reference lets a case adjust the stored record.
    SessionRecord& set(const std::string& key, SessionState state, uint64_t gen = 1) {
        SessionRecord& r = map.insert_or_assign(key, SessionRecord::fresh(key, gen)).first->second;
        r.state = state;
        return r;
    }
    void publish() { ends.published(map); }
    void depart(const std::string& key) {
        // The record is passed by reference out of the map, so the erase has to come after the
        // call.
        ends.departed(map.at(key));
        map.erase(key);
    }
    // What was handed since the last call.
    std::vector<WorkEnd> taken() {
        std::vector<WorkEnd> out;
        while (auto end = handed.recv(std::stop_token{}, util::no_wait)) out.push_back(*end);
        return out;
    }

    SessionMap map;
    WorkEnds ends;
    util::Receiver<WorkEnd> handed;
};

TEST(WorkEnds, ADepartingSessionEndsByHowFarItsTurnGot) {
    struct Case {
        const char* name;
        SessionState state;
        bool turn_in_flight;
        const char* status;
    };
    using S = SessionState;
    // The two idle rows differ in turn_in_flight alone, which is what separates "done" from
    // "killed" there.
    const Case cases[] = {
        {"resting after its answer", S::idle, false, "done"},
        {"sent input it has not started on", S::idle, true, "killed"},
        {"exited cleanly", S::done, false, "done"},
        {"failed", S::failed, false, "failed"},
        {"in its turn", S::running, true, "killed"},
        {"at a gate", S::waiting_gate, true, "killed"},
        {"asleep at a question", S::hibernated, false, "killed"},
        {"starting", S::starting, true, "killed"},
        {"waiting for a slot", S::queued, false, "killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a fresh WorkEnds per case no end is noted as handed, so departed always has to work
        // out the status itself.
        Ends e;
        e.set("k", c.state).turn_in_flight = c.turn_in_flight;
        e.depart("k");
        EXPECT_THAT(e.taken(), ElementsAre(WorkEnd{.key = "k", .status = c.status}));
    }
}

TEST(WorkEnds, EachEndIsHandedOnceAndANewProcessOrWorkCountsAgain) {
    using S = SessionState;
    Ends e;
    e.set("a", S::running);
    e.set("b", S::idle);
    e.publish();
    EXPECT_THAT(e.taken(), IsEmpty());

    e.set("a", S::failed);
    e.publish();
    e.publish();
    EXPECT_THAT(e.taken(), ElementsAre(WorkEnd{.key = "a", .status = "failed"}));

    // Restarted, the key works again; its next end is handed, though it is the same as before.
    e.set("a", S::starting, 2);
    // Publishing the unfinished state drops the note about generation 1.
    e.publish();
    e.set("a", S::failed, 2);
    e.publish();
    EXPECT_THAT(e.taken(), ElementsAre(WorkEnd{.key = "a", .status = "failed"}));

    // Deleting a session whose end was handed hands nothing new; deleting a resting one hands
    // its end, and a later session of the key starts afresh.
    e.depart("a");
    e.depart("b");
    EXPECT_THAT(e.taken(), ElementsAre(WorkEnd{.key = "b", .status = "done"}));
    e.set("a", S::done, 3);
    e.publish();
    EXPECT_THAT(e.taken(), ElementsAre(WorkEnd{.key = "a", .status = "done"}));
}

}  // namespace
}  // namespace kivo_core::orchestrator
