// What one GET /events client of the real kivo-daemon receives while fake agents stream
// stamped lines (each line carries the agent's steady-clock time of writing).
//   BM_SnapshotFrames  one agent writing 10,000 lines at 1,000 a second: snapshot_frames and
//       snapshot_mb (10^6 bytes of snapshot frames) the client read until the last line's own
//       frame; stream_frames: stamped frames read (10,000 when none was lost).
//       daemon_cpu_ms (every case): CPU time the daemon used from its start to the last frame.
//   BM_LineLatency/busy:0, BM_LineLatency/busy:8  five agents writing 200 lines a second each
//       for 10 s; p50_ms/p99_ms/max_ms from an agent's write to the client's read of the frame;
//       received: stamped frames read of 10,000; snapshot_frames besides them. busy:8 runs
//       eight CPU-bound child processes of this program beside the daemon for the whole run,
//       in this program's session, so the kernel weighs each of them against each thread of
//       the daemon and of the client.
//   BM_LineLatency/busy:8/session:own  the same eight processes in a session of their own, as
//       a build started from another terminal is: where the kernel groups the tasks of a
//       session (autogroup), the load then shares the CPUs with the daemon as one group.
//   BM_LineLatencyFloor/...  each of the cases above with the same agents, load and client
//       with bench_line_relay in the daemon's place: the hops of a line (an agent's pipe, a
//       reader thread, a channel, a sending thread, the socket) with no work on the way, so
//       the floor this machine sets under the daemon's figures.
// The daemon measured is this build's, or the one KIVO_BENCH_DAEMON names. When
// KIVO_BENCH_BASELINE names another kivo-daemon executable, every case runs on it too, right
// after this build's ("<case>/daemon:baseline"), so the two compare under the same conditions.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/line_relay_start.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kScript = "agent.script";

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The daemon executable of one run: this build's (or KIVO_BENCH_DAEMON), or the baseline.
std::string daemon_program(bool baseline) {
    if (baseline) return std::getenv("KIVO_BENCH_BASELINE");
    if (const char* other = std::getenv("KIVO_BENCH_DAEMON")) return other;
    return KIVO_DAEMON_BIN;
}

// One daemon, one event-stream client that has read its first snapshot, and fake agents.
struct StreamRig {
    explicit StreamRig(bool baseline) {
        d.run_limit = std::chrono::seconds(300);
        d.program = daemon_program(baseline);
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_SCRIPT", std::string(kScript)}};
        running.emplace(d);
        if (!running->up) return;
        client.emplace(d.port, kivo_test::http_request(d.port, "GET", "/events"));
        up = client->read_until("event: snapshot\n").has_value() &&
             client->read_until("\n\n").has_value();
    }

    // Starts an agent under `key` that writes `lines` stamped lines, `rate` a second.
    void spawn(const std::string& key, int lines, int rate) {
        const fs::path dir = d.home / key;
        fs::create_directories(dir);
        std::ofstream(dir / kScript) << "init s\nread\nstamped " << lines << ' ' << rate
                                     << "\nhang\n";
        (void)d.post("/ops", json{{"type", "spawn_session"}, {"key", key}, {"repo", key},
                                  {"issue", key}, {"dir", dir.string()}, {"prompt", "go"}}
                                 .dump());
    }

    kivo_test::Daemon d;
    std::optional<kivo_test::Running> running;
    std::optional<kivo_test::StreamClient> client;
    bool up = false;
};

// What the client read of one flood.
struct Received {
    std::vector<double> latency_ms;  // of each stamped stream frame
    int snapshot_frames = 0;
    uint64_t snapshot_bytes = 0;
};

// Reads frames until `want` stamped stream frames came, the stream ends, or `limit` passes.
Received read_frames(kivo_test::StreamClient& client, size_t want, std::chrono::seconds limit) {
    Received r;
    const auto until = Clock::now() + limit;
    while (r.latency_ms.size() < want && Clock::now() < until) {
        auto frame = client.read_until("\n\n");
        if (!frame) break;
        const int64_t now = steady_ns();
        if (frame->starts_with("event: snapshot\n")) {
            ++r.snapshot_frames;
            r.snapshot_bytes += frame->size();
            continue;
        }
        if (!frame->starts_with("event: stream\n")) continue;
        const auto at = frame->find("\"stamp ");
        if (at == std::string::npos) continue;
        const int64_t stamp = std::strtoll(frame->c_str() + at + 7, nullptr, 10);
        r.latency_ms.push_back(static_cast<double>(now - stamp) / 1e6);
    }
    return r;
}

// CPU time the process `pid` has used so far, in ms (user and system, all threads).
double cpu_ms_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU load beside a case: `busy` CPU-bound processes, in this program's session or in one
// of their own.
struct Load {
    int busy = 0;
    bool own_session = false;

    std::string name() const {
        return "busy:" + std::to_string(busy) + (own_session ? "/session:own" : "");
    }
};

// CPU-bound children of this program (a compiler's load on the scheduler), killed when done.
class BusyLoad {
  public:
    explicit BusyLoad(Load load) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < load.busy; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Outside this program's session a Ctrl-C no longer reaches them: they end
                // with the thread that started them (the benchmark's, this program's main
                // thread) instead, however it ends.
                (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                if (load.own_session) (void)::setsid();
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

  private:
    std::vector<pid_t> pids_;
};

// Sets received, p50_ms, p99_ms and max_ms from the latencies `ms` (sorted here); false, with
// the case marked as failed, when no line arrived.
bool report_latency(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) {
        state.SkipWithError("no stamped frame arrived");
        return false;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    state.counters["received"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
    return true;
}

void BM_SnapshotFrames(benchmark::State& state, bool baseline) {
    constexpr int kLines = 10'000;
    for (auto _ : state) {
        StreamRig rig(baseline);
        if (!rig.up) {
            state.SkipWithError("daemon did not start");
            return;
        }
        rig.spawn("paced", kLines, 1'000);
        const Received r = read_frames(*rig.client, kLines, std::chrono::seconds(60));
        state.counters["daemon_cpu_ms"] = cpu_ms_of(rig.running->pid());
        rig.running->stop();
        state.counters["stream_frames"] = static_cast<double>(r.latency_ms.size());
        state.counters["snapshot_frames"] = r.snapshot_frames;
        state.counters["snapshot_mb"] = static_cast<double>(r.snapshot_bytes) / 1e6;
    }
}

// The line-latency cases' agents, the daemon's and the relay's alike.
constexpr int kLatencySessions = 5;
constexpr int kLatencyRate = 200;     // lines a second, each agent
constexpr int kLatencyLines = 2'000;  // 10 s

void BM_LineLatency(benchmark::State& state, Load load_of_case, bool baseline) {
    for (auto _ : state) {
        std::optional<BusyLoad> load(std::in_place, load_of_case);
        StreamRig rig(baseline);
        if (!rig.up) {
            state.SkipWithError("daemon did not start");
            return;
        }
        for (int s = 0; s < kLatencySessions; ++s) {
            rig.spawn("paced-" + std::to_string(s), kLatencyLines, kLatencyRate);
        }
        Received r = read_frames(*rig.client, size_t{kLatencySessions} * kLatencyLines,
                                 std::chrono::seconds(60));
        state.counters["daemon_cpu_ms"] = cpu_ms_of(rig.running->pid());
        rig.running->stop();
        load.reset();
        if (!report_latency(state, r.latency_ms)) return;
        state.counters["snapshot_frames"] = r.snapshot_frames;
    }
}

// The line latency of the bare relay, under the same agents, load and client as the daemon's.
void BM_LineLatencyFloor(benchmark::State& state, Load load_of_case) {
    for (auto _ : state) {
        std::optional<BusyLoad> load(std::in_place, load_of_case);
        const kivo_test::TempDir dir;
        kivo_test::write_file(dir / std::string(kScript),
                              fmt::format("init s\nstamped {} {}\n", kLatencyLines, kLatencyRate));
        auto relay = kivo_bench::start_line_relay(dir / std::string(kScript), kLatencySessions);
        if (!relay) {
            state.SkipWithError("relay did not start");
            return;
        }
        kivo_test::StreamClient client(relay->port,
                                       kivo_test::http_request(relay->port, "GET", "/events"));
        if (!client.read_until("event: snapshot\n") || !client.read_until("\n\n")) {
            (void)relay->process.kill_and_reap();
            state.SkipWithError("relay did not answer");
            return;
        }
        Received r = read_frames(client, size_t{kLatencySessions} * kLatencyLines,
                                 std::chrono::seconds(60));
        (void)relay->process.kill_and_reap();
        load.reset();
        (void)report_latency(state, r.latency_ms);
    }
}

// Each case on this build's daemon, then at once on the baseline's when one is named.
[[maybe_unused]] const bool registered = [] {
    std::vector<bool> daemons{false};
    if (std::getenv("KIVO_BENCH_BASELINE") != nullptr) daemons.push_back(true);
    auto name = [](std::string base, bool baseline) {
        return baseline ? base + "/daemon:baseline" : base;
    };
    for (const bool baseline : daemons) {
        benchmark::RegisterBenchmark(name("BM_SnapshotFrames", baseline).c_str(),
                                     BM_SnapshotFrames, baseline)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (const Load load : {Load{0, false}, Load{8, false}, Load{8, true}}) {
        for (const bool baseline : daemons) {
            benchmark::RegisterBenchmark(name("BM_LineLatency/" + load.name(), baseline).c_str(),
                                         BM_LineLatency, load, baseline)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("BM_LineLatencyFloor/" + load.name()).c_str(),
                                     BM_LineLatencyFloor, load)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace
