#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace kivo_core::util::json {

// An error of the JSON layer: the message in the reader's words and, when it comes from a
// text, the place in that text (line and column count from 1; line 0 means no place) and the
// path of the value being read there ("decision.kind", "images[1].data"; empty at the top).
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string path = {};

    // "{message} at line {line} column {column}", or the message alone when it has no place.
    std::string text() const {
        if (line == 0) return message;
        return fmt::format("{} at line {} column {}", message, line, column);
    }
    bool operator==(const JsonError&) const = default;
};

}  // namespace kivo_core::util::json
