/*
 * Builds the argument list of a one-question claude run and turns what the run printed into answer
 * text and a token count.
 */
#include "core/transport/print_mode.h"

#include <nlohmann/json.hpp>

#include "core/transport/stored_event.h"
#include "core/util/json_read.h"
#include "core/util/json_value.h"

namespace kivo_core::print_mode {

std::vector<std::string> claude_print_stdin_args(const std::string& model) {
    return {"--print", "--model", model, "--output-format", "json"};
}

PrintAnswer read_claude_answer(std::string_view output) {
    nlohmann::json answer;
    util::json::Reader reader(output);
    // finish() must succeed too, so that a value followed by more text does not pass for an
    // answer.
    if (!reader.read_raw(answer) || !reader.finish()) return PrintAnswer{std::string(output), 0};
    const std::string* result = util::json::string_member(answer, "result");
    return PrintAnswer{result != nullptr ? *result : std::string(output),
                       transport::turn_tokens(answer)};
}

}  // namespace kivo_core::print_mode
