#include <benchmark/benchmark.h>
#include <unistd.h>

#include "core/platform/process_table.h"
#include "core/platform/proctree.h"

namespace {

using kivo_core::platform::ProcessTable;

// A whole-machine read: every tree kill pays one, a background-shell kill two.
void BM_Snapshot(benchmark::State& state) {
    ProcessTable table;
    for (auto _ : state) {
        auto snapshot = table.snapshot();
        benchmark::DoNotOptimize(snapshot.data());
        state.counters["processes"] = static_cast<double>(snapshot.size());
    }
}
BENCHMARK(BM_Snapshot);

// Snapshot plus the descendant walk, as a tree kill does before it signals.
void BM_DescendantsOfInit(benchmark::State& state) {
    ProcessTable table;
    for (auto _ : state) {
        auto parents = kivo_core::proctree::children_by_parent(table.snapshot());
        benchmark::DoNotOptimize(kivo_core::proctree::collect_descendants(parents, 1));
    }
}
BENCHMARK(BM_DescendantsOfInit);

// One pid's start time: the group reap polls this for every process it waits on.
void BM_StartTimeOfOnePid(benchmark::State& state) {
    auto self = static_cast<uint32_t>(::getpid());
    for (auto _ : state) benchmark::DoNotOptimize(kivo_core::platform::process_start_time(self));
}
BENCHMARK(BM_StartTimeOfOnePid);

}  // namespace
