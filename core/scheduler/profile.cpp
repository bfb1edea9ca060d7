#include "core/scheduler/profile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <ranges>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/proof_telemetry.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/runner_texts.h"
#include "core/util/mutex.h"
#include "core/util/redact.h"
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

// Most characters of the changed files' names that the "proof-profile" row quotes.
constexpr std::size_t kJournalFilesChars = 400;

// A rename is listed as its old path and its new one: both are the branch's change.
std::vector<std::string> changed_names_args(std::string_view base) {
    return {"diff", "--name-only", "--no-renames", "-z", std::string(base) + "...HEAD"};
}

// The commits "main...HEAD" is taken between in a worktree, as its files give them.
struct DiffKey {
    std::string worktree;
    std::string main;
    std::string head;
    bool operator==(const DiffKey&) const = default;
};

std::optional<DiffKey> diff_key(const std::filesystem::path& worktree) {
    std::optional<std::string> main = branch_commit_from_files(worktree.native(), "main");
    if (!main) return std::nullopt;
    std::optional<std::string> head = head_commit_from_files(worktree.native());
    if (!head) return std::nullopt;
    return DiffKey{
        .worktree = worktree.native(), .main = std::move(*main), .head = std::move(*head)};
}

// The list "main...HEAD" gives depends on the two commits alone: an issue measures it after its
// work and again after a rebase that nearly always leaves both where they were, so the second
// reading is the first one's answer. Worktrees run side by side, hence a few entries.
struct ChangedFilesMemo {
    static constexpr std::size_t kEntries = 8;
    util::Mutex mu{"changed files memo lock"};
    std::deque<std::pair<DiffKey, std::vector<std::string>>> entries GUARDED_BY(mu);
};

ChangedFilesMemo& changed_files_memo() {
    static ChangedFilesMemo memo;
    return memo;
}

std::optional<std::vector<std::string>> remembered_changed_files(const DiffKey& key) {
    ChangedFilesMemo& memo = changed_files_memo();
    util::MutexLock lock(memo.mu);
    const auto it =
        std::ranges::find_if(memo.entries, [&](const auto& entry) { return entry.first == key; });
    if (it == memo.entries.end()) return std::nullopt;
    return it->second;
}

void remember_changed_files(DiffKey key, std::vector<std::string> files) {
    ChangedFilesMemo& memo = changed_files_memo();
    util::MutexLock lock(memo.mu);
    std::erase_if(memo.entries, [&](const auto& entry) { return entry.first == key; });
    if (memo.entries.size() == ChangedFilesMemo::kEntries) memo.entries.pop_front();
    memo.entries.emplace_back(std::move(key), std::move(files));
}

}  // namespace

std::optional<std::vector<std::string>> changed_files_vs_main(const std::filesystem::path& worktree,
                                                              const GitBound& bound) {
    const std::optional<DiffKey> key = diff_key(worktree);
    if (key) {
        if (auto files = remembered_changed_files(*key)) return files;
    }
    // "main...HEAD" is the diff from the merge base of main and HEAD, the very base the first
    // candidate gives: one git reads the list whenever main has a merge base with HEAD. Only
    // when it has none does the base go through the candidates one by one.
    std::optional<std::string> diff = profile_git(worktree.native(), changed_names_args("main"), bound);
    const bool from_main = diff.has_value();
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
    // A commit that moved while git ran may or may not be in its answer: keep only an answer
    // both readings of the commits agree on.
    if (from_main && key && diff_key(worktree) == key) remember_changed_files(*key, files);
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
    // The names are the agent's choice: as many as it liked, saying what it liked.
    const std::string files =
        util::collapse_redact_cut(fmt::format("{}", fmt::join(selection.files, ", ")),
                                  util::kCheckDetailsHiddenNotice, kJournalFilesChars);
    record_journal(context, texts::kProofProfile,
                   fmt::format(texts::kProofProfileText, issue, label, files, selection.reason));
    return selection;
}

}  // namespace kivo_core::scheduler
