/*
 * Words the error for display: a message passes through unchanged, while a known wait is cut to
 * whole seconds, so 1500400 ms reads as 1500.
 */
#include "core/linear/issue_source_error.h"

namespace kivo_core::scheduler {

std::string IssueSourceError::to_string() const {
    if (const auto* m = std::get_if<Message>(&value)) return m->text;
    const auto& r = std::get<RateLimited>(value);
    if (!r.retry_after) return "linear rate limit";
    return fmt::format("linear rate limit: окно ещё {} с",
                       std::chrono::duration_cast<std::chrono::seconds>(*r.retry_after).count());
}

}  // namespace kivo_core::scheduler
