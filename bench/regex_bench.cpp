/*
 * Times the text work done on commands and summaries: a case-insensitive pattern search that
 * fails, the same search when it succeeds, and white space collapsing followed by a cut to length.
 * The inputs mix ASCII with Cyrillic, so multi-byte characters are part of the cost.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/util/regex.h"
#include "core/util/text.h"

namespace {

using kivo_core::util::LazyRegex;

// Every permission request runs a handful of case-insensitive Unicode patterns over a
// command of a few hundred bytes: the typical case is a search that finds nothing.
const LazyRegex destructive_re{
    "destructive_re",
    R"((?i)(\brm\s+-[rf]{1,2}\b|\bgit\s+push\s+(--force|-f)\b|\bforce[- ]push\b|\bdrop\s+(table|database|schema)\b|\btruncate\s+table\b|\bmigrate\s+down\b|\bprod(uction)?\s+deploy\b|\bdeploy\s+to\s+prod(uction)?\b|\bgit\s+reset\s+--hard\b))"};

const std::string kCommand =
    "cd /home/dev/project && cargo test --workspace -- --nocapture 2>&1 | tee /tmp/out.log; "
    "echo 'Проверка завершена: все тесты прошли' && git status --short && git diff --stat HEAD~1";

void BM_SearchWithoutMatch(benchmark::State& state) {
    // Fetched before the loop, so any work get() does on first use is not timed.
    const auto& re = destructive_re.get();
    for (auto _ : state) benchmark::DoNotOptimize(re.is_match(kCommand));
}
BENCHMARK(BM_SearchWithoutMatch);

void BM_SearchWithMatch(benchmark::State& state) {
    const auto& re = destructive_re.get();
    // The match sits near the end, so the search must first pass over the whole harmless command.
    const std::string text = kCommand + " && git push --force origin main";
    for (auto _ : state) benchmark::DoNotOptimize(re.is_match(text));
}
BENCHMARK(BM_SearchWithMatch);

void BM_CollapseAndCut(benchmark::State& state) {
    std::string text;
    // Each repeat is 41 characters with two runs of white space to collapse; 40 of them give
    // 1,640, far enough above 600 that the cut still has work to do.
    for (int i = 0; i < 40; ++i) text += "Сводка  сессии:\n\tизменены файлы и тесты. ";
    for (auto _ : state) {
        benchmark::DoNotOptimize(kivo_core::util::cut_chars(kivo_core::util::collapse_white_space(text), 600));
    }
}
BENCHMARK(BM_CollapseAndCut);

}  // namespace
