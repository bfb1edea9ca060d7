// Throughput and tail latency of the control API through the real kivo-daemon on 127.0.0.1:
// GET /healthz and POST /ops from 1, 16 and 64 keep-alive clients at once, alone and while
// 100 event streams are open. Each run sends a fixed number of requests per client.
//   requests_per_s  answered requests per second of wall time
//   p50_us, p99_us  latency of one request (send to whole answer), in microseconds
//   failed          requests that got no answer or an unexpected status

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;

// One daemon for the whole program.
struct BenchDaemon {
    kivo_test::Daemon d;
    std::optional<kivo_test::Running> running;
    BenchDaemon() {
        d.run_limit = std::chrono::seconds(600);
        running.emplace(d);
    }
};

BenchDaemon& daemon() {
    static BenchDaemon instance;
    return instance;
}

// Event streams held open (snapshot read) for the life of the object.
struct OpenStreams {
    std::vector<std::unique_ptr<kivo_test::StreamClient>> clients;
    OpenStreams(uint16_t port, int n) {
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<kivo_test::StreamClient>(
                port, kivo_test::http_request(port, "GET", "/events")));
            clients.back()->read_until("event: snapshot\n");
        }
    }
};

void run_clients(benchmark::State& state, const std::string& request, unsigned expected) {
    auto& bd = daemon();
    if (!bd.running->up) {
        state.SkipWithError("daemon did not start");
        return;
    }
    const uint16_t port = bd.d.port;
    const int clients = static_cast<int>(state.range(0));
    const int streams = static_cast<int>(state.range(1));
    // About 20,000 requests per run, at least 200 per client.
    const int per_client = std::max(200, 20000 / clients);
    OpenStreams open(port, streams);
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(clients);
        std::atomic<int> failed{0};
        const auto start = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&, c] {
                    kivo_test::RawHttpClient client(port);
                    auto& mine = latencies[c];
                    mine.reserve(per_client);
                    for (int i = 0; i < per_client; ++i) {
                        const auto t0 = Clock::now();
                        auto r = client.request(request);
                        const auto t1 = Clock::now();
                        if (!r || r->status != expected) {
                            ++failed;
                            return;
                        }
                        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                    }
                });
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        auto pct = [&](double p) {
            return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))];
        };
        state.counters["requests_per_s"] = static_cast<double>(all.size()) / seconds;
        state.counters["p50_us"] = pct(0.50);
        state.counters["p99_us"] = pct(0.99);
        state.counters["failed"] = failed.load();
    }
}

void BM_Healthz(benchmark::State& state) {
    const uint16_t port = daemon().d.port;
    run_clients(state, kivo_test::http_request(port, "GET", "/healthz"), 200);
}

void BM_PostOps(benchmark::State& state) {
    const uint16_t port = daemon().d.port;
    run_clients(
        state,
        kivo_test::http_request(port, "POST", "/ops", R"({"type":"set_mode","key":"bench","mode":"safe"})",
                                {{"Content-Type", "application/json"}}),
        202);
}

// Arguments: clients at once, event streams open meanwhile.
void Cases(benchmark::internal::Benchmark* b) {
    for (int streams : {0, 100}) {
        for (int clients : {1, 16, 64}) b->Args({clients, streams});
    }
    b->ArgNames({"clients", "streams"})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Healthz)->Apply(Cases);
BENCHMARK(BM_PostOps)->Apply(Cases);

}  // namespace
