#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kivo_core::orchestrator {

// Puts a session's working directory back to its last known-good state before the watchdog
// restarts the session in place. The daemon builds one and hands it to the orchestrator.
class RollbackProvider {
public:
    virtual ~RollbackProvider() = default;

    // Blocks until `dir` is rolled back for the work of `issue`: one line saying what was done,
    // or the error text.
    virtual std::expected<std::string, std::string> rollback(std::string_view dir,
                                                             std::string_view issue) = 0;
};

}  // namespace kivo_core::orchestrator
