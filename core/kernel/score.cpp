#include "core/kernel/score.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

namespace {

// Below this many pixels every n * sum and sum * sum term is below 2^62.
constexpr std::uint64_t kMaxPixelsFor64Bits = std::uint64_t{1} << 23;

struct Moments {
    double b;  // n * Svv - Sv^2
    double c;  // n * Stv - St * Sv
};

// Each exact integer is rounded once to the nearest double.
template <class I>
Moments moments(const TemplatePlan& plan, const WindowSums& s) {
    const I n = static_cast<I>(plan.n), sv = static_cast<I>(s.sv);
    const I b = n * static_cast<I>(s.svv) - sv * sv;
    const I c = n * static_cast<I>(s.stv) - static_cast<I>(plan.sum) * sv;
    return {static_cast<double>(b), static_cast<double>(c)};
}

}  // namespace

float zncc_score(const TemplatePlan& plan, const WindowSums& s, float min_var_i) {
    const Moments m = plan.n < kMaxPixelsFor64Bits ? moments<std::int64_t>(plan, s) : moments<__int128>(plan, s);
    const double var_i = m.b / static_cast<double>(plan.n);
    if (var_i <= static_cast<double>(min_var_i)) return kNoScore;
    const double score = m.c / std::sqrt(plan.var_t * m.b);
    if (!std::isfinite(score)) return kNoScore;
    return static_cast<float>(std::clamp(score, -1.0, 1.0));
}

float ssd_score(const TemplatePlan& plan, const WindowSums& s) {
    // D = Stt + Svv - 2 Stv = sum (v - t)^2, never negative.
    const std::uint64_t d = plan.sum_sq + s.svv - 2 * s.stv;
    return -static_cast<float>(d);
}

}  // namespace quillet
