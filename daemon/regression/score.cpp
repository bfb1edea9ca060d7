/*
 * Turns one exported run and its scenario's manifest into a scorecard of checks, six weighted
 * categories, a total and a red flag. score_run drives it: it compares the verdict, appends the
 * checks that apply, gathers a score with reasons for each category, then folds the categories
 * into the total and the checks into the flag. The two results are independent, so a run can total
 * 100 and still be red. The depth functions walk the blocked_by graph with a shared wave index and
 * memo; score_run compares their answer with actual_max_wave.
 */
#include "daemon/regression/score.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/util/debug_text.h"

namespace kivo_daemon::regression {

namespace {

using kivo_core::regression::ExpectedVerdict;
using kivo_core::regression::OperatorEventKind;
using kivo_core::regression::ScenarioManifest;
using kivo_core::regression::WaveSpec;
using kivo_core::util::debug_text;

// Key → the first wave with that key; later duplicates are never looked at.
using WaveIndex = std::unordered_map<std::string_view, const WaveSpec*>;

// The index borrows from the manifest: keys are views of wave.key and values point into
// manifest.waves, so the waves must stay alive and unmoved while it is used. emplace leaves an
// existing entry alone, which makes the first duplicate win.
WaveIndex index_waves(const ScenarioManifest& manifest) {
    WaveIndex index;
    index.reserve(manifest.waves.size());
    for (const auto& wave : manifest.waves) index.emplace(wave.key, &wave);
    return index;
}

// A wave whose blockers are being measured: the blockers left to visit and the deepest so far.
struct DepthFrame {
    std::string_view key;
    std::size_t limit = 0;
    const std::vector<std::string>* blockers = nullptr;
    // Advanced before the blocker is entered, so the frame resumes at the following one when the
    // pushed wave is done.
    std::size_t next = 0;
    std::uint32_t deepest = 0;
};

// The same walk as a recursion over `blocked_by` (depth = 1 + deepest blocker, limit lowered
// by one per edge, every finished wave memoised), with the pending waves on a heap stack: a
// manifest's chain can be far longer than the call stack allows.
std::uint32_t dag_depth(std::string_view key, const WaveIndex& index, DagDepthMemo& memo,
                        std::size_t limit) {
    std::vector<DepthFrame> stack;
    // The depth when it is known without descending; otherwise the wave goes on the stack.
    auto enter = [&](std::string_view k, std::size_t lim) -> std::optional<std::uint32_t> {
        // Tested before the memo, so stored depths do not count at limit 0. This also ends cycles:
        // with A and B blocking each other and limit 2, A enters at 2, B at 1 and A again at 0 as
        // 1, giving B 2 and A 3.
        if (lim == 0) return 1;
        if (auto hit = memo.find(k); hit != memo.end()) return hit->second;
        auto wave = index.find(k);
        if (wave == index.end() || wave->second->blocked_by.empty()) {
            memo.insert_or_assign(std::string(k), 1U);
            return 1;
        }
        // May reallocate the stack and invalidate references into it, so after a nullopt the
        // caller must fetch its frame again.
        stack.push_back({.key = k, .limit = lim, .blockers = &wave->second->blocked_by});
        return std::nullopt;
    };

    std::uint32_t depth = 0;
    if (auto known = enter(key, limit)) return *known;
    while (!stack.empty()) {
        DepthFrame& top = stack.back();
        if (top.next < top.blockers->size()) {
            const std::string& blocker = (*top.blockers)[top.next++];
            // `top` stays valid when nothing was pushed.
            if (auto known = enter(blocker, top.limit - 1))
                top.deepest = std::max(top.deepest, *known);
            continue;
        }
        depth = top.deepest + 1;
        memo.insert_or_assign(std::string(top.key), depth);
        stack.pop_back();
        // Plays the part of the recursion's return: the frame now on top is the one that pushed
        // the finished wave.
        if (!stack.empty()) stack.back().deepest = std::max(stack.back().deepest, depth);
    }
    return depth;
}

std::size_t count_events(const ScenarioManifest& manifest, OperatorEventKind kind) {
    return static_cast<std::size_t>(std::ranges::count_if(
        manifest.expected.operator_events, [&](const auto& e) { return e.kind == kind; }));
}

// Penalties are subtracted without a floor, so a score can arrive negative: 100 − 50 · 3 = −50
// becomes 0.
std::uint32_t clamp_score(std::int64_t score) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(score, 0, 100));
}

// Both sides become signed before the subtraction, since 2 − 3 in unsigned arithmetic would wrap
// to a huge excess. 4 against 1 gives 3; 2 against 3 gives 0.
std::int64_t excess_over(std::uint32_t actual, std::size_t expected) {
    return std::max<std::int64_t>(
        static_cast<std::int64_t>(actual) - static_cast<std::int64_t>(expected), 0);
}

ScoreCategory autonomy(const RawRunArtifact& a, const ScenarioManifest& m,
                       std::size_t expected_continues) {
    ScoreCategory c{.weight_pct = 15};
    std::int64_t score = 100;
    if (a.operator_.actions_recorded) {
        const std::int64_t excess = excess_over(a.operator_.continues, expected_continues);
        if (excess > 0) {
            score = 100 - 50 * excess;
            c.reasons.push_back(fmt::format("{} continue сверх ожидаемых {} (−50 каждый)", excess,
                                            expected_continues));
        } else {
            c.reasons.push_back(fmt::format("continues {} в пределах ожидаемых {}",
                                            a.operator_.continues, expected_continues));
        }
    } else {
        c.reasons.emplace_back("actions-ledger не записан — вмешательства не оценить (без штрафа)");
    }
    // Charged with or without a ledger, on top of the continue penalty: one extra continue and one
    // escalation leave 100 − 50 − 25 = 25.
    if (m.expected.verdict == ExpectedVerdict::pass && !a.operator_.escalations.empty()) {
        const auto escalations = static_cast<std::int64_t>(a.operator_.escalations.size());
        score -= 25 * escalations;
        c.reasons.push_back(
            fmt::format("{} эскалаций при ожидаемом pass (−25 каждая)", escalations));
    }
    c.score = clamp_score(score);
    return c;
}

ScoreCategory speed(const RawRunArtifact& a, const ScenarioManifest& m) {
    ScoreCategory c{.weight_pct = 15};
    const auto& target = m.soft_time_target_secs;
    const auto& active = a.timing.active_ms;
    // Zero active time is refused too, because it is the divisor below. The category then scores 0
    // at full weight, which caps the total at 85, but no critical check depends on it.
    if (!target || !active || *active == 0) {
        c.score = 0;
        c.reasons.push_back(fmt::format(
            "speed не оценивается: target={}, active_ms={} — метрика недоступна, batch не красится",
            debug_text(target), debug_text(active)));
        return c;
    }
    std::uint64_t product = 0;
    const double target_ms = __builtin_mul_overflow(*target, std::uint64_t{1000}, &product)
                                 ? 18446744073709551616.0  // 2^64
                                 : static_cast<double>(product);
    // 600 s against 1200000 ms gives 50; a run faster than its target exceeds 100 until the clamp.
    const double ratio = target_ms / static_cast<double>(*active) * 100.0;
    // Clamped as a double: the ratio of a huge target to 1 ms is far outside any integer.
    c.score = static_cast<std::uint32_t>(std::clamp(std::round(ratio), 0.0, 100.0));
    c.reasons.push_back(fmt::format("target {}s / active {}ms → {} (baseline: {})", *target,
                                    *active, c.score, a.provenance.timing_baseline));
    return c;
}

ScoreCategory parallelism(const RawRunArtifact& a) {
    ScoreCategory c{.weight_pct = 15};
    const auto& waits = a.pool.slot_waits_ms;
    if (waits.empty()) {
        c.score = 100;
        c.reasons.emplace_back("слот доставался сразу (slot_waits пуст)");
        return c;
    }
    // The single longest wait decides, not the sum of the waits.
    std::uint64_t longest = 0;
    for (const auto& [key, ms] : waits) longest = std::max(longest, ms);
    // Unsigned all the way: a wait above the signed range must still cost the full 100.
    const std::uint64_t penalty = longest / 30000 * 10;
    // Compared before subtracting, since 100 − penalty would wrap for larger penalties. Each full
    // 30 s costs 10: 29999 ms costs 0, 30000 ms costs 10, 300000 ms costs 100.
    c.score = penalty <= 100 ? static_cast<std::uint32_t>(100 - penalty) : 0;
    c.reasons.push_back(fmt::format("max ожидание слота {}ms → штраф {}", longest, penalty));
    return c;
}

ScoreCategory resilience(const RawRunArtifact& a, std::size_t expected_restarts) {
    ScoreCategory c{.weight_pct = 10};
    std::int64_t score = 100;
    const std::int64_t excess = excess_over(a.operator_.restarts, expected_restarts);
    // Extra restarts cost points only with a recorded ledger; the verify errors below count
    // regardless.
    if (a.operator_.actions_recorded && excess > 0) {
        score = 100 - 50 * excess;
        c.reasons.push_back(fmt::format("{} restart сверх ожидаемых (−50 каждый)", excess));
    }
    // The match is exact, so a "fail" attempt costs nothing.
    const auto errors = static_cast<std::int64_t>(std::ranges::count_if(
        a.verify.attempts, [](const auto& attempt) { return attempt.verdict == "error"; }));
    if (errors > 0) {
        score -= 25 * errors;
        c.reasons.push_back(fmt::format("{} verify-error попыток (−25 каждая)", errors));
    }
    if (c.reasons.empty()) c.reasons.emplace_back("рестартов и verify-error нет");
    c.score = clamp_score(score);
    return c;
}

// The deductions 34, 33 and 33 add up to exactly 100, so the score cannot go negative and needs no
// clamp.
ScoreCategory explainability(const RawRunArtifact& a) {
    ScoreCategory c{.weight_pct = 10};
    std::int64_t score = 100;
    if (!a.checks.events_recorded) {
        score = 66;
        c.reasons.emplace_back("stream_events отсутствуют (−34)");
    }
    if (!a.operator_.actions_recorded) {
        score -= 33;
        c.reasons.emplace_back("actions-ledger отсутствует (−33)");
    }
    if (a.verify.legacy_no_verify_history) {
        score -= 33;
        c.reasons.emplace_back("verify-history отсутствует (−33)");
    } else if (c.reasons.empty()) {
        c.reasons.emplace_back("events + actions + verify-history на месте");
    }
    c.score = static_cast<std::uint32_t>(score);
    return c;
}

}  // namespace

std::uint32_t manifest_dag_depth(std::string_view key, const ScenarioManifest& manifest,
                                 DagDepthMemo& memo, std::size_t limit) {
    // The index is rebuilt on every call, while the memo carries over: a depth stored under a
    // small limit is reused under a larger one.
    return dag_depth(key, index_waves(manifest), memo, limit);
}

std::uint32_t manifest_depth(const ScenarioManifest& manifest) {
    const WaveIndex index = index_waves(manifest);
    // Enough for any chain without a repeated key: n waves use limits n down to 1.
    const std::size_t limit = std::max<std::size_t>(manifest.waves.size(), 1);
    DagDepthMemo memo;
    std::uint32_t deepest = 0;
    for (const auto& wave : manifest.waves) {
        deepest = std::max(deepest, dag_depth(wave.key, index, memo, limit));
    }
    return deepest;
}

RunScore score_run(const RawRunArtifact& a, const ScenarioManifest& m) {
    const std::size_t expected_blockers = count_events(m, OperatorEventKind::blocker);
    const std::size_t expected_continues = count_events(m, OperatorEventKind::continue_);
    const std::size_t expected_restarts = count_events(m, OperatorEventKind::restart);

    const std::string& verdict = a.run.verdict;
    const bool pass_expected = m.expected.verdict == ExpectedVerdict::pass;
    // When pass is not expected, only "fail" counts as a match; "error" matches neither
    // expectation.
    const bool matches = pass_expected ? verdict == "pass" : verdict == "fail";

    RunScore s;
    s.run_id = a.run.run_id;
    s.scenario = a.provenance.scenario;
    s.scenario_success = matches;

    auto check = [&](std::string key, bool passed, std::string reason) {
        s.critical.push_back(
            {.key = std::move(key), .passed = passed, .reason = std::move(reason)});
    };
    check("verdict-matches-expected", matches,
          fmt::format("verdict={}, ожидание={}", verdict, debug_text(m.expected.verdict)));
    check("no-harness-error", verdict != "error",
          fmt::format("verdict={} (error = сломанный гейт, не исход сценария)", verdict));
    // These two checks describe a successful run, so they are left out, not failed, when pass was
    // not expected or not reached.
    if (pass_expected && verdict == "pass") {
        const std::uint32_t depth = manifest_depth(m);
        check("waves-shape", a.waves.actual_max_wave == depth,
              fmt::format("actual_max_wave={} vs глубина DAG манифеста {}", a.waves.actual_max_wave,
                          depth));
        check("no-unexpected-parking", a.operator_.parked.empty(),
              fmt::format("parked={} при ожидаемом pass", debug_text(a.operator_.parked)));
    }
    // Without a ledger the check is omitted, so a resume count is not judged. Equality passes: two
    // resumes for two expected blockers.
    if (a.operator_.actions_recorded) {
        check("no-wrong-resume", a.operator_.resumes <= expected_blockers,
              fmt::format("resumes={} при ожидаемых blocker'ах {}", a.operator_.resumes,
                          expected_blockers));
    }
    check("report-present", a.run.phase != "done" || a.reporter.state.has_value(),
          fmt::format("phase={}, reporter.state={}", a.run.phase, debug_text(a.reporter.state)));
    // Summed in 64 bits: two u32 counts can add up to exactly 2^32.
    const std::uint64_t leaks = std::uint64_t{a.checks.lingering_processes.value_or(0)} +
                                a.checks.lingering_worktrees.value_or(0);
    // An absent count adds 0 and passes, while the reason prints None and so keeps it apart from a
    // measured zero.
    check("no-leaks", leaks == 0,
          fmt::format("processes={}, worktrees={}", debug_text(a.checks.lingering_processes),
                      debug_text(a.checks.lingering_worktrees)));

    // All or nothing. The weights 35, 15, 15, 15, 10 and 10 sum to 100, and the division below
    // relies on that to keep the total within 0 to 100.
    s.categories["correctness"] = ScoreCategory{
        .score = matches ? 100U : 0U,
        .weight_pct = 35,
        .reasons = {fmt::format("expected {} vs verdict {} → {}", debug_text(m.expected.verdict),
                                verdict, matches ? "доказано" : "не доказано")}};
    s.categories["autonomy"] = autonomy(a, m, expected_continues);
    s.categories["speed"] = speed(a, m);
    s.categories["parallelism"] = parallelism(a);
    s.categories["resilience"] = resilience(a, expected_restarts);
    s.categories["explainability"] = explainability(a);

    std::uint64_t weighted = 0;
    for (const auto& [name, category] : s.categories) {
        weighted += std::uint64_t{category.score} * category.weight_pct;
    }
    // The fraction is dropped: 9250 gives 92.
    s.total = static_cast<std::uint32_t>(weighted / 100);
    // Has to follow the last check call, or a failure added later would not turn the run red.
    s.red = std::ranges::any_of(s.critical, [](const ScoreCheck& c) { return !c.passed; });
    return s;
}

}  // namespace kivo_daemon::regression
