/*
 * Turns a test sequence, a small world of repositories and issues plus a list of operations, into
 * one line of text and back, and draws such sequences from a seed. Writing and parsing share the
 * name tables, so a printed line can be fed back in to replay a run. Parsing checks the world
 * field by field, then as a whole, then the operations, and stops at the first error.
 */
#include "tests/model_goals/goal_model.h"

#include <fmt/format.h>

#include <random>
#include <sstream>

namespace kivo_model {

namespace {

// Each table is indexed by the enum's numeric value, so its order must follow the enum; a value
// added to the enum needs its name at the same place here.
constexpr std::string_view kWorkNames[] = {"repo", "sub", "nested", "uncommitted", "untracked"};
constexpr std::string_view kSubmoduleNames[] = {"none", "top", "nested"};
constexpr std::string_view kTargetNames[] = {"issue", "project", "case"};
constexpr std::string_view kSettleNames[] = {"awaiting", "worked", "ended", "merged"};
// Used both to look a fault up by name and to draw one, where pick(5) must match the number of
// entries.
constexpr TrackerFault kFaults[] = {TrackerFault::no_answer, TrackerFault::server_error,
                                    TrackerFault::cut_body, TrackerFault::rate_limited,
                                    TrackerFault::oversize};

// The inverse of indexing a name table: the position of the word becomes the enum value, and an
// unknown word gives nullopt.
template <class E, std::size_t N>
std::optional<E> named(std::string_view word, const std::string_view (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Empty parts are dropped, so doubled or trailing separators do no harm: "a  b " split at spaces
// gives a and b. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t at = text.find(by);
        const std::string_view part = text.substr(0, at);
        if (!part.empty()) out.push_back(part);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

// The whole text must be a number: stoi stops at the x of "3x", and the `used` check refuses it.
// No digits or a value too big for int make stoi throw, which also ends as nullopt. A minus sign
// is accepted, as "approve:-1" needs.
std::optional<int> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const int n = std::stoi(std::string(text), &used);
        if (used != text.size()) return std::nullopt;
        return n;
    } catch (...) {
        return std::nullopt;
    }
}

std::string op_text(const Op& op) {
    switch (op.kind) {
        case Op::Kind::start:
            // The issue number is written only for an issue target; for the others it is left out,
            // and parse_op does not set it.
            return op.target == Target::issue
                       ? fmt::format("start:issue:{}", op.issue)
                       : fmt::format("start:{}", kTargetNames[static_cast<int>(op.target)]);
        case Op::Kind::approve:
            return fmt::format("approve:{}", op.run);
        case Op::Kind::stop:
            return fmt::format("stop:{}", op.run);
        case Op::Kind::forget:
            return fmt::format("forget:{}", op.run);
        case Op::Kind::kill:
            return op.slow_boot ? "kill:slow" : "kill";
        case Op::Kind::fault:
            return fmt::format("fault:{}:{}", fault_name(op.fault), op.after);
        case Op::Kind::settle:
            return fmt::format("settle:{}", kSettleNames[static_cast<int>(op.settle)]);
    }
    return "?";
}

std::optional<Op> parse_op(std::string_view word) {
    const std::vector<std::string_view> parts = split(word, ':');
    if (parts.empty()) return std::nullopt;
    Op op;
    const std::string_view kind = parts[0];
    if (kind == "start" && parts.size() >= 2) {
        op.kind = Op::Kind::start;
        auto target = named<Target>(parts[1], kTargetNames);
        if (!target) return std::nullopt;
        op.target = *target;
        if (op.target == Target::issue) {
            // A missing number takes the same way out as a malformed one, so "start:issue" is
            // refused.
            auto n = parts.size() == 3 ? number(parts[2]) : std::nullopt;
            if (!n) return std::nullopt;
            op.issue = *n;
        }
        return op;
    }
    if ((kind == "approve" || kind == "stop" || kind == "forget") && parts.size() == 2) {
        op.kind = kind == "approve" ? Op::Kind::approve
                  : kind == "stop"  ? Op::Kind::stop
                                    : Op::Kind::forget;
        auto n = number(parts[1]);
        if (!n) return std::nullopt;
        op.run = *n;
        return op;
    }
    if (kind == "kill") {
        op.kind = Op::Kind::kill;
        op.slow_boot = parts.size() == 2 && parts[1] == "slow";
        // Accepts "kill" and "kill:slow" only; "kill:fast" leaves slow_boot false with two parts
        // and is refused.
        return parts.size() == 1 || op.slow_boot ? std::optional(op) : std::nullopt;
    }
    if (kind == "fault" && parts.size() == 3) {
        op.kind = Op::Kind::fault;
        bool found = false;
        // Compares against fault_name, so the spelling read here is the one op_text writes.
        for (TrackerFault f : kFaults) {
            if (fault_name(f) == parts[1]) {
                op.fault = f;
                found = true;
            }
        }
        auto n = number(parts[2]);
        if (!found || !n) return std::nullopt;
        op.after = *n;
        return op;
    }
    if (kind == "settle" && parts.size() == 2) {
        op.kind = Op::Kind::settle;
        auto settle = named<Settle>(parts[1], kSettleNames);
        if (!settle) return std::nullopt;
        op.settle = *settle;
        return op;
    }
    return std::nullopt;
}

}  // namespace

// Gives for example "repos=1 issues=repo@0 chain=0 submodule=none initialised=1 | start:issue:1
// kill". work and repo_of are parallel lists, one entry per issue in each.
std::string Sequence::text() const {
    std::string issues;
    for (std::size_t i = 0; i < world.issues(); ++i) {
        if (i > 0) issues += ",";
        issues += fmt::format("{}@{}", kWorkNames[static_cast<int>(world.work[i])], world.repo_of[i]);
    }
    std::string out = fmt::format(
        "repos={} issues={} chain={} submodule={} initialised={} |", world.repos, issues,
        world.chain ? 1 : 0, kSubmoduleNames[static_cast<int>(world.submodule)],
        world.initialised ? 1 : 0);
    for (const Op& op : ops) out += " " + op_text(op);
    return out;
}

// `error` may be null and is written only on failure. The fields before the bar may come in any
// order, and one left out keeps the default of World.
std::optional<Sequence> Sequence::parse(std::string_view text, std::string* error) {
    const auto fail = [&](std::string why) -> std::optional<Sequence> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) return fail("no '|' between the world and the operations");
    Sequence out;
    for (std::string_view field : split(text.substr(0, bar), ' ')) {
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) return fail(fmt::format("not name=value: {}", field));
        const std::string_view name = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        if (name == "repos") {
            auto n = number(value);
            if (!n || *n < 1 || *n > 3) return fail("repos is 1 to 3");
            out.world.repos = *n;
        } else if (name == "issues") {
            for (std::string_view issue : split(value, ',')) {
                const std::size_t at = issue.find('@');
                auto work = named<Work>(issue.substr(0, at), kWorkNames);
                // Without an '@', `at` is npos and at + 1 would wrap to 0, so that case is caught
                // before the substr.
                auto repo = at == std::string_view::npos ? std::nullopt
                                                          : number(issue.substr(at + 1));
                // Only the widest range is checked here, because repos may come later in the line.
                if (!work || !repo || *repo < 0 || *repo > 2) {
                    return fail(fmt::format("issue not work@repo: {}", issue));
                }
                out.world.work.push_back(*work);
                out.world.repo_of.push_back(*repo);
            }
        } else if (name == "chain") {
            // Anything but "1" reads as false, here and for initialised.
            out.world.chain = value == "1";
        } else if (name == "submodule") {
            auto setup = named<SubmoduleSetup>(value, kSubmoduleNames);
            if (!setup) return fail(fmt::format("submodule: {}", value));
            out.world.submodule = *setup;
        } else if (name == "initialised") {
            out.world.initialised = value == "1";
        } else {
            return fail(fmt::format("unknown field {}", name));
        }
    }
    if (out.world.issues() == 0) return fail("no issues");
    // Now that repos is known, each issue is held to it: with repos=1, "repo@1" passed the range
    // check above but is refused here.
    for (std::size_t i = 0; i < out.world.issues(); ++i) {
        if (out.world.repo_of[i] >= out.world.repos) return fail("an issue of a missing repository");
    }
    for (std::string_view word : split(text.substr(bar + 1), ' ')) {
        auto op = parse_op(word);
        if (!op) return fail(fmt::format("operation not understood: {}", word));
        out.ops.push_back(*op);
    }
    return out;
}

// The same seed gives the same sequence, since mt19937_64 is fully specified and pick uses a plain
// remainder rather than a library distribution, whose results may differ between platforms. Every
// pick advances the generator, so adding, removing or reordering one changes what existing seeds
// produce.
Sequence generate(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Yields 0 to n - 1; n must be above 0, as it is a divisor.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    Sequence out;
    World& w = out.world;
    w.repos = 1 + pick(2);
    const int issues = 1 + pick(3);
    w.submodule = static_cast<SubmoduleSetup>(pick(3));
    w.initialised = pick(2) == 0;
    w.chain = pick(2) == 0;
    for (int i = 0; i < issues; ++i) {
        const int repo = pick(w.repos);
        w.repo_of.push_back(repo);
        // Repeated entries are weights. Submodule work is offered only in repository 0 and only
        // when the world has a submodule; with a nested one there are 9 entries, so nested work
        // comes up 2 times in 9.
        std::vector<Work> choices{Work::repo, Work::repo, Work::uncommitted, Work::uncommitted,
                                  Work::untracked};
        if (repo == 0 && w.submodule != SubmoduleSetup::none) {
            choices.push_back(Work::sub);
            choices.push_back(Work::sub);
            if (w.submodule == SubmoduleSetup::nested) {
                choices.push_back(Work::nested);
                choices.push_back(Work::nested);
            }
        }
        w.work.push_back(choices[static_cast<std::size_t>(pick(static_cast<int>(choices.size())))]);
    }
    // Three to eight operations.
    const int count = 3 + pick(6);
    int started = 0;
    for (int i = 0; i < count; ++i) {
        Op op;
        const int roll = pick(100);
        // The first operation is forced to be a start, which keeps `started` above 0 for the
        // pick(started) calls below. After that the bounds give 26% start, 18% approve, 18%
        // settle, 8% stop, 5% forget, 10% kill and 15% fault.
        if (roll < 26 || started == 0) {
            op.kind = Op::Kind::start;
            op.target = static_cast<Target>(pick(3));
            // Issues count from 1 here, while the world's lists count from 0.
            op.issue = 1 + pick(issues);
            ++started;
        } else if (roll < 44) {
            op.kind = Op::Kind::approve;
            // One time in three this is the index of a start drawn so far, counted from 0;
            // otherwise it is -1, which is no index.
            op.run = pick(3) == 0 ? pick(started) : -1;
        } else if (roll < 62) {
            op.kind = Op::Kind::settle;
            // Draws from the first three values only, so "merged" comes in through parsed text
            // alone.
            op.settle = static_cast<Settle>(pick(3));
        } else if (roll < 70) {
            op.kind = Op::Kind::stop;
            op.run = pick(2) == 0 ? pick(started) : -1;
        } else if (roll < 75) {
            op.kind = Op::Kind::forget;
            op.run = pick(2) == 0 ? pick(started) : -1;
        } else if (roll < 85) {
            op.kind = Op::Kind::kill;
            op.slow_boot = pick(2) == 0;
        } else {
            op.kind = Op::Kind::fault;
            op.fault = kFaults[pick(5)];
            // Lands on one of the next six requests, 0 being the very next.
            op.after = pick(6);
        }
        out.ops.push_back(op);
    }
    return out;
}

}  // namespace kivo_model
