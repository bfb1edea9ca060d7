#pragma once

// The second opinion on a work item's committed changes: the external `codex` program,
// run read-only in the item's checkout, reviews the branch's diff against its base and its
// answer becomes a verdict. One reviewer is built per goal launch and shared read-only by the
// goal's work items; every call is independent and starts its own child processes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scheduler/scheduler_error.h"

namespace kivo_core::scheduler {

// The exact answer line that marks a clean review.
inline constexpr std::string_view kNoIssuesMarker = "NO ISSUES FOUND";

// Captured output kept per pipe of one codex run (its end): a codex that prints without end
// cannot exhaust the daemon.
inline constexpr std::size_t kReviewerKeptOutputBytes = 8 * 1024 * 1024;
// Findings handed on keep their last this many bytes; an unsuccessful run's error output
// its last kReviewerErrorBytes.
inline constexpr std::size_t kReviewerFindingsBytes = 16384;
inline constexpr std::size_t kReviewerErrorBytes = 2048;

struct ReviewVerdict {
    enum class Kind : std::uint8_t {
        Clean,
        Findings,  // `text`: the reviewer's answer, bounded
        Error,     // `text`: a one-line reason; the review stage treats it as "unavailable"
    };
    Kind kind = Kind::Clean;
    std::string text{};

    static ReviewVerdict clean() { return {Kind::Clean, {}}; }
    static ReviewVerdict findings(std::string text) { return {Kind::Findings, std::move(text)}; }
    static ReviewVerdict error(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(const ReviewVerdict&) const = default;
};

// A branch's review base as the caller has just read it (`base` none: the branch has none).
struct ReviewBase {
    std::optional<std::string> base;
};

// What the review stage asks. Both calls block until the verdict is known; a stop kills
// every child the call started and yields Stopped (there is no verdict then).
class Reviewer {
  public:
    virtual ~Reviewer() = default;

    // A full code review of `issue`'s committed changes in `worktree`; `previous_round` is
    // the previous round's context (absent in the first round). `known_base`, when given, is
    // the branch's base as read with nothing run in the worktree since; otherwise the
    // reviewer reads it.
    virtual std::expected<ReviewVerdict, SchedulerError> review_round(
        std::string_view issue, const std::filesystem::path& worktree,
        const std::optional<std::string>& previous_round,
        const std::optional<ReviewBase>& known_base, std::stop_token stop) const = 0;

    // The light semantic review of a docs-content change.
    virtual std::expected<ReviewVerdict, SchedulerError> review_docs_content(
        std::string_view issue, const std::filesystem::path& worktree,
        std::stop_token stop) const = 0;
};

class CodexReviewer final : public Reviewer {
  public:
    // The `codex` program (none: it was not found at launch), the model for "-m" (none: no
    // "-m"), and the limit of one codex run: start, run and output together.
    CodexReviewer(std::optional<std::string> codex_bin, std::optional<std::string> model,
                  std::chrono::milliseconds timeout);

    const std::optional<std::string>& codex_bin() const { return codex_bin_; }
    const std::optional<std::string>& model() const { return model_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    std::expected<ReviewVerdict, SchedulerError> review_round(
        std::string_view issue, const std::filesystem::path& worktree,
        const std::optional<std::string>& previous_round,
        const std::optional<ReviewBase>& known_base, std::stop_token stop) const override;
    std::expected<ReviewVerdict, SchedulerError> review_docs_content(
        std::string_view issue, const std::filesystem::path& worktree,
        std::stop_token stop) const override;

  private:
    std::optional<std::string> codex_bin_;
    std::optional<std::string> model_;
    std::chrono::milliseconds timeout_;
};

// The prompt of one review: the docs paragraph, or the code review text followed, when
// `context` is present, by the previous round's context and the instruction about it.
std::string review_prompt(std::string_view issue, std::string_view diff_description, bool docs,
                          const std::optional<std::string>& context);

// The arguments of one codex run: "exec", ["-m", model], "--sandbox", "read-only",
// "--skip-git-repo-check", then "-": codex reads the prompt from its standard input.
std::vector<std::string> codex_args(const std::optional<std::string>& model);

// Finds the diff base (unless `known_base` gives it), builds the prompt and runs codex in
// `worktree` with the agents' scrubbed environment and the prompt on its standard input, then
// turns the run into a verdict. Without a codex program nothing is started. Stopped when
// `stop` is requested before the verdict is known.
std::expected<ReviewVerdict, SchedulerError> codex_review(
    const CodexReviewer& reviewer, std::string_view issue, const std::filesystem::path& worktree,
    bool docs, const std::optional<std::string>& context,
    const std::optional<ReviewBase>& known_base, std::stop_token stop);

// The verdict of a codex run that exited with status 0 and printed `out`.
ReviewVerdict verdict_of_answer(std::string_view out);

// The Error text of a codex run that ended unsuccessfully with `err` on standard error: the
// tail of `err`, or a notice instead when any of `err` may hold a credential.
std::string codex_exit_text(std::optional<int> exit_code, std::string_view err);

// A time limit as "600s", "1.5s" or "250ms".
std::string duration_text(std::chrono::milliseconds limit);

}  // namespace kivo_core::scheduler
