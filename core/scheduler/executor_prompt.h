#pragma once

// The prompt of a work item's executor session: what to do (the docs-content instructions for
// an issue with an explicit docs scope, else the executor command with the identifier), how
// autonomous the session is, the ship control when the run merges itself, and what the last
// proof said when there is something: a failed verification's reason or a refusal's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/linear/issue.h"

namespace kivo_core::scheduler {

// The executor command of a run that names none.
inline constexpr std::string_view kDefaultExecutorCommand = "/linear:work";

// The paragraph every executor prompt carries after its task.
extern const std::string_view kAutonomyParagraph;
// The paragraph of a run that merges itself; ends with the ship-control marker.
extern const std::string_view kShipControlParagraph;

// What the last proof of an issue told its next executor, under a heading of its kind: the
// reason a verification failed (or the session's Done was not believed), or why the proof
// refused to judge the tree at all.
struct FixFeedback {
    enum class Kind : std::uint8_t { verify_failed, proof_refused };
    Kind kind = Kind::verify_failed;
    std::string text{};
    bool operator==(const FixFeedback&) const = default;
};

// What the prompt is made of.
struct ExecutorPromptParts {
    bool docs_content = false;  // the issue declared an explicit docs-content scope
    std::string_view executor_command = kDefaultExecutorCommand;
    bool merge_enabled = false;
    std::optional<FixFeedback> verify_feedback{};
};

// The executor prompt of `issue` worked in `dir`.
std::string executor_prompt(const linear::LinearIssue& issue, const std::filesystem::path& dir,
                            const ExecutorPromptParts& parts);

}  // namespace kivo_core::scheduler
