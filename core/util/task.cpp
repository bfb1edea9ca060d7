/*
 * Turns the exception that ended a task's body into text and an error log entry, for the thread
 * function that `spawn` starts.
 */
#include "core/util/task.h"

#include <stdexcept>

#include "core/util/log.h"

namespace kivo_core::util {

std::optional<std::string> exception_text(std::exception_ptr e) {
    try {
        // `e` must hold an exception: rethrowing a null pointer is undefined behaviour.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return std::nullopt;
}

namespace detail {

std::optional<std::string> log_task_failure(std::string_view name, std::exception_ptr e) {
    std::optional<std::string> what = exception_text(e);
    log::error(name, "task failed", {{"error", what.value_or("unknown exception")}});
    return what;
}

}  // namespace detail
}  // namespace kivo_core::util
