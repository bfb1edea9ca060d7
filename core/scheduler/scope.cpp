/*
 * Decides which proof profile a set of repository paths falls under, and whether an issue's text
 * confines its change to documentation. Pattern matching feeds the recipe check, which feeds the
 * verdict on a path list; the issue scan asks for that verdict one token at a time, then once more
 * for the sorted list. Any doubt, such as an unreadable manifest, nothing declared or an unknown
 * model, ends in the full profile with a reason. The only state written is the telemetry vector
 * the caller passes in.
 */
#include "core/scheduler/scope.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>

#include "core/scheduler/proof_telemetry.h"
#include "core/transport/args.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

bool scope_matches(std::string_view pattern, std::string_view path) {
    if (pattern.size() >= 3 && pattern.ends_with("/**")) {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 3);
        return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) &&
                                  path[prefix.size()] == '/');
    }
    return path == pattern;
}

bool recipe_matches(const std::optional<verify::ProfileRecipe>& scope, std::string_view path) {
    if (!scope) return false;
    const auto matches = [&](const std::string& pattern) { return scope_matches(pattern, path); };
    // An exclude beats an include, whatever their order in the recipe.
    return std::ranges::any_of(scope->include, matches) &&
           std::ranges::none_of(scope->exclude, matches);
}

VerifyProfile paths_in_scope(const verify::VerifyManifest& manifest,
                             const std::vector<std::string>& paths) {
    const auto& docs = manifest.profiles.docs_content;
    const auto& contract = manifest.profiles.contract;
    if (paths.empty()) return VerifyProfile::full;
    for (const std::string& path : paths) {
        if (!recipe_matches(docs, path) && !recipe_matches(contract, path)) {
            return VerifyProfile::full;
        }
    }
    // By now each path lies in some scope, so a single contract path is enough to raise the whole
    // list to contract.
    const bool touches_contract = std::ranges::any_of(
        paths, [&](const std::string& p) { return recipe_matches(contract, p); });
    return touches_contract ? VerifyProfile::contract : VerifyProfile::docs_content;
}

std::vector<std::string> backticked_path_tokens(std::string_view line) {
    std::vector<std::string> out;
    std::size_t index = 0;
    for (const auto piece : std::views::split(line, '`')) {
        // Even pieces lie outside the backticks: "`a`b`c" splits into "", "a", "b", "c", and
        // pieces 1 and 3 are taken.
        if (index++ % 2 == 0) continue;
        const std::string_view token = util::trim(std::string_view(piece.begin(), piece.end()));
        if (token.empty() || token.starts_with('/')) continue;
        const bool climbs = std::ranges::any_of(std::views::split(token, '/'), [](const auto seg) {
            return std::string_view(seg.begin(), seg.end()) == "..";
        });
        // Trimmed, a token with white space inside falls apart into several pieces.
        if (climbs || util::split_white_space(token).size() != 1) continue;
        out.emplace_back(token);
    }
    return out;
}

std::vector<std::string> declared_scope_paths(const verify::VerifyManifest& manifest,
                                              std::string_view description) {
    std::vector<std::string> out;
    for (const auto piece : std::views::split(description, '\n')) {
        std::string_view line(piece.begin(), piece.end());
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string lower = util::to_lower(line);
        if (!lower.contains("только") && !lower.contains("only")) continue;
        for (std::string& token : backticked_path_tokens(line)) {
            // Each token is judged alone, so one in both scopes comes out as contract and is
            // dropped without affecting its neighbours.
            if (paths_in_scope(manifest, {token}) == VerifyProfile::docs_content) {
                out.push_back(std::move(token));
            }
        }
    }
    return out;
}

DeclaredDocsScope pre_profile_scope(const std::filesystem::path& checkout,
                                    std::string_view description) {
    const auto manifest = verify::load_verify_manifest(checkout);
    if (!manifest) {
        return {.reason = "verify manifest не прочитан для pre-profile: " + manifest.error()};
    }
    std::vector<std::string> paths = declared_scope_paths(*manifest, description);
    std::ranges::sort(paths);
    paths.erase(std::ranges::unique(paths).begin(), paths.end());
    if (paths.empty() || paths_in_scope(*manifest, paths) != VerifyProfile::docs_content) {
        return {.reason = "нет явного exclusive docs-content scope"};
    }
    // Initializers run in the order written, so the reason is formatted before `paths` is moved
    // away. Reading through `docs_content` needs no check: the docs-content verdict is impossible
    // without that recipe.
    DeclaredDocsScope scope{
        .reason = fmt::format("явный docs-content scope: {}", fmt::join(paths, ", ")),
        .pre_profile = VerifyProfile::docs_content,
        .paths = std::move(paths),
        .executor_model = manifest->profiles.docs_content->executor_model,
    };
    if (scope.executor_model) {
        auto resolved = transport::resolve_model_alias(*scope.executor_model);
        if (!resolved) return {.reason = "executor_model профиля невалиден — standard/full"};
        scope.executor_model = std::move(*resolved);
    }
    return scope;
}

DeclaredDocsScope declare_issue_scope(std::vector<ProofIssueFact>& telemetry,
                                      std::string_view issue, const std::filesystem::path& checkout,
                                      std::string_view description) {
    DeclaredDocsScope scope = pre_profile_scope(checkout, description);
    record_proof_profile(telemetry, issue, verify::verify_profile_name(scope.pre_profile),
                         scope.reason);
    return scope;
}

}  // namespace kivo_core::scheduler
