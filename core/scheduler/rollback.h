#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/orchestrator/rollback.h"

// Rolling a work item's worktree back to the last commit of its hand-off note: the state the
// agent last declared good. Only an isolated worktree is ever touched.
namespace kivo_core::scheduler {

// Resets `dir` hard to the last commit that touched ".handoff/<key>.md", or to HEAD when none
// did; leaves a repository's main checkout alone, and resets nothing when git cannot tell
// whether `dir` is one. What was done, or git's error text.
std::expected<std::string, std::string> rollback_to_last_green(std::string_view dir,
                                                               std::string_view key);

// The orchestrator's rollback provider over rollback_to_last_green; stateless.
class HandoffRollback final : public orchestrator::RollbackProvider {
public:
    std::expected<std::string, std::string> rollback(std::string_view dir,
                                                     std::string_view issue) override;
};

}  // namespace kivo_core::scheduler
