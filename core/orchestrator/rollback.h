#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "core/util/wait.h"

namespace kivo_core::orchestrator {

// What the watchdog asks to be rolled back before it restarts a session in place.
struct RollbackRequest {
    std::string dir;
    std::string issue;
    // The worktree's HEAD when the scheduler started this session of the work item: the work
    // of earlier sessions is below it, so no rollback goes below it. None when not recorded.
    std::optional<std::string> start_commit = std::nullopt;
};

// Puts a session's working directory back to its last known-good state before the watchdog
// restarts the session in place. The daemon builds one and hands it to the orchestrator.
class RollbackProvider {
public:
    virtual ~RollbackProvider() = default;

    // Blocks until the request's directory is rolled back, or until `stop` or `deadline` cuts
    // the work off (its child processes killed): one line saying what was done, or the error
    // text. Called off the orchestrator's thread.
    virtual std::expected<std::string, std::string> rollback(const RollbackRequest& request,
                                                             std::stop_token stop,
                                                             util::Deadline deadline) = 0;
};

}  // namespace kivo_core::orchestrator
