#pragma once

#include <functional>
#include <initializer_list>

namespace kivo_core::util {

// Runs every call at once, the first on the calling thread and each other on a thread of its
// own, and returns once all have returned. For blocking reads that do not depend on one another
// (git processes reading one state of a tree): their wall time is the longest one's instead of
// the sum. A call must not throw, and each must write only what no other call touches. When
// no thread can be had, the calls left run one after another on the caller's thread.
void side_by_side(std::initializer_list<std::function<void()>> calls);

}  // namespace kivo_core::util
