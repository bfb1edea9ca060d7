/*
 * Maps each wait error to fixed text, and a value outside the enumeration to "unknown".
 */
#include "core/util/wait.h"

namespace kivo_core::util {

std::string_view to_string(WaitError e) {
    switch (e) {
        case WaitError::closed: return "closed";
        case WaitError::timed_out: return "timed out";
        case WaitError::stopped: return "stopped";
    }
    return "unknown";
}

}  // namespace kivo_core::util
