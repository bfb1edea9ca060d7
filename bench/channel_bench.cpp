#include <benchmark/benchmark.h>

#include <thread>

#include "core/util/channel.h"
#include "core/util/select.h"

namespace {

using namespace kivo_core::util;

// Send and receive on one thread: the cost of the lock and bookkeeping alone.
void BM_SendRecvSameThread(benchmark::State& state) {
    auto [tx, rx] = channel<int>(64);
    for (auto _ : state) {
        (void)tx.send(1, {});
        benchmark::DoNotOptimize(rx.recv({}));
    }
}
BENCHMARK(BM_SendRecvSameThread);

// One producer thread, the receiver here: throughput with hand-offs between threads.
void BM_ProducerConsumer(benchmark::State& state) {
    const auto capacity = static_cast<size_t>(state.range(0));
    constexpr int kBatch = 10'000;
    for (auto _ : state) {
        auto [tx, rx] = channel<int>(capacity);
        std::jthread producer([tx = std::move(tx)] mutable {
            for (int i = 0; i < kBatch; ++i) (void)tx.send(i, {});
        });
        while (rx.recv({})) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProducerConsumer)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// The orchestrator's shape: one consumer selecting over several queues fed by other threads.
void BM_SelectThreeQueues(benchmark::State& state) {
    constexpr int kBatch = 10'000;
    for (auto _ : state) {
        auto [t1, r1] = channel<int>(1024);
        auto [t2, r2] = channel<int>(64);
        auto [t3, r3] = unbounded_channel<int>();
        auto produce = [](Sender<int> tx) {
            for (int i = 0; i < kBatch; ++i) (void)tx.send(i, {});
        };
        std::jthread p1(produce, std::move(t1)), p2(produce, std::move(t2)), p3(produce, std::move(t3));
        Receiver<int>* rxs[] = {&r1, &r2, &r3};
        while (auto i = select({}, {}, r1, r2, r3)) benchmark::DoNotOptimize(rxs[*i]->recv({}));
    }
    state.SetItemsProcessed(state.iterations() * 3 * kBatch);
}
BENCHMARK(BM_SelectThreeQueues)->UseRealTime();

}  // namespace
