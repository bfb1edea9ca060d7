#pragma once

#include <cstdint>
#include <string>

namespace kivo_core::store {

// One operator request awaiting an answer: a row of `pending_questions` without its run id
// (the table keeps `session_key` in its column `repo` and `verification` in `why`), and an
// entry of the orchestrator's pending list. It stores no kind: readers derive it.
struct PendingRequest {
    std::string request_id;
    std::string session_key;
    std::string issue;
    std::string prompt;
    std::string verification;
    int64_t seq = 0;
    int64_t requested_at = 0;  // Unix seconds; 0 = no recorded time

    bool operator==(const PendingRequest&) const = default;
};

}  // namespace kivo_core::store
