#pragma once

// Places copies of the bench's instrument program (bench/instrument.cpp) with their roles; the
// program that includes this names its executable in KIVO_BENCH_INSTRUMENT.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kivo_bench {

// Writes the role of the instrument copy at `at` beside it ("<at>.conf"): `role` "git" or
// "span", the `record` and `trace` files (an empty trace: none), and the rest (git: the real
// git; span: words put before the caller's arguments).
inline void write_instrument_role(const std::filesystem::path& at, const std::string& role,
                                  const std::filesystem::path& record,
                                  const std::filesystem::path& trace,
                                  const std::vector<std::string>& rest = {}) {
    std::string text = role + "\n" + record.string() + "\n" + trace.string() + "\n";
    for (const std::string& word : rest) text += word + "\n";
    kivo_test::write_file(at.string() + ".conf", text);
}

// A copy of the instrument at `at` (a copy, not a link: the program finds its role beside the
// path it was started from) as a span wrapper that runs `prefix` followed by its arguments.
inline void place_span_wrapper(const std::filesystem::path& at, const std::filesystem::path& spans,
                               const std::filesystem::path& trace,
                               const std::vector<std::string>& prefix = {}) {
    std::filesystem::copy_file(KIVO_BENCH_INSTRUMENT, at,
                               std::filesystem::copy_options::overwrite_existing);
    write_instrument_role(at, "span", spans, trace, prefix);
}

}  // namespace kivo_bench
