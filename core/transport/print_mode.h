#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One-shot print mode of the claude program with JSON output: one prompt in, one answer out.
// Every caller that asks claude a single question (session summaries, final reports) builds
// its command line and reads its answer here, so the rules stay the same for all of them.
namespace kivo_core::print_mode {

// The arguments after the program: --print --model MODEL --output-format json. The prompt is
// never one of them: claude reads it from its standard input, where no size limit of one
// argument applies and no process table shows it to the machine's other users.
std::vector<std::string> claude_print_stdin_args(const std::string& model);

// What a print-mode run answered, and the tokens it reports having spent.
struct PrintAnswer {
    std::string text;
    uint64_t tokens = 0;
    bool operator==(const PrintAnswer&) const = default;
};

// Reads `output` (the run's decoded, trimmed standard output). When it is one JSON value, the
// text is its "result" member if that is a string (as given, untrimmed), else `output`, and the
// tokens are the input and output tokens of its usage. Any other output is itself the text,
// with no tokens: an agent that ignored the output format still said something.
PrintAnswer read_claude_answer(std::string_view output);

}  // namespace kivo_core::print_mode
