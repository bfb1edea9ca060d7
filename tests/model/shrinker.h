#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/model/checker.h"
#include "tests/model/sequence.h"

// Shrinks a failing sequence: drops operations, a chunk at a time and then one by one, while the
// same invariant still fails. What fails may hang on timing, so a candidate is run `runs` times
// and kept when the invariant failed in at least `must_fail` of them.
namespace kivo_model {

struct ShrinkConfig {
    int runs = 2;
    int must_fail = 1;
    int max_trials = 200;  // runs of candidates in all
};

// Runs a sequence once and judges it.
using Trial = std::function<std::vector<Violation>(const Sequence&)>;

// The shortest sequence found that still fails `invariant`; `note` hears of each step.
Sequence shrink(Sequence seq, const std::string& invariant, const Trial& trial,
                const ShrinkConfig& config,
                const std::function<void(const std::string&)>& note = {});

}  // namespace kivo_model
