#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "core/verify/commands.h"

namespace {

using kivo_core::verify::run_suite;

// A failing suite command that prints `range(0)` MiB on standard error. Each stream keeps
// only its end, so the daemon's peak memory stays flat however much the suite prints; the
// counter shows the process's peak resident size after the run.
void BM_LoudFailingCommand(benchmark::State& state) {
    const long bytes = state.range(0) * 1024 * 1024;
    const std::string script = "head -c " + std::to_string(bytes) + " /dev/zero >&2; exit 1";
    for (auto _ : state) {
        auto result = run_suite(std::nullopt, {{"sh", "-c", script}}, "/tmp");
        benchmark::DoNotOptimize(result);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LoudFailingCommand)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
