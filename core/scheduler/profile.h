#pragma once

// The proof profile of a work item's committed change: measured against the base branch and
// classified by the manifest's scopes, it decides how much review, coverage and verification
// the change gets. Whatever cannot be measured is proved in full.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/git_bounded.h"
#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/scope.h"
#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// How long one git run of the profile selection may take.
inline constexpr std::chrono::milliseconds kProfileGitLimit = std::chrono::seconds(15);

// The stronger of two profiles: full, then contract, then docs-content.
VerifyProfile stronger_profile(VerifyProfile a, VerifyProfile b);

// The chosen profile with its reason and the changed files it was chosen from.
struct ProfileSelection {
    std::vector<std::string> files{};  // repository-relative, sorted bytewise
    std::string reason{};
    VerifyProfile profile = VerifyProfile::full;
    bool operator==(const ProfileSelection&) const = default;
};

// `git` with `args` in `dir`, cut off at the bound (15 s unless told): its standard output,
// invalid UTF-8 replaced and untrimmed, when it exits with status 0 in time; otherwise none.
std::optional<std::string> profile_git(std::string_view dir, const std::vector<std::string>& args,
                                       const GitBound& bound = {.limit = kProfileGitLimit});

// The files the worktree's commits change since their merge base with "main", else with
// "origin/main": sorted bytewise, an empty list for no change; none when there is no base or
// git fails.
std::optional<std::vector<std::string>> changed_files_vs_main(const std::filesystem::path& worktree,
                                                              const GitBound& bound = {
                                                                  .limit = kProfileGitLimit});

// The profile of `files` under the manifest's scopes, held to the issue's declared docs
// scope: a change leaving it is full "committed diff вышел за заявленный docs-scope".
ProfileSelection select_diff_profile(const verify::VerifyManifest& manifest,
                                     const DeclaredDocsScope& declared,
                                     std::vector<std::string> files);

// The profile of the committed change in `worktree` against the manifest of repository
// `repo`'s checkout and the changed files, held to `declared` (none: "pre-profile
// отсутствует"). Full when the manifest cannot be read (reason `manifest_fallback` followed by
// the error) or the changed files cannot be (reason `diff_fallback`). Records nothing.
ProfileSelection measure_diff_profile(const RunnerContext& context, std::string_view repo,
                                      const std::filesystem::path& worktree,
                                      const std::optional<DeclaredDocsScope>& declared,
                                      std::string_view manifest_fallback,
                                      std::string_view diff_fallback);

// The profile of a committed change in `worktree` before its review: read from the manifest of
// repository `repo`'s checkout and the changed files (full with the reason when either cannot
// be read), held to `declared` (none: "pre-profile отсутствует"). Records nothing.
ProfileSelection measure_profile_before_review(const RunnerContext& context, std::string_view repo,
                                               const std::filesystem::path& worktree,
                                               const std::optional<DeclaredDocsScope>& declared);

// The profile of `issue`'s committed change before its review, as measure_profile_before_review
// reads it (or `measured`, when the caller has read it already), recorded in the proof
// telemetry and journalled as "proof-profile". Stopped, with nothing recorded, when the run is
// stopped meanwhile: a git cut short by the stop says nothing about the diff.
std::expected<ProfileSelection, SchedulerError> select_profile_before_review(
    const RunnerContext& context, std::vector<ProofIssueFact>& telemetry, std::string_view issue,
    std::string_view repo, const std::filesystem::path& worktree,
    const std::optional<DeclaredDocsScope>& declared,
    std::optional<ProfileSelection> measured = std::nullopt);

}  // namespace kivo_core::scheduler
