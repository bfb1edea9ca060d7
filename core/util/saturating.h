#pragma once

#include <concepts>
#include <limits>

// Sums of counts read from stored or agent-reported data: a total past the type's range stays
// at its maximum instead of wrapping to a small number (or, for signed types, being undefined).
namespace kivo_core::util {

// a + b, clamped to the largest value of T.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
    T sum{};
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

// Adds `b` to `total` in place, clamped as saturating_add.
template <std::unsigned_integral T>
constexpr void saturating_add_to(T& total, T b) {
    total = saturating_add(total, b);
}

}  // namespace kivo_core::util
