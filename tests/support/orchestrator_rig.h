#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/gate/registry.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// An orchestrator's inputs over a real database file, a real transport running fake_agent
// (script in `agent_steps`, record in `agent_record`) and in-memory channels whose other ends
// the test holds. `init` is taken by the orchestrator under test.
struct OrchestratorRig {
    OrchestratorRig();

    // The latest snapshot.
    kivo_core::orchestrator::SnapshotPtr latest();
    // The first snapshot with seq `seq` or later (the latest one after kReadyLimit without it).
    kivo_core::orchestrator::SnapshotPtr wait_seq(uint64_t seq);
    // A transport that starts `program` in place of fake_agent, with the same environment
    // (e.g. a copy of fake_agent that the test removes to make a later start fail).
    std::shared_ptr<kivo_core::transport::Transport> transport_for(const std::string& program);
    // Hands the orchestrator the event bus of `gates` in place of the test's own channel, so
    // that real gate tasks reach it (gate_tx then sends into nothing).
    void use_registry_bus();

    TempDir tmp;
    std::string agent_steps = "init s-1\nhang";
    std::string agent_record = tmp / "agent.jsonl";
    kivo_core::store::DbHandle db;
    std::optional<kivo_core::store::RunStore> runs;
    std::shared_ptr<kivo_core::gate::GateRegistry> gates;
    kivo_core::util::ManualClock clock;

    kivo_core::util::Sender<kivo_core::orchestrator::SessionEvent> session_tx;
    kivo_core::util::Sender<kivo_core::gate::GateEvent> gate_tx;
    kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp> ops_tx;
    kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp> internal_tx;
    kivo_core::orchestrator::SnapshotReceiver snapshots;
    kivo_core::util::Receiver<kivo_core::store::ActionRow> actions;
    kivo_core::util::Receiver<kivo_core::orchestrator::Announcement> announcements;
    kivo_core::util::Receiver<kivo_core::orchestrator::WorkEnd> work_ends;
    std::optional<kivo_core::orchestrator::OrchestratorInit> init;
    std::optional<kivo_core::util::Receiver<kivo_core::gate::GateEvent>> registry_bus;
};

// A sink that offers each announcement to `to` without waiting, so that a test can read what
// was announced, in order, off the channel's other end.
kivo_core::orchestrator::AnnouncementSink offer_to(
    kivo_core::util::Sender<kivo_core::orchestrator::Announcement> to);

// A record of `key` in `state` with `issue` and no process behind it, under a fresh generation.
kivo_core::orchestrator::SessionRecord& add_record(kivo_core::orchestrator::Orchestrator& o,
                                                   const std::string& key,
                                                   kivo_core::orchestrator::SessionState state,
                                                   std::string issue = "");

// Starts a real agent for `key` (working directory: the rig's temp dir, no first prompt) the
// way a spawn does, and returns its record (Starting).
kivo_core::orchestrator::SessionRecord& start_agent(kivo_core::orchestrator::Orchestrator& o,
                                                    const OrchestratorRig& rig,
                                                    const std::string& key, std::string issue);

// Handles one session or gate event; false when none came within kReadyLimit. Sets `exited` when it
// was the exit of a process.
bool pump_one(kivo_core::orchestrator::Orchestrator& o, bool* exited = nullptr);

// Handles events until `done` holds; false when the events stop coming first.
bool pump_until(kivo_core::orchestrator::Orchestrator& o, const std::function<bool()>& done);

// Waits for every turn or control line handed to a writer to be taken (or refused) and runs
// the outcomes they reported; other internal operations stay queued in their order.
void settle_deliveries(kivo_core::orchestrator::Orchestrator& o);

}  // namespace kivo_test
