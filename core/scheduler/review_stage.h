#pragma once

// Review of a work item's committed diff before its deterministic verification: rounds of an
// independent reviewer, each with findings answered by a fix session of the coding agent,
// until the review is clean, the round cap is used up, or a fix session changed nothing (the
// agent's argument wins). The stage never holds a work item back on the reviewer's account:
// every review outcome is success; only the orchestrator's channels going away (or the run
// being stopped) end it with an error. Every decision is journalled and shown as a wave event
// of the issue's session.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/fingerprint.h"
#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"

namespace kivo_core::scheduler {

// What a person should be told of a review that gave no verdict to stand by: the reviewer was
// unavailable, or findings were still open when the round cap was used up. None when the
// review was clean, ended in a stalemate, or did not apply.
using ReviewNotice = std::optional<std::string>;

// Runs the review rounds of `issue` on the checkout `worktree`; fix sessions are spawned with
// `repo` and `issue`. Success at once, with nothing journalled, when the run has no reviewer
// or review is off. `head`, when given, is the worktree's HEAD as the caller read it with
// nothing run in the worktree since: the first round's state is taken at it. `state`, when
// given, is review_state of the worktree as the caller read it with nothing run there since;
// it stands for the first round's state unless it names another HEAD than `head`.
std::expected<ReviewNotice, SchedulerError> run_review_stage(
    RunnerContext& context, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree, std::optional<std::string> head = std::nullopt,
    std::optional<ReviewState> state = std::nullopt);

// Appends `notice`, a review notice of `issue`, to the run's `escalations`; a review that did
// not happen is told once per issue, however many of its fix waves meet an unavailable
// reviewer.
void add_review_notice(std::vector<std::string>& escalations, std::string_view issue,
                       std::string notice);

// The review of a docs-content change: one light semantic review, which replaces the rounds
// when it is clean; without a reviewer, with review off, findings or an unavailable reviewer,
// the rounds of run_review_stage follow.
std::expected<ReviewNotice, SchedulerError> run_docs_content_review(
    RunnerContext& context, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree);

// The fix session's prompt for `issue` with the round's `findings` (without the ship-control
// ending, which the session driver adds).
std::string review_fix_prompt(std::string_view issue, std::string_view findings);

// A reviewer error as the wave event shows it: white space collapsed, cut to 160 bytes at a
// character boundary and followed by "…" when longer.
std::string short_reviewer_error(std::string_view error);

}  // namespace kivo_core::scheduler
