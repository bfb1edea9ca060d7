// The goal model: generated sequences of goal starts (by issue, by project, by the project's
// name in another case), approvals, stops, forgets, kills of the daemon (with a slow boot after
// some) and tracker faults, over one or two repositories whose issues' executors commit in the
// repository, in a submodule or a nested one, or leave their work uncommitted; each run against
// the real daemon and checked against the invariants of goal_world.h.
//
// `make test` runs the fixed seeds below. More: KIVO_MODEL_SEQUENCES=N (and/or
// KIVO_MODEL_SECONDS=S) runs N generated sequences from the seed KIVO_MODEL_SEED (default: the
// time), shrinks each failing one and prints it; `make model MODEL=goals SEQUENCES=N` does
// that on the release build. KIVO_MODEL_SEQUENCE="<printed text>" runs one sequence again.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/verify/run_git.h"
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
    EXPECT_FALSE(Sequence::parse("repos=4 issues=repo@0 | start:project"));
    EXPECT_FALSE(Sequence::parse("repos=2 issues=repo@2 | start:project"));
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

INSTANTIATE_TEST_SUITE_P(Fixed, GoalModelSeed, testing::Values(3, 19, 43, 49, 54));

// Sequences the model found breaking an invariant on the daemon as it was, shrunk, each kept as
// it was found.

// A run forgotten while it worked, after it had delivered ENG-2: the closing start of the same
// goal lists that delivery in its report. The checker took it for an invented one, the
// forgotten run's outcomes being gone from the list.
TEST(GoalModelRegression, AForgottenRunsDeliveryIsListedByTheRunThatGoesOnWithItsGoal) {
    expect_holds("repos=2 issues=uncommitted@1,sub@0 chain=0 submodule=top initialised=0 | "
                 "start:project approve:-1 approve:-1 settle:awaiting forget:-1");
}

// A project started under its name in capitals beside the closing start under its own name:
// both runs worked ENG-1 at once, each from main, and main received one of the two.
TEST(GoalModelRegression, AProjectStartedUnderTwoSpellingsIsWorkedByOneRunAtATime) {
    expect_holds("repos=1 issues=sub@0,sub@0 chain=1 submodule=top initialised=1 | start:case");
}

// A main checkout whose submodules were never initialised: the merge of a commit made inside
// the submodule recorded it on main, and nothing but the removed worktree held it.
TEST(GoalModelRegression, ASubmoduleCommitMergedIntoAnUninitialisedCheckoutIsHeldThere) {
    expect_holds("repos=1 issues=sub@0,sub@0,sub@0 chain=1 submodule=nested initialised=0 |");
}

// Fails on the daemon as it is, so it is switched off: an executor that leaves its work as a new
// file it never commits. The proof verifies the branch's commit, which is main's own, the
// fast-forward moves nothing, and the issue is published as passed and moved to "Ready to
// Release" with none of its work on main.
TEST(GoalModelRegression, AnIssueWhoseWorkWasNeverCommittedIsNotDelivered) {
    expect_holds("repos=1 issues=untracked@0 chain=0 submodule=none initialised=1 |");
}

// One issue, one run: the members decided. Each run breaks no invariant (no issue worked by two
// runs at once, its work on main once), and a run left an issue to another, saying so (in its
// journal: its status shows it only while the other run holds it).
void expect_one_run(std::string_view text) {
    std::string error;
    const auto sequence = Sequence::parse(text, &error);
    ASSERT_TRUE(sequence) << error;
    const Outcome outcome = kivo_model::run_sequence(*sequence);
    EXPECT_TRUE(outcome.violations.empty()) << described(*sequence, outcome);
    EXPECT_THAT(outcome.left_issues,
                testing::AllOf(testing::HasSubstr(": задачу ведёт прогон goal-"),
                               testing::HasSubstr(" — оставлена ему")))
        << described(*sequence, outcome);
}

// Two live goals whose targets overlap (the project and one of its issues): the first to plan
// holds the issue, the other leaves it to that run and works the rest.
TEST(GoalOneRun, TwoLiveGoalsWithOverlappingTargets) {
    expect_one_run(
        "repos=1 issues=repo@0,repo@0 chain=0 submodule=none initialised=1 | start:project "
        "settle:awaiting start:issue:1 settle:ended");
}

// Hand starts while the boot holds an interrupted run of the project in its restart queue: by
// one of its issues and by its name in capitals (its exact name is refused with 409). The
// restart goes on with the interrupted run's work; the hand runs leave its issues to it.
TEST(GoalOneRun, HandStartsDuringTheBootsRestartQueue) {
    expect_one_run(
        "repos=1 issues=repo@0,repo@0 chain=1 submodule=none initialised=1 | start:project "
        "approve:-1 settle:worked kill:slow start:issue:1 start:case settle:ended");
}

// The interrupted run was of one issue; the hand start during the boot is of the whole project.
TEST(GoalOneRun, AWiderHandStartDuringTheBootsRestartQueue) {
    expect_one_run(
        "repos=1 issues=repo@0,repo@0 chain=0 submodule=none initialised=1 | start:issue:1 "
        "approve:-1 settle:worked kill:slow start:project settle:ended");
}

// A hand start of one issue as soon as the daemon is back, beside the restart of the goal it
// belongs to.
TEST(GoalOneRun, AHandStartBesideARestartedGoal) {
    expect_one_run(
        "repos=1 issues=repo@0,repo@0 chain=0 submodule=none initialised=1 | start:project "
        "approve:-1 settle:worked kill start:issue:1 settle:ended");
}

// Two interrupted runs naming one issue, restarted by one boot: the older holds it.
TEST(GoalOneRun, TwoInterruptedRunsNamingOneIssue) {
    expect_one_run(
        "repos=1 issues=repo@0,repo@0 chain=0 submodule=none initialised=1 | start:project "
        "approve:-1 start:issue:2 approve:-1 settle:worked kill settle:ended");
}

// A wide goal killed twice: twelve issues in three repositories, one wave of them, the daemon
// killed -9 as soon as the first issue's work is on a main (the other proofs under way), started
// again, killed again once two more are and started again; then the closing run. Every
// invariant holds; every issue whose executor commits is on its repository's main once, and the
// two whose executors never commit (their fix waves neither) are escalated and not on main. It
// runs for minutes (two under the sanitizers), so only when KIVO_MODEL_WIDE=1 asks for it.
TEST(GoalModelWide, TwelveIssuesInThreeRepositoriesSurviveTwoKills) {
    const char* wide = std::getenv("KIVO_MODEL_WIDE");
    if (wide == nullptr || std::string_view(wide) != "1") {
        GTEST_SKIP() << "set KIVO_MODEL_WIDE=1 to run it (minutes)";
    }
    std::string issues;
    for (int i = 0; i < 12; ++i) {
        issues += fmt::format("{}{}@{}", i == 0 ? "" : ",",
                              i == 4 || i == 9 ? "uncommitted" : "repo", i % 3);
    }
    const std::string text =
        "repos=3 issues=" + issues +
        " chain=0 submodule=none initialised=1 | start:project settle:awaiting approve:-1 "
        "settle:merged kill settle:merged settle:merged kill settle:ended";
    std::string error;
    const auto sequence = Sequence::parse(text, &error);
    ASSERT_TRUE(sequence) << error;
    kivo_model::Extras extras;
    extras.check = [&](const kivo_model::WorldView& world, Outcome& outcome) {
        for (std::size_t i = 0; i < sequence->world.issues(); ++i) {
            const std::string& checkout =
                world.checkouts[static_cast<std::size_t>(sequence->world.repo_of[i])];
            std::istringstream log(
                kivo_core::scheduler::run_git(checkout, {"log", "--format=%s", "main"})
                    .value_or(""));
            const std::string subject = fmt::format("ENG-{}: work", i + 1);
            std::size_t on_main = 0;
            for (std::string line; std::getline(log, line);) on_main += line == subject ? 1 : 0;
            const bool commits = sequence->world.work[i] == kivo_model::Work::repo;
            if (on_main != (commits ? 1u : 0u)) {
                outcome.violations.push_back(
                    {"delivered-once", fmt::format("{}: on main {} times", subject, on_main)});
            }
        }
    };
    const Outcome outcome = kivo_model::run_sequence(*sequence, extras);
    EXPECT_TRUE(outcome.violations.empty())
        << described(*sequence, outcome) << "daemon log (end):\n"
        << outcome.log_tail.substr(outcome.log_tail.size() > 12000 ? outcome.log_tail.size() - 12000
                                                                   : 0);
    for (const char* issue : {"\"ENG-5: ", "\"ENG-10: "}) {
        EXPECT_THAT(outcome.runs, testing::HasSubstr(issue)) << "not escalated: " << issue;
    }
    // Both kills cut the goal off mid-run: each start after them restarted it.
    const nlohmann::json runs = nlohmann::json::parse(outcome.runs, nullptr, false);
    const auto restarts = std::ranges::count_if(
        runs.is_array() ? runs : nlohmann::json::array(),
        [](const nlohmann::json& g) { return !g.value("resumed_from", "").empty(); });
    EXPECT_GE(restarts, 2) << outcome.runs;
}

// The long run: KIVO_MODEL_SEQUENCES and/or KIVO_MODEL_SECONDS say how much, or
// KIVO_MODEL_SEQUENCE gives one sequence's text to run again. Each failing
// sequence is shrunk and printed once per broken invariant.
TEST(GoalModel, GeneratedSequences) {
    // One printed sequence again, with its trace and the end of the daemon's log.
    if (const char* text = std::getenv("KIVO_MODEL_SEQUENCE"); text != nullptr && *text != '\0') {
        expect_holds(text);
        return;
    }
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
