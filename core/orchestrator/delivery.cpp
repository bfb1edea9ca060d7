/*
 * Runs each blocking send on its own task and brings the result back as an operation, so the
 * outcome is handled where operations run and not on the sending thread. process_input supplies
 * the sender or an immediate failure, hand_over starts the task, and on_delivery_outcome routes
 * the result by kind of delivery. The tasks stay in o.deliveries so that teardown can stop and
 * join them.
 */
#include "core/orchestrator/delivery.h"

#include <utility>

#include "core/orchestrator/handoff.h"
#include "core/orchestrator/input.h"
#include "core/util/log.h"
#include "core/util/task.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::expected<util::Sender<transport::SessionInput>, transport::TransportError> process_input(
    const Orchestrator& o, const std::string& key) {
    auto handle = o.transport->handle(key);
    if (!handle) return std::unexpected(handle.error());
    if (handle->input.closed()) {
        return std::unexpected(
            transport::TransportError{transport::TransportError::Kind::NoSuchSession, key});
    }
    return std::move(handle->input);
}

void hand_over(Orchestrator& o, std::string key, uint64_t gen, Delivery what, BlockingSend send) {
    // Finished tasks are swept out at each new hand-over, so the list doesn't grow with every turn
    // sent.
    std::erase_if(o.deliveries, [](const util::Task<void>& t) { return t.finished(); });
    // The lambda holds its own sender and moved values and captures no reference to o, so
    // reporting touches no orchestrator state from this thread.
    o.deliveries.push_back(util::spawn(
        kTarget, [report = o.internal_ops_sender, key = std::move(key), gen, what = std::move(what),
                  send = std::move(send)](std::stop_token stop) mutable {
            auto sent = send(stop);
            if (stop.stop_requested()) return;  // torn down: nobody handles the outcome
            std::optional<std::string> error;
            if (!sent) error = sent.error().text();
            // The internal queue is unbounded: this never waits.
            (void)report.send(DeliveryOutcomeOp{.key = std::move(key),
                                                .gen = gen,
                                                .what = std::move(what),
                                                .error = std::move(error)},
                              stop);
        }));
}

void on_delivery_outcome(Orchestrator& o, DeliveryOutcomeOp op) {
    // Each kind of delivery needs an overload here: a new alternative without one does not
    // compile.
    std::visit(Overloaded{
                   [&](TurnDelivery& d) { turn_outcome(o, op.key, op.gen, std::move(d), op.error); },
                   [&](HandoffDelivery& d) { handoff_outcome(o, op.key, op.gen, d, op.error); },
               },
               op.what);
}

void abort_deliveries(Orchestrator& o) {
    // All tasks are aborted before the first join, so they wind down together instead of one after
    // another.
    for (auto& task : o.deliveries) task.abort();
    o.deliveries.clear();  // joins: every wait of a hand-over ends on its stop token
}

}  // namespace kivo_core::orchestrator
