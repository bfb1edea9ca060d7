#pragma once

// The path rules behind the proof profiles: whether repository paths lie in the manifest's
// docs-content scope, touch its contract scope, or neither, and which documentation files an
// issue's text declares as the only ones its change may touch. The scopes are the manifest's
// `docs_content` and `contract` recipes; a missing recipe matches nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/verify/goal_progress.h"
#include "core/verify/manifest.h"
#include "core/verify/profile.h"

namespace kivo_core::scheduler {

using verify::VerifyProfile;

// Whether the manifest's recipe `scope` admits `path` (verify::recipe_admits); false without a
// recipe.
bool recipe_matches(const std::optional<verify::ProfileRecipe>& scope, std::string_view path);

// The verdict of a path list: full when it is empty or some path lies in neither scope;
// contract when every path lies in a scope and one in the contract scope (even if also in
// the docs-content one); otherwise docs-content.
VerifyProfile paths_in_scope(const verify::VerifyManifest& manifest,
                             const std::vector<std::string>& paths);

// The pieces of `line` between backticks (the odd-numbered pieces of a split at "`", so an
// unclosed last one counts), trimmed, that can name a repository path: not empty, not
// starting with "/", no ".." segment, no white space inside. In order.
std::vector<std::string> backticked_path_tokens(std::string_view line);

// The paths that `description` declares in its lines containing "только" or "only" (in any
// case, also inside a longer word) as backticked tokens that lie in the docs-content scope
// alone. In order of appearance, repeats kept.
std::vector<std::string> declared_scope_paths(const verify::VerifyManifest& manifest,
                                              std::string_view description);

// What an issue's text declares about the scope of its change, taken before its executor
// session.
struct DeclaredDocsScope {
    std::string reason{};
    VerifyProfile pre_profile = VerifyProfile::full;  // full or docs_content
    std::vector<std::string> paths{};  // sorted bytewise, unique; empty unless docs_content
    std::optional<std::string> executor_model{};  // the docs-content recipe's, as a wire id
    bool operator==(const DeclaredDocsScope&) const = default;
};

// The declared scope of an issue with `description` in the checkout at `checkout`: an
// explicit docs-content scope ("явный docs-content scope: {paths joined by ", "}") when its
// declared paths lie in the docs-content scope alone, else "нет явного exclusive docs-content
// scope"; "verify manifest не прочитан для pre-profile: {}" when the manifest cannot be read,
// and "executor_model профиля невалиден — standard/full" when the recipe names a model that
// does not resolve. Everything but an explicit scope is the full pre-profile.
DeclaredDocsScope pre_profile_scope(const std::filesystem::path& checkout,
                                    std::string_view description);

// pre_profile_scope, recorded as the issue's profile and reason in the proof telemetry.
DeclaredDocsScope declare_issue_scope(std::vector<ProofIssueFact>& telemetry,
                                      std::string_view issue, const std::filesystem::path& checkout,
                                      std::string_view description);

}  // namespace kivo_core::scheduler
