/*
 * Times the JSON handling of one session launch record: writing it as compact text, reading that
 * text back into the typed record, and parsing the same text into a generic DOM. Both readers work
 * on what to_compact gives for the same sample, so their byte rates can be compared directly.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace {

// A launch record of the usual size: the texts stored for every session.
struct Spec {
    std::string key;
    std::string dir;
    std::string prompt;
    std::optional<std::string> permission_prompt_tool;
    std::optional<std::string> mcp_config;
    std::optional<std::string> permission_mode;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> fallback_model;
    std::optional<std::string> resume_session_id;
    std::vector<std::string> extra_args;
};
KIVO_RECORD(Spec, key, dir, prompt, permission_prompt_tool, mcp_config, permission_mode, effort,
            model, fallback_model, resume_session_id, extra_args);

Spec typical() {
    Spec s;
    s.key = "ENG-1234";
    s.dir = "/Users/dev/work/kivo/.worktrees/eng-1234";
    // The long plain run is followed by a newline, which JSON must escape, and by multi-byte UTF-8
    // text, so the string paths meet more than ASCII.
    s.prompt = std::string(600, 'x') + "\nПроверь тесты и открой PR.";
    s.permission_prompt_tool = "mcp__kivo__permission";
    s.mcp_config = "/Users/dev/.kivo/mcp.json";
    s.permission_mode = "default";
    s.model = "opus";
    s.resume_session_id = "2f6b1c9e-8d3a-4c1b-9f2e-7a5d3c1b0e4f";
    s.extra_args = {"--verbose", "--add-dir", "/tmp/shared"};
    // effort and fallback_model stay empty, so the record carries both set and unset optionals.
    return s;
}

void BM_WriteCompact(benchmark::State& state) {
    Spec s = typical();
    for (auto _ : state) benchmark::DoNotOptimize(kivo_core::util::json::to_compact(s));
}
BENCHMARK(BM_WriteCompact);

void BM_ReadStrict(benchmark::State& state) {
    // Written once before the loop, so that only the read is timed.
    std::string text = kivo_core::util::json::to_compact(typical());
    for (auto _ : state) benchmark::DoNotOptimize(kivo_core::util::json::from_text<Spec>(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStrict);

// The DOM parse that ad hoc readers use, for comparison.
void BM_ParseDom(benchmark::State& state) {
    std::string text = kivo_core::util::json::to_compact(typical());
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDom);

}  // namespace
