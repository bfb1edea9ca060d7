#include "core/util/side_by_side.h"

#include <system_error>
#include <thread>
#include <vector>

namespace kivo_core::util {

void side_by_side(std::initializer_list<std::function<void()>> calls) {
    if (calls.size() == 0) return;
    std::vector<std::jthread> others;
    others.reserve(calls.size() - 1);
    // A thread the system cannot give (out of threads or memory) only costs the time saved:
    // that call runs on the caller's thread after the first.
    std::vector<const std::function<void()>*> inline_calls;
    for (auto it = calls.begin() + 1; it != calls.end(); ++it) {
        try {
            others.emplace_back(*it);
        } catch (const std::system_error&) {
            inline_calls.push_back(&*it);
        }
    }
    (*calls.begin())();
    for (const auto* call : inline_calls) (*call)();
    // The threads join as `others` goes.
}

}  // namespace kivo_core::util
