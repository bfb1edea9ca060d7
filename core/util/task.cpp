#include "core/util/task.h"

#include <stdexcept>

#include "core/util/log.h"

namespace kivo_core::util::detail {

std::optional<std::string> log_task_failure(std::string_view name, std::exception_ptr e) {
    std::optional<std::string> what;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    log::error(name, "task failed", {{"error", what.value_or("unknown exception")}});
    return what;
}

}  // namespace kivo_core::util::detail
