#pragma once

#include <map>
#include <string>
#include <string_view>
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

// What became of the turns the API took (answered 2xx), of one kind (operator inputs, or the
// tasks spawns gave): each is answered by an agent, or stored as not delivered, once; a turn in
// flight in a process the run's last stop cut is open (the README gives it to the next start's
// process of its conversation, and the run has none). Any other is unsettled: lost, or let pass
// by the checker (a task ended before its agent read it, a turn its agent took with it when it
// ended by itself). The doubled and the unsettled turns are named.
struct TurnCounts {
    int sent = 0;
    int answered = 0;
    int marked = 0;
    int doubled = 0;  // answered twice, marked twice, or both answered and marked
    int open_at_end = 0;
    int unsettled = 0;
    std::map<std::string, int> marks_by_reason;
    std::vector<std::string> doubled_turns, unsettled_turns;
};

struct Verdict {
    std::vector<Violation> violations;
    TurnCounts inputs;
    TurnCounts tasks;
};

// The violations, and the count of what became of each turn.
Verdict judge(const Observation& obs);

// The counts, a line each kind.
std::string describe(const TurnCounts& counts, std::string_view kind);

// Every violation, a line each.
std::string describe(const std::vector<Violation>& violations);

}  // namespace kivo_model
