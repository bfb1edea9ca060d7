// Operator latency under load: the orchestrator with real agent processes (fake_agent), three of
// them streaming 1,000 lines a second each and one that stopped reading its input with a 1 MiB
// turn on its way (with the measured session, the five live sessions the orchestrator allows). Reported: p50 and p99 of an operator's gate decision (ResolveGate sent →
// its "gate-resolved" event stored) and of an operator's turn (Input sent → its "user" event
// stored, i.e. the writer took it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gate/registry.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "core/transport/embedded.h"
#include "tests/support/fake_agent.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/temp_dir.h"

namespace {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 200;
// With the wedged session and the measured one this makes five, the orchestrator's limit; a larger
// number would leave no room for the session being measured.
constexpr int kStreamers = 3;

// One running orchestrator on a database in a temporary directory, with the channel ends the
// benchmarks need to drive and watch it. The constructor wires and starts it, spawn adds sessions,
// the wait functions block on what it publishes, and the destructor stops it.
struct Load {
    Load() {
        auto db = kivo_core::store::SqliteGateStore::open(tmp / "core.db");
        auto runs = kivo_core::store::RunStore::create(*db);
        auto [registry, bus] = kivo_core::gate::GateRegistry::create(
            std::make_unique<kivo_core::store::SqliteGateStore>(*db));
        auto [s_tx, s_rx] = util::channel<orch::SessionEvent>(1024);
        auto [o_tx, o_rx] = util::channel<orch::OrchestratorOp>(64);
        auto [i_tx, i_rx] = util::unbounded_channel<orch::OrchestratorOp>();
        auto [snap_tx, snap_rx] =
            util::watch<orch::SnapshotPtr>(std::make_shared<const orch::OrchestratorSnapshot>());
        auto [a_tx, a_rx] = util::channel<orch::Announcement>(65536);
        auto [f_tx, f_rx] = util::channel<kivo_core::store::ActionRow>(65536);
        auto [w_tx, w_rx] = util::unbounded_channel<orch::WorkEnd>();
        kivo_core::transport::EmbeddedClaude::Options agent;
        // The script path is relative, so one environment serves every session: spawn writes each
        // session's script under this same name in that session's own directory.
        agent.environment = [] {
            return kivo_core::spawn::AgentEnv{{"PATH", "/usr/bin:/bin"},
                                              {"FAKE_AGENT_SCRIPT", "agent.script"}};
        };
        // Copied before o_tx is moved into init below: the benchmarks and the orchestrator each
        // hold a sender for the same channel.
        ops = o_tx;
        announcements = std::move(a_rx);
        actions = std::move(f_rx);
        work_ends = std::move(w_rx);
        orch::OrchestratorInit init{
            .config = {},
            .credit = orch::TokenWindow(),
            .context_soft_cap = std::nullopt,
            .run_id = "daemon",
            .run_store = *runs,
            .transport = std::make_shared<kivo_core::transport::Transport>(
                std::make_unique<kivo_core::transport::EmbeddedClaude>(kivo_test::fake_agent_path(),
                                                                      std::move(agent))),
            .gate_registry = registry,
            .session_events = std::move(s_rx),
            .session_events_sender = std::move(s_tx),
            .gate_events = std::move(bus),
            .ops = std::move(o_rx),
            .ops_sender = std::move(o_tx),
            .internal_ops = std::move(i_rx),
            .internal_ops_sender = std::move(i_tx),
            .snapshot_sender = std::move(snap_tx),
            .announcements = kivo_test::offer_to(std::move(a_tx)),
            .action_feed = std::move(f_tx),
            .work_ends = std::move(w_tx),
            .services = {},
            .clock = &util::system_clock(),
        };
        task = orch::start_orchestrator(std::move(init));
        snapshots = std::move(snap_rx);
    }
    // Shutdown is sent and the task joined in the body, while the channels and the temporary
    // directory still exist; the members are destroyed only afterwards.
    ~Load() {
        (void)ops.send(orch::ShutdownOp{}, {});
        (void)task.join({});
    }

    void spawn(const std::string& key, const std::string& script) {
        const fs::path dir = tmp / key;
        fs::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the spawn request that leads an agent to read it is sent.
        std::ofstream(dir / "agent.script") << script;
        kivo_core::store::SessionSpec spec;
        spec.key = key;
        spec.dir = dir;
        spec.prompt = "go";
        spec.permission_prompt_tool = "stdio";
        (void)ops.send(orch::SpawnOp{.spec = spec, .repo = "app", .issue = key}, {});
    }

    // Waits for the stored event of `kind` for `key`, dropping every other announcement.
    void wait_stored(const std::string& key, std::string_view kind) {
        // One limit for the whole loop, not for each announcement, so a steady flow of unrelated
        // events cannot extend the wait. When it runs out the function just returns, and the
        // caller's sample then holds the full wait.
        const util::Deadline limit = util::deadline_in(std::chrono::seconds(60));
        for (;;) {
            auto a = announcements.recv({}, limit);
            if (!a) return;
            // Matches the serialized text rather than parsing it, which relies on the compact form
            // without a space after the colon. The closing quote makes the match exact: "user"
            // does not match a kind that merely begins with it.
            if (a->key == key && a->event.find("\"kind\":\"" + std::string(kind) + "\"") !=
                                     std::string::npos) {
                return;
            }
        }
    }

    // Blocks until a published snapshot shows the session in this state. After 60 seconds it
    // prints the state and watchdog text of every session in the latest snapshot and returns, so
    // the benchmark goes on and the output tells why its figures are off.
    void wait_state(const std::string& key, orch::SessionState state) {
        auto found = snapshots.wait_for(
            [&](const orch::SnapshotPtr& s) {
                return std::ranges::any_of(
                    s->sessions, [&](const auto& x) { return x.key == key && x.state == state; });
            },
            {}, util::deadline_in(std::chrono::seconds(60)));
        if (!found) {
            std::string states;
            for (const auto& x : snapshots.get()->sessions) {
                states += x.key + "=" + std::string(orch::debug_name(x.state)) + " " + x.watchdog + "; ";
            }
            std::fprintf(stderr, "%s never became %s: %s\n", key.c_str(),
                         std::string(orch::debug_name(state)).c_str(), states.c_str());
        }
    }

    // Declared first and so destroyed last: the database and the session directories outlive the
    // other members.
    kivo_test::TempDir tmp;
    util::Sender<orch::OrchestratorOp> ops;
    util::Receiver<orch::Announcement> announcements;
    util::Receiver<kivo_core::store::ActionRow> actions;
    util::Receiver<orch::WorkEnd> work_ends;
    orch::SnapshotReceiver snapshots;
    util::Task<void> task;
};

// Builds an agent script that finishes one turn and then prints numbered lines with a pause after
// each. For 120 seconds it holds 120 × 1000 = 120,000 lines; the final hang keeps the agent from
// ending when they run out.
std::string streamer_script(int seconds) {
    std::string s = "init s\nread\nresult\n";
    for (int i = 0; i < seconds * 1000; ++i) s += "assistant line " + std::to_string(i) + "\nsleep 1\n";
    return s + "hang\n";
}

void start_load(Load& load) {
    for (int i = 0; i < kStreamers; ++i) load.spawn("stream-" + std::to_string(i), streamer_script(120));
    load.spawn("wedged", "init s\nread\nresult\nhang\n");
    // The first turn must be over before the large input is sent. The script has no second read,
    // so that input is never taken and stays on its way for the rest of the run.
    load.wait_state("wedged", orch::SessionState::idle);
    (void)load.ops.send(orch::InputOp{.key = "wedged", .text = std::string(1 << 20, 'x'), .images = {}}, {});
}

// Takes its own copy to sort; ms must not be empty. With 200 samples the median is index 100, p99
// is index 200 * 99 / 100 = 198, the second largest, and the maximum is index 199.
void report(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

void BM_OperatorResolveUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        Load load;
        start_load(load);
        std::string script = "init s\nread\nresult\n";
        // The read after each request makes the agent wait for the answer, so the gates come up
        // one at a time.
        for (int i = 0; i < kSamples; ++i) script += "permission p-" + std::to_string(i) + " Edit\nread\n";
        load.spawn("gates", script + "hang\n");
        std::vector<double> ms;
        for (int i = 0; i < kSamples; ++i) {
            // The snapshot lists a request under the session key, a colon and the agent's own id,
            // such as "gates:p-0" for the first.
            const std::string id = "gates:p-" + std::to_string(i);
            (void)load.snapshots.wait_for(
                [&](const orch::SnapshotPtr& s) {
                    return std::ranges::any_of(s->pending, [&](const auto& p) { return p.request_id == id; });
                },
                {}, util::deadline_in(std::chrono::seconds(60)));
            // The clock starts only once the gate is pending, so the time the agent takes to raise
            // it is left out.
            const auto t0 = Clock::now();
            (void)load.ops.send(
                orch::ResolveGateOp{.tool_use_id = id, .decision = kivo_core::gate::Allow{}}, {});
            // This also consumes the matching announcement, so the next sample cannot end on the
            // event of this one.
            load.wait_stored("gates", "gate-resolved");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        report(state, std::move(ms));
    }
}
// One iteration already takes all the samples and has to build the whole load. Real time is used
// because this thread mostly waits while other threads and processes work, which its CPU time
// would not show.
BENCHMARK(BM_OperatorResolveUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OperatorInputUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        Load load;
        start_load(load);
        load.spawn("echo", "init s\nserve\n");
        std::vector<double> ms;
        for (int i = 0; i < kSamples; ++i) {
            // Waited for before the clock starts, so this wait is not part of the sample.
            load.wait_state("echo", orch::SessionState::idle);
            const auto t0 = Clock::now();
            (void)load.ops.send(orch::InputOp{.key = "echo", .text = "ping " + std::to_string(i), .images = {}}, {});
            load.wait_stored("echo", "user");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        report(state, std::move(ms));
    }
}
BENCHMARK(BM_OperatorInputUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
