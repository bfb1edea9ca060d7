#pragma once

// The per-repository verify manifest `.kivo/verify.toml`: which commands prepare a checkout,
// which suite decides PASS or FAIL, how one nominated test runs, and the path patterns of the
// narrower docs-content and contract profiles. Reading is stateless: every call reads the
// file anew, keeps nothing and logs nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/record.h"

namespace kivo_core::verify {

// One command: the program followed by its arguments, run without a shell.
using Command = std::vector<std::string>;

// The text form of a command in reports and errors: its words joined by single blanks.
std::string display_command(const Command& command);

// The recipe of one narrower profile.
struct ProfileRecipe {
    std::vector<std::string> include{};  // path patterns the profile covers
    std::vector<std::string> exclude{};  // path patterns it refuses even when included
    std::vector<Command> suite{};        // empty: the manifest's own suite
    std::optional<std::string> executor_model{};
    bool operator==(const ProfileRecipe&) const = default;
};
KIVO_RECORD(ProfileRecipe, include, exclude, suite, executor_model);

struct ProfileRecipes {
    std::optional<ProfileRecipe> docs_content{};
    std::optional<ProfileRecipe> contract{};
    bool operator==(const ProfileRecipes&) const = default;
};
KIVO_RECORD(ProfileRecipes, docs_content, contract);

struct VerifyManifest {
    std::uint32_t version = 0;
    std::vector<Command> prepare{};
    std::vector<Command> suite{};
    std::optional<Command> single_test{};
    ProfileRecipes profiles{};
    bool operator==(const VerifyManifest&) const = default;
};
KIVO_RECORD(VerifyManifest, version, prepare, suite, single_test, profiles);

// `<dir>/.kivo/verify.toml`: where a checkout keeps its manifest.
std::filesystem::path manifest_path(const std::filesystem::path& dir);

// The raw bytes of the manifest of the checkout at `dir`, or the errno of the failure
// (EFBIG for a file too large to be a manifest).
std::expected<std::string, int> read_verify_manifest_bytes(const std::filesystem::path& dir);

// Reads and validates `<dir>/.kivo/verify.toml`: the record, or the one error text the goal
// refusal and the verify run show ("{path} не читается: …" or "{path}: {message}").
std::expected<VerifyManifest, std::string> load_verify_manifest(const std::filesystem::path& dir);

// The text-to-record part of the loader: the record, or an error text without the path.
std::expected<VerifyManifest, std::string> parse_verify_manifest(std::string_view text);

// False for a blank pattern, one that starts with "/", or one with a ".." piece.
bool is_safe_profile_pattern(std::string_view pattern);

// Whether `pattern` names `path`: "x/**" names x and everything below it, any other pattern
// exactly one path (`*` and `?` are ordinary characters).
bool scope_matches(std::string_view pattern, std::string_view path);

// Whether the recipe covers `path`: some include pattern matches and no exclude pattern does.
bool recipe_admits(const ProfileRecipe& recipe, std::string_view path);

}  // namespace kivo_core::verify
