/*
 * Wires a scripted goal run to a real store and a fake tracker, and steps it by hand. Time in the
 * run moves only through its manual clock, while the waiting here uses real sleeps and watches the
 * tracker's poll count to learn that the watch has reacted.
 */
#include "tests/support/wave_rig.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/store/gate_store.h"

namespace kivo_test {

using namespace std::chrono_literals;

WaveRig::WaveRig()
    : board{"P", std::nullopt, tracker.client},
      run{.context = context, .client = tracker.client, .board = board, .progress = progress} {
    wire_scripted_run(context, orch, clock, stop.get_token());
    context.gate_wait = 600s;
    auto db = kivo_core::store::SqliteGateStore::open(dir / "core.db");
    auto runs = kivo_core::store::RunStore::create(db.value());
    context.store = std::move(runs.value());
}

std::vector<std::string> WaveRig::journal_of(std::string_view kind) const {
    std::vector<std::string> out;
    auto state = context.store->load_run_state(context.run_id);
    if (!state) {
        ADD_FAILURE() << state.error().text();
        return out;
    }
    for (const auto& row : state->actions) {
        if (row.decision == kind) out.push_back(row.why);
    }
    return out;
}

bool WaveRig::wait_poll(std::chrono::nanoseconds d) {
    // Read before the clock moves, so a poll that the move sets off at once still counts.
    const std::size_t before = tracker.polls();
    orch.advance(clock, d);
    // 2000 sleeps of 10 ms give the watch at least 20 s of real time, with a republish after every
    // fifth.
    for (int i = 0; i < 2000; ++i) {
        if (tracker.polls() > before) return true;
        std::this_thread::sleep_for(10ms);
        // The round that took the move may have begun before it: a fresh publish lets the
        // watch look at the new time again.
        if (i % 5 == 4) orch.republish();
    }
    ADD_FAILURE() << "the watch did not poll the tracker";
    return false;
}

bool WaveRig::settle(std::chrono::nanoseconds d) {
    return wait_poll(d) && wait_poll(2s);
}

}  // namespace kivo_test
