#include "core/util/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kivo_core::util {

void fatal(std::string_view text) {
    // One write, no allocation beyond the line itself: the process may be in any state.
    std::string line = "fatal: ";
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    std::abort();
}

}  // namespace kivo_core::util
