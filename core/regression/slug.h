#pragma once

#include <string_view>

namespace kivo_core::regression {

// True when `text` is non-empty and holds only a–z, 0–9 and "-": the form of scenario and
// batch ids, which end up in file names, directory names and branch names.
bool is_slug(std::string_view text);

// True for the characters is_slug() accepts.
bool is_slug_char(char c);

}  // namespace kivo_core::regression
