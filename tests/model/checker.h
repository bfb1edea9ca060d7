#pragma once

#include <string>
#include <vector>

#include "tests/model/observation.h"

// The invariants of the session model, judged after a run from what it left: what the API
// answered, the rows the daemon stored, what each agent process was started with, read and
// answered, and when each process and each daemon ended. Each judgement rests on facts that
// cannot race with the runner (stored rows, the agents' own records, ends seen through pidfds);
// where those cannot decide a case, the case is let pass.
namespace kivo_model {

struct Violation {
    std::string invariant;  // a short name, the same for every instance of one fault
    std::string detail;
};

std::vector<Violation> check(const Observation& obs);

// Every violation, a line each.
std::string describe(const std::vector<Violation>& violations);

}  // namespace kivo_model
