/*
 * Wires an OrchestratorInit to a temporary database, a transport that starts fake_agent and a set
 * of channels, and keeps the opposite channel ends so that a test can feed the orchestrator and
 * read what it puts out. The test then drives the orchestrator by hand: pump_one passes one event
 * to its handler, pump_until repeats that, and settle_deliveries applies the results of
 * hand-overs. The rig must outlive both init and transport, which point at its clock.
 */
#include "tests/support/orchestrator_rig.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/spawn.h"
#include "core/store/gate_store.h"
#include "core/transport/embedded.h"
#include "core/transport/transport.h"
#include "core/util/select.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"

namespace kivo_test {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;

namespace {

kivo_core::store::DbHandle open_db(const TempDir& tmp) {
    auto db = kivo_core::store::SqliteGateStore::open(tmp / "core.db");
    if (!db) ADD_FAILURE() << db.error().text();
    return *db;
}

}  // namespace

// tmp is declared before db, so the directory exists when the database file is opened in it.
OrchestratorRig::OrchestratorRig() : db(open_db(tmp)) {
    runs.emplace(*kivo_core::store::RunStore::create(db));
    auto [registry, bus] = kivo_core::gate::GateRegistry::create(std::make_unique<kivo_core::store::SqliteGateStore>(db));
    gates = registry;
    // By default the test drives gate events on a bus of its own, so that it can close it.
    registry_bus.emplace(std::move(bus));
    auto [s_tx, s_rx] = util::channel<orch::SessionEvent>(1024);
    auto [g_tx, g_rx] = util::channel<kivo_core::gate::GateEvent>(64);
    auto [o_tx, o_rx] = util::channel<orch::OrchestratorOp>(64);
    auto [i_tx, i_rx] = util::unbounded_channel<orch::OrchestratorOp>();
    // The watch starts with an empty snapshot, so latest() and wait_seq have an object to read
    // before the orchestrator publishes one.
    auto [snap_tx, snap_rx] = util::watch<orch::SnapshotPtr>(std::make_shared<const orch::OrchestratorSnapshot>());
    auto [a_tx, a_rx] = util::channel<orch::Announcement>(1024);
    auto [f_tx, f_rx] = util::channel<kivo_core::store::ActionRow>(1024);
    auto [w_tx, w_rx] = util::unbounded_channel<orch::WorkEnd>();
    // The session, ops and internal senders are copied because init takes one too; the gate sender
    // is moved, so the rig alone holds it and a test can close that channel.
    session_tx = s_tx;
    gate_tx = std::move(g_tx);
    ops_tx = o_tx;
    internal_tx = i_tx;
    snapshots = std::move(snap_rx);
    actions = std::move(f_rx);
    announcements = std::move(a_rx);
    work_ends = std::move(w_rx);

    init.emplace(orch::OrchestratorInit{
        .config = {},
        .credit = orch::TokenWindow(),
        .context_soft_cap = std::nullopt,
        .run_id = "daemon",
        .run_store = *runs,
        .transport = transport_for(fake_agent_path()),
        .gate_registry = gates,
        .session_events = std::move(s_rx),
        .session_events_sender = std::move(s_tx),
        .gate_events = std::move(g_rx),
        .ops = std::move(o_rx),
        .ops_sender = std::move(o_tx),
        .internal_ops = std::move(i_rx),
        .internal_ops_sender = std::move(i_tx),
        .snapshot_sender = std::move(snap_tx),
        .announcements = offer_to(std::move(a_tx)),
        .action_feed = std::move(f_tx),
        .work_ends = std::move(w_tx),
        .services = {},
        .clock = &clock,
    });
}

orch::AnnouncementSink offer_to(kivo_core::util::Sender<orch::Announcement> to) {
    return [to = std::move(to)](orch::Announcement announced) mutable {
        (void)to.offer(std::move(announced));
    };
}

std::shared_ptr<kivo_core::transport::Transport> OrchestratorRig::transport_for(const std::string& program) {
    kivo_core::transport::EmbeddedClaude::Options agent;
    // Reads the two strings when called, so a script set after construction still counts for later
    // calls.
    agent.environment = [this] {
        return kivo_core::spawn::AgentEnv{
            {"PATH", "/usr/bin:/bin"}, {"FAKE_AGENT_STEPS", agent_steps}, {"FAKE_AGENT_RECORD", agent_record}};
    };
    // The agent's statistics (start, last output) are stamped on the rig's clock, the one the
    // rules under test compare them with.
    agent.clock = &clock;
    return std::make_shared<kivo_core::transport::Transport>(
        std::make_unique<kivo_core::transport::EmbeddedClaude>(program, std::move(agent)));
}

void OrchestratorRig::use_registry_bus() {
    // Has to run before the orchestrator takes init. A second call changes nothing, since
    // registry_bus is empty by then.
    if (registry_bus) init->gate_events = std::move(*registry_bus);
    registry_bus.reset();
}

orch::SnapshotPtr OrchestratorRig::latest() { return snapshots.get(); }

orch::SnapshotPtr OrchestratorRig::wait_seq(uint64_t seq) {
    // After a timeout the number can be lower: waiting for 5 while 3 is the latest returns 3, so
    // the caller has to check seq.
    auto s = snapshots.wait_for([seq](const orch::SnapshotPtr& p) { return p->seq >= seq; }, {},
                                util::deadline_in(kReadyLimit));
    return s ? *s : snapshots.get();
}

kivo_core::orchestrator::SessionRecord& add_record(kivo_core::orchestrator::Orchestrator& o,
                                                   const std::string& key,
                                                   kivo_core::orchestrator::SessionState state,
                                                   std::string issue) {
    auto r = kivo_core::orchestrator::SessionRecord::fresh(key, o.next_gen());
    r.state = state;
    r.issue = std::move(issue);
    return o.sessions.insert_or_assign(key, std::move(r)).first->second;
}

kivo_core::orchestrator::SessionRecord& start_agent(kivo_core::orchestrator::Orchestrator& o,
                                                    const OrchestratorRig& rig,
                                                    const std::string& key, std::string issue) {
    kivo_core::store::SessionSpec spec;
    spec.key = key;
    spec.dir = rig.tmp.path();
    kivo_core::orchestrator::spawn::spawn_or_resume_session(
        o, {.spec = spec, .repo = "repo", .issue = std::move(issue)});
    return o.sessions.at(key);
}

bool pump_one(orch::Orchestrator& o, bool* exited) {
    // select only tells which receiver is ready, numbered by argument order: 0 for session_events,
    // 1 for gate_events. The event itself is taken by the recv that follows.
    auto ready = util::select({}, util::deadline_in(kReadyLimit), o.session_events, o.gate_events);
    if (!ready) return false;
    if (*ready == 0) {
        if (auto e = o.session_events.recv({}, util::no_wait)) {
            // Looked at before the event is moved into the handler. A gate event leaves `exited`
            // untouched, so the caller has to initialise it.
            if (exited) *exited = std::holds_alternative<kivo_core::transport::StreamEvent::Exit>(e->event.value);
            orch::handle_session_event(o, std::move(*e));
        }
    } else if (auto g = o.gate_events.recv({}, util::no_wait)) {
        orch::handle_gate_event(o, std::move(*g));
    }
    return true;
}

bool pump_until(orch::Orchestrator& o, const std::function<bool()>& done) {
    // `done` is tested first, so no event is consumed when it already holds. The time limit
    // applies to one event, not to the whole loop.
    while (!done()) {
        if (!pump_one(o)) return false;
    }
    return true;
}

void settle_deliveries(orch::Orchestrator& o) {
    // Joining comes first so that the outcomes are already queued when the drain below stops at
    // the first empty read.
    for (auto& task : o.deliveries) {
        EXPECT_TRUE(task.join({}, util::deadline_in(kReadyLimit))) << "a hand-over never ended";
    }
    o.deliveries.clear();
    std::vector<orch::OrchestratorOp> others;
    while (auto op = o.internal_ops.recv({}, util::no_wait)) {
        if (std::holds_alternative<orch::DeliveryOutcomeOp>(*op)) {
            (void)orch::apply_operator_op(o, std::move(*op));
        } else {
            others.push_back(std::move(*op));
        }
    }
    // Sent back only after the drain, which would otherwise keep receiving them. A queue of A,
    // outcome, B ends as A, B with the outcome applied.
    for (auto& op : others) (void)o.internal_ops_sender.send(std::move(op), {});
}

}  // namespace kivo_test
