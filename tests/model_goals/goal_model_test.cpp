// The goal model: generated sequences of goal starts (by issue, by project, by the project's
// name in another case), approvals, stops, forgets, kills of the daemon (with a slow boot after
// some) and tracker faults, over one or two repositories whose issues' executors commit in the
// repository, in a submodule or a nested one, or leave their work uncommitted; each run against
// the real daemon and checked against the invariants of goal_world.h.
//
// `make test` runs the fixed seeds below. More: KIVO_MODEL_SEQUENCES=N (and/or
// KIVO_MODEL_SECONDS=S) runs N generated sequences from the seed KIVO_MODEL_SEED (default: the
// time), shrinks each failing one and prints it; `make model MODEL=goals SEQUENCES=N` does
// that on the release build.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "tests/model_goals/goal_model.h"
#include "tests/model_goals/goal_world.h"

namespace {

using kivo_model::Outcome;
using kivo_model::Sequence;

std::string described(const Sequence& sequence, const Outcome& outcome) {
    std::string out = "sequence: " + sequence.text() + "\n";
    for (const auto& v : outcome.violations) out += "  broke " + v.invariant + ": " + v.detail + "\n";
    out += "trace:\n";
    for (const auto& line : outcome.trace) out += "  " + line + "\n";
    return out;
}

// Whether `sequence` breaks `invariant` in one of `tries` runs (timing decides some faults).
bool still_breaks(const Sequence& sequence, const std::string& invariant, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (kivo_model::run_sequence(sequence).broke(invariant)) return true;
    }
    return false;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    try {
        return std::stoull(text);
    } catch (...) {
        return fallback;
    }
}

// Drops operations while the sequence still breaks `invariant`, each candidate run up to twice;
// at most `budget` candidate runs.
Sequence shrink(Sequence sequence, const std::string& invariant, std::uint64_t budget) {
    bool dropped = true;
    while (dropped && budget > 0) {
        dropped = false;
        for (std::size_t i = sequence.ops.size(); i-- > 0 && budget > 0;) {
            Sequence candidate = sequence;
            candidate.ops.erase(candidate.ops.begin() + static_cast<std::ptrdiff_t>(i));
            --budget;
            if (still_breaks(candidate, invariant, 2)) {
                std::cerr << "shrunk: " << candidate.text() << "\n";
                sequence = std::move(candidate);
                dropped = true;
            }
        }
    }
    return sequence;
}

// Runs `text` and expects every invariant to hold.
void expect_holds(std::string_view text) {
    std::string error;
    const auto sequence = Sequence::parse(text, &error);
    ASSERT_TRUE(sequence) << error;
    const Outcome outcome = kivo_model::run_sequence(*sequence);
    EXPECT_TRUE(outcome.violations.empty())
        << described(*sequence, outcome) << "daemon log (end):\n"
        << outcome.log_tail.substr(outcome.log_tail.size() > 12000 ? outcome.log_tail.size() - 12000 : 0);
}

TEST(GoalModelText, ASequenceReadsBackFromItsText) {
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const Sequence generated = kivo_model::generate(seed);
        std::string error;
        const auto read = Sequence::parse(generated.text(), &error);
        ASSERT_TRUE(read) << generated.text() << ": " << error;
        EXPECT_EQ(read->text(), generated.text());
    }
    EXPECT_EQ(kivo_model::generate(7).text(), kivo_model::generate(7).text());
    EXPECT_FALSE(Sequence::parse("repos=3 issues=repo@0 | start:project"));
    EXPECT_FALSE(Sequence::parse("repos=1 issues=repo@1 | start:project"));
    EXPECT_FALSE(Sequence::parse("repos=1 issues=repo@0 | jump"));
}

// The seeds `make test` runs: a bounded share of the model in every CI run.
class GoalModelSeed : public testing::TestWithParam<std::uint64_t> {};

TEST_P(GoalModelSeed, InvariantsHold) {
    const Sequence sequence = kivo_model::generate(GetParam());
    SCOPED_TRACE(fmt::format("seed {}", GetParam()));
    expect_holds(sequence.text());
}

INSTANTIATE_TEST_SUITE_P(Fixed, GoalModelSeed, testing::Values(3, 11, 21, 40));

// The long run: KIVO_MODEL_SEQUENCES and/or KIVO_MODEL_SECONDS say how much. Each failing
// sequence is shrunk and printed once per broken invariant.
TEST(GoalModel, GeneratedSequences) {
    const std::uint64_t count = env_number("KIVO_MODEL_SEQUENCES", 0);
    const std::uint64_t seconds = env_number("KIVO_MODEL_SECONDS", 0);
    if (count == 0 && seconds == 0) {
        GTEST_SKIP() << "set KIVO_MODEL_SEQUENCES or KIVO_MODEL_SECONDS (make model MODEL=goals)";
    }
    const std::uint64_t first = env_number(
        "KIVO_MODEL_SEED",
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    const std::uint64_t budget = env_number("KIVO_MODEL_SHRINK_RUNS", 30);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::map<std::string, std::string> found;  // invariant → shrunk sequence
    std::uint64_t ran = 0;
    for (std::uint64_t seed = first;; ++seed) {
        if (count > 0 && ran >= count) break;
        if (seconds > 0 && std::chrono::steady_clock::now() >= until) break;
        const Sequence sequence = kivo_model::generate(seed);
        const Outcome outcome = kivo_model::run_sequence(sequence);
        ++ran;
        std::cerr << fmt::format("seed {} ({} broken): {}\n", seed, outcome.violations.size(),
                                 sequence.text());
        for (const auto& v : outcome.violations) {
            if (found.contains(v.invariant)) continue;
            std::cerr << fmt::format("seed {} breaks {}:\n{}", seed, v.invariant,
                                     described(sequence, outcome));
            const Sequence shrunk = shrink(sequence, v.invariant, budget);
            found[v.invariant] = shrunk.text();
            ADD_FAILURE() << fmt::format("seed {} breaks {} ({}); shrunk: {}", seed, v.invariant,
                                         v.detail, shrunk.text());
        }
    }
    std::cerr << fmt::format("{} sequences from seed {}; {} invariants broken\n", ran, first,
                             found.size());
    for (const auto& [invariant, text] : found) std::cerr << invariant << ": " << text << "\n";
}

}  // namespace
