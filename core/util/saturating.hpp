// Unsigned arithmetic that stops at the type's largest value instead of wrapping. Counts and
// bounds derived from settings use it: a result too large to hold means "more than there can
// be", which every caller treats as "all of them".
#pragma once

#include <concepts>
#include <limits>

namespace quillet {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
    T sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
    T product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

}  // namespace quillet
