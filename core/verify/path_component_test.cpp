/*
 * Pins which names pass as one path component, with a single table of accepted and refused
 * spellings.
 */
#include "core/verify/path_component.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_core::scheduler {
namespace {

TEST(PathComponent, OnlyOneHarmlessComponentIsAccepted) {
    using namespace std::string_literals;
    // Only the exact names "." and ".." are refused for their dots, so "..." and "a..b" pass. The
    // s suffix keeps the bytes after the embedded NUL; a plain literal would shrink to "nul" and
    // be accepted.
    const std::pair<std::string, bool> cases[] = {
        {"ABC-12", true},      {"...", true},   {".hidden", true},    {"a..b", true},
        {"web site", true},    {"", false},     {".", false},         {"..", false},
        {"a/b", false},        {"/abs", false}, {"trailing/", false}, {"../up", false},
        {"nul\0byte"s, false},
    };
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(is_path_component(name), want) << '"' << name << '"';
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
