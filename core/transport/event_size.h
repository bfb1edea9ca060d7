#pragma once

#include <cstdint>

#include "core/transport/stream_event.h"

// What one agent event costs while it waits on its way to the store, so that the events of a
// process can be held to a number of bytes however the agent shapes its lines.
namespace kivo_core::transport {

// The bytes `event` holds in memory, near enough: its texts and every JSON value it keeps,
// each with its containers' own bookkeeping.
std::uint64_t held_bytes(const StreamEvent& event);

}  // namespace kivo_core::transport
