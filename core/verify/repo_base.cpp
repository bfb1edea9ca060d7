/*
 * Derives the checkout root from the environment, where an empty KIVO_REPO_BASE counts as unset
 * and falls through to HOME.
 */
#include "core/verify/repo_base.h"

#include <cstdlib>

namespace kivo_core::scheduler {

std::filesystem::path repo_base() {
    if (const char* base = std::getenv("KIVO_REPO_BASE"); base != nullptr && *base != '\0') {
        return base;
    }
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / "projects";
    return ".";
}

}  // namespace kivo_core::scheduler
