#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/orchestrator/rollback.h"
#include "core/util/wait.h"

// Rolling a work item's worktree back to the last commit of its hand-off note: the state the
// agent last declared good. Only an isolated worktree is ever touched.
namespace kivo_core::scheduler {

// Resets `dir` hard to the last commit that touched ".handoff/<key>.md", or to HEAD when none
// did; leaves a repository's main checkout alone, and resets nothing when git cannot tell
// whether `dir` is one. With `start_commit` (HEAD when the session began) the reset never goes
// below it: a note older than the start gives the start instead, and a start that is no longer
// in HEAD's history (rewritten since) keeps HEAD. Every git run shares `deadline` and ends on
// `stop`. What was done, or git's error text.
std::expected<std::string, std::string> rollback_to_last_green(
    std::string_view dir, std::string_view key, const std::optional<std::string>& start_commit = std::nullopt,
    std::stop_token stop = {}, util::Deadline deadline = {});

// The orchestrator's rollback provider over rollback_to_last_green; stateless.
class HandoffRollback final : public orchestrator::RollbackProvider {
public:
    std::expected<std::string, std::string> rollback(const orchestrator::RollbackRequest& request,
                                                     std::stop_token stop,
                                                     util::Deadline deadline) override;
};

}  // namespace kivo_core::scheduler
