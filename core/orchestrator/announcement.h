#pragma once

#include <cstdint>
#include <string>

// What the orchestrator side offers to the daemon's event task after storing a session event,
// so that live subscribers see it without reading the store.
namespace kivo_core::orchestrator {

// One stored stream event: its session key, its JSON text exactly as stored, and the seq the
// store gave it.
struct Announcement {
    std::string key;
    std::string event;
    int64_t seq = 0;

    bool operator==(const Announcement&) const = default;
};

}  // namespace kivo_core::orchestrator
