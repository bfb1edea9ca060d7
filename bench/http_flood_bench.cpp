// The real kivo-daemon under floods from fake agents, on a temporary data directory.
//   BM_Ingest/1, BM_Ingest/5  one or five agents each writing 20,000 assistant lines as fast as
//       they can. lines_per_s: stored lines a second, first to last; bare_per_s: a bare loop of
//       the same autocommit INSERT (the same row text, one statement prepared once) into a
//       fresh database with WAL and synchronous NORMAL, run just before in the same program;
//       ratio = lines_per_s / bare_per_s; wal_peak_mib: the largest write-ahead log seen.
//   BM_GateBurst/at_once, BM_GateBurst/one_by_one  2,000 auto-allowed permission requests,
//       written at once or each after the previous answer. seconds: first request written →
//       last answer read (the agent's own clock); per_s; threads_peak: the daemon's threads;
//       one by one also rt_p50_ms/rt_p99_ms/rt_max_ms: request written → answer read.
//   BM_BigLines  one agent writing 1 GiB as 1 MiB assistant lines, then one 64 MiB line, as fast
//       as it can, while a second agent writes a stamped line 20 times a second. rss_base_mib:
//       the daemon's resident memory before the flood; rss_peak_mib: its peak (VmHWM) by the
//       end; seconds: first flood row stored → the flooder's closing answer stored; lag_p50_ms,
//       lag_max_ms: the second agent's lines during the flood, written → seen stored (polled).
// The event stream's line latency is measured by http_event_stream_bench.
// KIVO_BENCH_DAEMON names another kivo-daemon executable to measure instead of this build's.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_agent.h"

namespace {

namespace fs = std::filesystem;
namespace store = kivo_core::store;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kScript = "agent.script";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One daemon with fake agents for one benchmark run.
struct Flood {
    Flood() {
        d.run_limit = std::chrono::seconds(900);
        if (const char* other = std::getenv("KIVO_BENCH_DAEMON")) d.program = other;
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_SCRIPT", std::string(kScript)}};
        running.emplace(d);
    }

    void spawn(const std::string& key, const std::string& script) {
        const fs::path dir = d.home / key;
        fs::create_directories(dir);
        std::ofstream(dir / kScript) << script;
        (void)d.post("/ops", json{{"type", "spawn_session"}, {"key", key}, {"repo", key},
                                  {"issue", key}, {"dir", dir.string()}, {"prompt", "go"}}
                                 .dump());
    }

    fs::path db_path() const { return d.data / "core.db"; }

    // A read-only look at the daemon's database.
    std::optional<store::Connection> reader() const {
        auto conn = store::Connection::open(db_path().string(), store::OpenMode::read_only);
        if (!conn) return std::nullopt;
        return std::move(*conn);
    }

    int pid() const { return running->pid(); }

    kivo_test::Daemon d;
    std::optional<kivo_test::Running> running;
};

int64_t int_of(store::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_optional_int64(0).value_or(std::optional<int64_t>()).value_or(0);
}

std::string text_of(store::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return {};
    return stmt->column_text(0).value_or("");
}

uint64_t file_size(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The number after `field` in the process's status file (kB for the memory fields), 0 when
// there is none.
int64_t status_field(int pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
    }
    return 0;
}

int threads_of(int pid) { return static_cast<int>(status_field(pid, "Threads:")); }

// Rows a second of the bare loop: `rows` autocommit INSERTs of `event`.
double bare_insert_rate(const fs::path& dir, const std::string& event, int rows) {
    auto db = store::SqliteGateStore::open((dir / "bare.db").string());
    if (!db) return 0;
    auto runs = store::RunStore::create(*db);
    if (!runs) return 0;
    auto guard = db->lock(store::kRunDbLock);
    auto stmt = guard->prepare(
        "INSERT INTO stream_events (run_id, session_key, event) VALUES (?1, ?2, ?3)");
    if (!stmt) return 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < rows; ++i) {
        if (!stmt->bind_all(std::string_view("daemon"), std::string_view("bare"), event) ||
            !stmt->execute()) {
            return 0;
        }
        stmt->reset();
    }
    return rows / seconds_since(t0);
}

void BM_Ingest(benchmark::State& state) {
    constexpr int kLines = 20'000;
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Flood f;
        if (!f.running->up) {
            state.SkipWithError("daemon did not start");
            return;
        }
        auto reader = f.reader();
        for (int s = 0; s < sessions; ++s) {
            f.spawn("flood-" + std::to_string(s),
                    "init s\nread\nstamped " + std::to_string(kLines) + " 0\nhang\n");
        }
        if (!reader) reader = f.reader();
        const int64_t want = int64_t{kLines} * sessions;
        // The newest seq is cheap to poll; the flood has ended once it stood still for half a
        // second with every line in.
        Clock::time_point last = Clock::now();
        int64_t seen = 0;
        uint64_t wal_peak = 0;
        const auto limit = Clock::now() + std::chrono::seconds(300);
        while (Clock::now() < limit) {
            if (!reader) reader = f.reader();
            const int64_t n = reader ? int_of(*reader, "SELECT MAX(seq) FROM stream_events") : 0;
            if (n > seen) {
                last = Clock::now();
                seen = n;
            } else if (seen >= want && Clock::now() - last > std::chrono::milliseconds(500)) {
                break;
            }
            wal_peak = std::max(wal_peak, file_size(f.db_path().string() + "-wal"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // From the first line an agent wrote (its own clock) to the last row seen stored.
        const int64_t first_ns = reader ? int_of(*reader,
                                                 "SELECT MIN(CAST(substr(event, instr(event, "
                                                 "'\"stamp ') + 7) AS INTEGER)) FROM "
                                                 "stream_events WHERE event LIKE '%\"stamp %'")
                                        : 0;
        const int64_t stored = reader ? int_of(*reader,
                                               "SELECT COUNT(*) FROM stream_events WHERE event "
                                               "LIKE '%\"stamp %'")
                                      : 0;
        const std::string row =
            reader ? text_of(*reader, "SELECT event FROM stream_events WHERE event LIKE "
                                      "'%\"stamp %' ORDER BY seq LIMIT 1")
                   : "";
        const int64_t last_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count();
        const double span = static_cast<double>(last_ns - first_ns) / 1e9;
        const double rate = stored == want && span > 0 ? want / span : 0.0;
        reader.reset();
        f.running->stop();
        const double bare = bare_insert_rate(f.d.home.path(), row, kLines);
        state.counters["lines_per_s"] = rate;
        state.counters["bare_per_s"] = bare;
        state.counters["ratio"] = bare > 0 ? rate / bare : 0;
        state.counters["stored"] = static_cast<double>(stored);
        state.counters["wal_peak_mib"] = static_cast<double>(wal_peak) / (1 << 20);
    }
}
BENCHMARK(BM_Ingest)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GateBurst(benchmark::State& state) {
    constexpr int kRequests = 2'000;
    const bool at_once = state.range(0) == 1;
    std::string script = "init s\nread\nstamped 1 0\n";
    if (at_once) {
        for (int i = 1; i <= kRequests; ++i) {
            script += "permission-input g" + std::to_string(i) + " Bash {\"command\":\"ls\"}\n";
        }
        script += "read " + std::to_string(kRequests) + "\n";
    } else {
        script += "permissions-timed g " + std::to_string(kRequests) + " Bash {\"command\":\"ls\"}\n";
    }
    script += "stamped 1 0\nhang\n";
    for (auto _ : state) {
        Flood f;
        if (!f.running->up) {
            state.SkipWithError("daemon did not start");
            return;
        }
        auto reader = f.reader();
        f.spawn("gates", script);
        int threads_peak = 0;
        int64_t stamps = 0;
        const auto limit = Clock::now() + std::chrono::seconds(300);
        while (stamps < 2 && Clock::now() < limit) {
            threads_peak = std::max(threads_peak, threads_of(f.pid()));
            if (!reader) reader = f.reader();
            if (reader) {
                stamps = int_of(*reader,
                                "SELECT COUNT(*) FROM stream_events WHERE event LIKE '%\"stamp %'");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        double seconds = 0;
        if (stamps >= 2 && reader) {
            auto stmt = reader->prepare(
                "SELECT event FROM stream_events WHERE event LIKE '%\"stamp %' ORDER BY seq");
            std::vector<int64_t> at;
            while (stmt && stmt->step().value_or(false)) {
                const std::string e = stmt->column_text(0).value_or("");
                const auto p = e.find("stamp ");
                if (p != std::string::npos) at.push_back(std::strtoll(e.c_str() + p + 6, nullptr, 10));
            }
            if (at.size() >= 2) seconds = static_cast<double>(at[1] - at[0]) / 1e9;
            if (!at_once) {
                auto trips = reader->prepare(
                    "SELECT event FROM stream_events WHERE event LIKE '%round trips us %'");
                if (trips && trips->step().value_or(false)) {
                    const std::string e = trips->column_text(0).value_or("");
                    for (const char* q : {"p50", "p99", "max"}) {
                        const auto p = e.find(std::string(q) + " ");
                        if (p == std::string::npos) continue;
                        state.counters[std::string("rt_") + q + "_ms"] =
                            std::strtod(e.c_str() + p + 4, nullptr) / 1e3;
                    }
                }
            }
        }
        reader.reset();
        f.running->stop();
        if (seconds <= 0) {
            state.SkipWithError("the burst did not finish");
            return;
        }
        state.counters["seconds"] = seconds;
        state.counters["per_s"] = kRequests / seconds;
        state.counters["threads_peak"] = threads_peak;
    }
}
BENCHMARK(BM_GateBurst)
    ->ArgName("at_once")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

void BM_BigLines(benchmark::State& state) {
    constexpr int64_t kNsPerMs = 1'000'000;
    for (auto _ : state) {
        Flood f;
        if (!f.running->up) {
            state.SkipWithError("daemon did not start");
            return;
        }
        const double base_kib = static_cast<double>(status_field(f.pid(), "VmRSS:"));
        f.spawn("flood", "init s\nread\nflood 1024 1048576\nbig 67108864\nresult done\nhang\n");
        f.spawn("steady", "init s\nread\nstamped 100000 20\nhang\n");
        std::optional<store::Connection> reader;
        std::optional<Clock::time_point> first;
        bool finished = false;
        int64_t steady_seq = 0;
        std::vector<double> lags_ms;
        const auto limit = Clock::now() + std::chrono::seconds(600);
        while (!finished && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!reader) reader = f.reader();
            if (!reader) continue;
            const std::string newest = text_of(
                *reader, "SELECT substr(event, 1, 4096) FROM stream_events WHERE session_key = "
                         "'flood' ORDER BY seq DESC LIMIT 1");
            if (!first && newest.find("flood #") != std::string::npos) first = Clock::now();
            finished = newest.find("\"kind\":\"result\"") != std::string::npos;
            auto stmt = store::prepare_bound(
                *reader,
                "SELECT seq, substr(event, instr(event, '\"stamp ') + 7, 24) FROM stream_events "
                "WHERE session_key = 'steady' AND seq > ?1 AND event LIKE '%\"stamp %' ORDER BY seq",
                steady_seq);
            const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Clock::now().time_since_epoch())
                                       .count();
            while (stmt && stmt->step().value_or(false)) {
                steady_seq = stmt->column_optional_int64(0).value_or(std::nullopt).value_or(steady_seq);
                const int64_t stamp = std::strtoll(stmt->column_text(1).value_or("0").c_str(), nullptr, 10);
                if (first && !finished) lags_ms.push_back(static_cast<double>(now_ns - stamp) / kNsPerMs);
            }
        }
        const double seconds = first ? seconds_since(*first) : 0;
        const double peak_kib = static_cast<double>(status_field(f.pid(), "VmHWM:"));
        reader.reset();
        f.running->stop();
        if (!finished) {
            state.SkipWithError("the flood did not finish");
            return;
        }
        std::sort(lags_ms.begin(), lags_ms.end());
        state.counters["rss_base_mib"] = base_kib / 1024;
        state.counters["rss_peak_mib"] = peak_kib / 1024;
        state.counters["seconds"] = seconds;
        state.counters["lag_p50_ms"] = lags_ms.empty() ? 0 : lags_ms[lags_ms.size() / 2];
        state.counters["lag_max_ms"] = lags_ms.empty() ? 0 : lags_ms.back();
        state.counters["lag_lines"] = static_cast<double>(lags_ms.size());
    }
}
BENCHMARK(BM_BigLines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
