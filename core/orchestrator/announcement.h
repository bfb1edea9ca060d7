#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the orchestrator side hands to the daemon after storing a session event, so that live
// subscribers see it without reading the store.
namespace kivo_core::orchestrator {

// One stored stream event: its session key, its JSON text exactly as stored, and the seq the
// store gave it.
struct Announcement {
    std::string key;
    std::string event;
    int64_t seq = 0;

    bool operator==(const Announcement&) const = default;
};

// Takes each stored stream event on the thread that stored it, right after its row is
// committed: before any snapshot that counts it is published, and in the order of the seqs
// that thread was given. Must not block (the daemon puts the event's frame on the event
// stream itself, which skips the hand-off to another thread on a line's way to a client).
using AnnouncementSink = std::function<void(Announcement)>;

}  // namespace kivo_core::orchestrator
