#include "core/scheduler/profile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/proof_telemetry.h"
#include "core/scheduler/runner_texts.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

VerifyProfile stronger_profile(VerifyProfile a, VerifyProfile b) {
    if (a == VerifyProfile::full || b == VerifyProfile::full) return VerifyProfile::full;
    if (a == VerifyProfile::contract || b == VerifyProfile::contract) {
        return VerifyProfile::contract;
    }
    return VerifyProfile::docs_content;
}

std::optional<std::string> profile_git(std::string_view dir, const std::vector<std::string>& args,
                                       const GitBound& bound) {
    return review_git(dir, args, bound);
}

namespace {

// A rename is listed as its old path and its new one: both are the branch's change.
std::vector<std::string> changed_names_args(std::string_view base) {
    return {"diff", "--name-only", "--no-renames", "-z", std::string(base) + "...HEAD"};
}

}  // namespace

std::optional<std::vector<std::string>> changed_files_vs_main(const std::filesystem::path& worktree,
                                                              const GitBound& bound) {
    // "main...HEAD" is the diff from the merge base of main and HEAD, the very base the first
    // candidate gives: one git reads the list whenever main has a merge base with HEAD. Only
    // when it has none does the base go through the candidates one by one.
    std::optional<std::string> diff = profile_git(worktree.native(), changed_names_args("main"), bound);
    if (!diff) {
        std::optional<std::string> base;
        for (const char* candidate : {"main", "origin/main"}) {
            if (auto out = profile_git(worktree.native(), {"merge-base", candidate, "HEAD"}, bound)) {
                if (const auto trimmed = util::trim(*out); !trimmed.empty()) {
                    base = std::string(trimmed);
                    break;
                }
            }
        }
        if (!base) return std::nullopt;
        diff = profile_git(worktree.native(), changed_names_args(*base), bound);
    }
    if (!diff) return std::nullopt;
    std::vector<std::string> files;
    for (const auto piece : std::views::split(*diff, '\0')) {
        if (!piece.empty()) files.emplace_back(piece.begin(), piece.end());
    }
    std::ranges::sort(files);
    return files;
}

ProfileSelection select_diff_profile(const verify::VerifyManifest& manifest,
                                     const DeclaredDocsScope& declared,
                                     std::vector<std::string> files) {
    const VerifyProfile verdict = paths_in_scope(manifest, files);
    const bool leaves_declared =
        declared.pre_profile == VerifyProfile::docs_content &&
        std::ranges::any_of(files, [&](const std::string& f) {
            return std::ranges::find(declared.paths, f) == declared.paths.end();
        });
    if (leaves_declared) {
        return {.files = std::move(files),
                .reason = "committed diff вышел за заявленный docs-scope",
                .profile = VerifyProfile::full};
    }
    std::string reason;
    switch (verdict) {
        case VerifyProfile::full:
            reason = "неизвестная/смешанная поверхность — full fallback";
            break;
        case VerifyProfile::docs_content:
            reason = "committed diff целиком docs-content";
            break;
        case VerifyProfile::contract:
            reason = "committed diff затрагивает agent/product contract";
            break;
    }
    return {.files = std::move(files), .reason = std::move(reason), .profile = verdict};
}

ProfileSelection measure_diff_profile(const RunnerContext& context, std::string_view repo,
                                      const std::filesystem::path& worktree,
                                      const std::optional<DeclaredDocsScope>& declared,
                                      std::string_view manifest_fallback,
                                      std::string_view diff_fallback) {
    const DeclaredDocsScope scope =
        declared.value_or(DeclaredDocsScope{.reason = "pre-profile отсутствует"});
    ProfileSelection selection;
    const auto manifest = verify::load_verify_manifest(repo_checkout_path(context, repo));
    if (!manifest) {
        selection.reason = std::string(manifest_fallback) + manifest.error();
    } else if (auto files = changed_files_vs_main(
                   worktree, {.limit = kProfileGitLimit, .stop = context.stop});
               !files) {
        selection.reason = std::string(diff_fallback);
    } else {
        selection = select_diff_profile(*manifest, scope, std::move(*files));
    }
    return selection;
}

ProfileSelection measure_profile_before_review(const RunnerContext& context, std::string_view repo,
                                               const std::filesystem::path& worktree,
                                               const std::optional<DeclaredDocsScope>& declared) {
    return measure_diff_profile(context, repo, worktree, declared,
                                "verify manifest не читается — full fallback: ",
                                "committed diff не читается — full fallback");
}

std::expected<ProfileSelection, SchedulerError> select_profile_before_review(
    const RunnerContext& context, std::vector<ProofIssueFact>& telemetry, std::string_view issue,
    std::string_view repo, const std::filesystem::path& worktree,
    const std::optional<DeclaredDocsScope>& declared, std::optional<ProfileSelection> measured) {
    const ProfileSelection selection = measured ? std::move(*measured)
                                                : measure_profile_before_review(
                                                      context, repo, worktree, declared);
    if (context.stop.stop_requested()) return run_stopped();
    const std::string_view label = verify::verify_profile_name(selection.profile);
    record_proof_profile(telemetry, issue, label, selection.reason);
    record_journal(context, texts::kProofProfile,
                   fmt::format(texts::kProofProfileText, issue, label,
                               fmt::join(selection.files, ", "), selection.reason));
    return selection;
}

}  // namespace kivo_core::scheduler
