#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/agent_env/transport_error.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"

// Turns for an agent leave the orchestrator without it waiting for the session's writer, which
// can be held up for as long as its agent leaves its input unread. A thread of its own waits
// for the write instead and reports the outcome as a DeliveryOutcome operation on the internal
// queue. (Control lines need none: the writer takes them at once.)
namespace kivo_core::orchestrator {

// One blocking transport call (a send and its wait for the writer), ended early by the token.
using BlockingSend = std::function<std::expected<void, transport::TransportError>(std::stop_token)>;

// The input sender of the key's current process, so that what is handed over goes to that
// process and to no later one of the key; NoSuchSession when the key has no process or the
// writer of its process has ended, so that the hand-over would fail anyway: the caller then
// handles the failure at once, in place.
std::expected<util::Sender<transport::SessionInput>, transport::TransportError> process_input(
    const Orchestrator& o, const std::string& key);

// Starts the thread that runs `send` and then puts DeliveryOutcomeOp {key, gen, what, error}
// on the internal queue. The thread is aborted (and reports nothing) at teardown.
void hand_over(Orchestrator& o, std::string key, uint64_t gen, Delivery what, BlockingSend send);

// Runs a DeliveryOutcome operation: the handling the delivery's own module defines.
void on_delivery_outcome(Orchestrator& o, DeliveryOutcomeOp op);

// Aborts every waiting hand-over thread and joins it.
void abort_deliveries(Orchestrator& o);

}  // namespace kivo_core::orchestrator
