#include "core/util/side_by_side.h"

#include <thread>
#include <vector>

namespace kivo_core::util {

void side_by_side(std::initializer_list<std::function<void()>> calls) {
    if (calls.size() == 0) return;
    std::vector<std::jthread> others;
    others.reserve(calls.size() - 1);
    for (auto it = calls.begin() + 1; it != calls.end(); ++it) others.emplace_back(*it);
    (*calls.begin())();
    // The threads join as `others` goes.
}

}  // namespace kivo_core::util
