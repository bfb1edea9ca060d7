/*
 * Narrows a sequence greedily: a candidate with one chunk cut out goes to the trial, and if it
 * still fails it becomes the sequence that later cuts start from. Chunks begin at half the length
 * and halve down to one, and one budget of trials covers the whole search.
 */
#include "tests/model/shrinker.h"

#include <algorithm>

namespace kivo_model {

Sequence shrink(Sequence seq, const std::string& invariant, const Trial& trial,
                const ShrinkConfig& config, const std::function<void(const std::string&)>& note) {
    int trials = 0;
    auto still_fails = [&](const Sequence& candidate) {
        int failed = 0;
        for (int run = 0; run < config.runs && trials < config.max_trials; ++run) {
            ++trials;
            const auto found = trial(candidate);
            if (std::ranges::any_of(found, [&](const Violation& v) { return v.invariant == invariant; })) {
                if (++failed >= config.must_fail) return true;
            }
            // Past hope: the runs left cannot reach must_fail.
            if (failed + (config.runs - run - 1) < config.must_fail) break;
        }
        // Also reached when max_trials runs out midway, so a candidate not yet shown to fail is
        // turned down.
        return false;
    };
    for (size_t chunk = std::max<size_t>(seq.size() / 2, 1); chunk >= 1 && trials < config.max_trials;) {
        bool dropped = false;
        for (size_t at = 0; at + chunk <= seq.size() && seq.size() > 1 && trials < config.max_trials;) {
            Sequence candidate = seq;
            candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(at),
                            candidate.begin() + static_cast<std::ptrdiff_t>(at + chunk));
            if (still_fails(candidate)) {
                seq = std::move(candidate);
                dropped = true;
                if (note) note("shrunk to " + std::to_string(seq.size()) + " ops:\n" + to_text(seq));
            } else {
                // Only a rejected cut moves on; after an accepted one the next operations have
                // slid into this place.
                at += chunk;
            }
        }
        if (chunk == 1) {
            // Single cuts repeat until a pass drops nothing, since one removal can make an earlier
            // one possible.
            if (!dropped) break;
        } else {
            chunk /= 2;
        }
    }
    return seq;
}

}  // namespace kivo_model
