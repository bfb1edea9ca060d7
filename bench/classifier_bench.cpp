/*
 * Times classify_action on tool calls whose cost depends on the shape of their text. Each case
 * builds one JSON input and hands it to a shared runner, which classifies that same input on every
 * iteration and then reports bytes per second. Short calls give the everyday cost, while the long
 * ones repeat one pattern up to a target size. Some cases pass a root directory and others pass
 * none.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/engine/classifier.h"
#include "core/util/log.h"

// Classification cost per permission request: typical calls next to the worst inputs an
// agent can send on one 8 MiB stream-json line.
namespace {

using kivo_core::engine::classify_action;
using nlohmann::json;

constexpr std::size_t kLine = 8 * 1024 * 1024;

// Appends whole units until the target is reached, so the result may overshoot by less than one
// unit: "curl " at 8 MiB gives 1,677,722 units, or 8,388,610 bytes. Whole units also keep
// multi-byte Cyrillic letters intact, since dump() throws on broken UTF-8. The unit must not be
// empty, or the loop would not end.
std::string repeat_to(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

void run(benchmark::State& state, const std::string& tool, const json& input,
         std::optional<std::string_view> root) {
    kivo_core::log::init({.filter = "error", .color = false});
    for (auto _ : state) benchmark::DoNotOptimize(classify_action(tool, input, root).code());
    // The size is that of the serialized JSON, escapes and field names included: 16,000
    // backslashes count as 32,014 bytes. The dump runs once, after the timed loop.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.dump().size()));
}

void BM_BashTypical(benchmark::State& state) {
    run(state, "Bash", json{{"command", "cargo test --workspace -- --nocapture"}}, "/work/repo");
}
BENCHMARK(BM_BashTypical);

void BM_EditTypical(benchmark::State& state) {
    run(state, "Edit",
        json{{"file_path", "/work/repo/src/main.rs"},
             {"old_string", "fn main() {\n    println!(\"hi\");\n}\n"},
             {"new_string", "fn main() {\n    println!(\"hello, {}\", name);\n}\n"}},
        "/work/repo");
}
BENCHMARK(BM_EditTypical);

void BM_WriteFile64KiB(benchmark::State& state) {
    run(state, "Write",
        json{{"file_path", "/work/repo/src/lib.rs"},
             {"content", repeat_to("    let path = r\"C:\\data\\x\"; // ok\n", 64 * 1024)}},
        "/work/repo");
}
BENCHMARK(BM_WriteFile64KiB);

void BM_Backslashes16000(benchmark::State& state) {
    run(state, "Bash", json{{"command", std::string(16000, '\\')}}, std::nullopt);
}
BENCHMARK(BM_Backslashes16000)->Unit(benchmark::kMillisecond);

// The same input as the 16,000 case but about 524 times longer, so a similar byte rate in both
// means the cost grows linearly.
void BM_Backslashes8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", std::string(kLine, '\\')}}, std::nullopt);
}
BENCHMARK(BM_Backslashes8MiB)->Unit(benchmark::kMillisecond);

// Escaped in the classified text, every backslash and line break doubles.
void BM_EscapedJson8MiB(benchmark::State& state) {
    // Half of kLine leaves room for escaping: three characters of each 11-byte unit double, making
    // 14 bytes.
    run(state, "Write",
        json{{"file_path", "/work/repo/a.txt"}, {"content", repeat_to("C:\\a\\b.key\n", kLine / 2)}},
        "/work/repo");
}
BENCHMARK(BM_EscapedJson8MiB)->Unit(benchmark::kMillisecond);

void BM_KeyRunsBeforeBrace8MiB(benchmark::State& state) {
    // The only brace comes after the last repeat.
    run(state, "Bash", json{{"command", repeat_to("\\.key", kLine) + "{"}}, std::nullopt);
}
BENCHMARK(BM_KeyRunsBeforeBrace8MiB)->Unit(benchmark::kMillisecond);

void BM_CyrillicLine8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", repeat_to("проверка связи либо ", kLine)}}, "/work/repo");
}
BENCHMARK(BM_CyrillicLine8MiB)->Unit(benchmark::kMillisecond);

void BM_RemovalWord8MiB(benchmark::State& state) {
    // There are no separators, so the whole command is one unbroken word.
    run(state, "Bash", json{{"command", repeat_to("удалx", kLine)}}, std::nullopt);
}
BENCHMARK(BM_RemovalWord8MiB)->Unit(benchmark::kMillisecond);

void BM_PathsOnShellLine8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", "cp" + repeat_to(" /work/repo/a/b", kLine)}}, "/work/repo");
}
BENCHMARK(BM_PathsOnShellLine8MiB)->Unit(benchmark::kMillisecond);

void BM_ShortLines8MiB(benchmark::State& state) {
    // Eight bytes a line makes exactly 1,048,576 lines, each naming a path under the root.
    run(state, "Bash", json{{"command", repeat_to("cp /a/b\n", kLine)}}, "/a");
}
BENCHMARK(BM_ShortLines8MiB)->Unit(benchmark::kMillisecond);

void BM_BlankLines8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", "recommended\n" + std::string(kLine, '\n')}}, "/work/repo");
}
BENCHMARK(BM_BlankLines8MiB)->Unit(benchmark::kMillisecond);

void BM_CurlWords8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", repeat_to("curl ", kLine)}}, std::nullopt);
}
BENCHMARK(BM_CurlWords8MiB)->Unit(benchmark::kMillisecond);

void BM_EitherWords8MiB(benchmark::State& state) {
    // The leading x keeps each repeated word from starting at a word boundary.
    run(state, "Bash", json{{"command", repeat_to("xлибо ", kLine)}}, std::nullopt);
}
BENCHMARK(BM_EitherWords8MiB)->Unit(benchmark::kMillisecond);

void BM_RotateSpaces8MiB(benchmark::State& state) {
    run(state, "Bash", json{{"command", "rotate" + std::string(kLine, ' ')}}, std::nullopt);
}
BENCHMARK(BM_RotateSpaces8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
