#include <benchmark/benchmark.h>

#include "core/util/log.h"

namespace {

// Cost of an event the filter drops: paid by every debug line in a hot path.
void BM_FilteredEvent(benchmark::State& state) {
    kivo_core::log::init({.filter = "warn", .color = false});
    for (auto _ : state) {
        kivo_core::log::debug("kivo_core::transport", "line read", {{"key", "a"}, {"bytes", 120}});
    }
}
BENCHMARK(BM_FilteredEvent);

void BM_FilterMatch(benchmark::State& state) {
    auto filter = kivo_core::log::Filter::parse(
        "warn,kivo_core::orchestrator=debug,kivo_core::transport=trace,kivo_daemon=info");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            filter.enabled(kivo_core::log::Level::debug, "kivo_core::orchestrator::watchdog"));
    }
}
BENCHMARK(BM_FilterMatch);

}  // namespace
