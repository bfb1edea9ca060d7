#pragma once

#include <cstdint>

#include "tests/model/sequence.h"

// The seeded generator of session-model sequences: the same seed gives the same sequence.
namespace kivo_model {

struct GeneratorLimits {
    int min_ops = 4;
    int max_ops = 12;
    int max_keys = 3;
    // Only what a session does while it lives on: its agent answers, slowly or after a
    // permission request, and the operator sends turns, answers requests and changes settings.
    // No agent ends, no session is ended, no daemon restarts.
    bool steady = false;
    // `max_keys` sessions kept live for a long while (`max_ops` operations): their agents answer
    // (slowly, after a permission request, or flooding output), and the operator sends turns
    // that queue behind busy agents, answers requests, takes a turn back, changes a model,
    // replaces a task, and stops, kills and deletes sessions, each ended key spawned again soon
    // after. No agent ends on its own, no daemon restarts. Every key is spawned first.
    bool soak = false;
};

// A sequence for `seed`: it starts with a spawn, and every operation on a key comes after a spawn
// of that key; turns are numbered from 1 in the order they are sent.
Sequence generate(uint64_t seed, const GeneratorLimits& limits = {});

}  // namespace kivo_model
