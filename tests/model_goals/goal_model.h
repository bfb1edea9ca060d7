#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/model_goals/faulty_tracker.h"

// Generated sequences of what an operator, a crash and a tracker do to goals of the real
// daemon, and the invariants every such sequence must leave standing. A sequence is a world
// (repositories, issues, submodules, what each executor does) and a list of operations; both
// have a text form that reads back (`parse`), so a failing sequence printed by one run is a
// fixed case of the next.
namespace kivo_model {

// What an issue's executor does in its worktree.
enum class Work {
    repo,         // commits a file in the repository
    sub,          // commits inside the submodule, then the pointer with a file
    nested,       // commits inside the nested submodule, then both pointers with a file
    uncommitted,  // stages the file and commits nothing, in its fix waves too (a merge-fix or
                  // review-fix session would commit it)
    untracked,    // leaves the file untracked and commits nothing
};

enum class SubmoduleSetup {
    none,
    top,     // the first repository has the submodule "sub"
    nested,  // ... and "sub" has the submodule "deep"
};

struct World {
    int repos = 1;              // 1 to 3 (generated: 1 or 2)
    std::vector<int> repo_of;   // per issue ENG-1...: the repository it goes to (0 to repos - 1)
    std::vector<Work> work;     // per issue
    bool chain = false;         // each issue blocked by the one before it
    SubmoduleSetup submodule = SubmoduleSetup::none;
    bool initialised = true;    // the main checkout's submodules are initialised

    std::size_t issues() const { return repo_of.size(); }
};

// What a goal is started for.
enum class Target {
    issue,       // "ENG-<n>"
    project,     // the project's name
    other_case,  // the project's name in upper case
};

// What a settle waits for (boundedly) before the next operation.
enum class Settle {
    awaiting,  // a run waits for its approval
    worked,    // one more executor has done its work
    ended,     // no run is running
    merged,    // one more issue's work has reached a main (written by hand: never generated)
};

struct Op {
    enum class Kind { start, approve, stop, forget, kill, fault, settle };
    Kind kind = Kind::settle;
    Target target = Target::project;  // start
    int issue = 1;                     // start of Target::issue: the issue's number
    int run = -1;  // approve, stop, forget: the run started n-th (from 0), -1 the latest
    bool slow_boot = false;            // kill: the next start's boot is held
    TrackerFault fault = TrackerFault::no_answer;  // fault
    int after = 0;                     // fault: how many tracker requests pass first
    Settle settle = Settle::ended;     // settle
};

struct Sequence {
    World world;
    std::vector<Op> ops;

    // "repos=2 issues=repo@0,sub@0 chain=1 submodule=top initialised=0 | start:project
    // settle:awaiting approve:-1 ..."
    std::string text() const;
    // The sequence of a text() (or an error saying what it could not read).
    static std::optional<Sequence> parse(std::string_view text, std::string* error = nullptr);
};

// The sequence of `seed`: the same seed gives the same sequence.
Sequence generate(std::uint64_t seed);

// One invariant a sequence broke: its name, and what was seen.
struct Violation {
    std::string invariant;
    std::string detail;
};

}  // namespace kivo_model
