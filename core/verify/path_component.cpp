/*
 * Screens externally supplied names before they become a single path or branch component.
 */
#include "core/verify/path_component.h"

namespace kivo_core::scheduler {

bool is_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 2 keeps the NUL in the search set; a plain C-string view would end
    // before it.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace kivo_core::scheduler
