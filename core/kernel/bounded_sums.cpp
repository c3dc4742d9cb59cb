#include "core/kernel/bounded_sums.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quillet {

namespace {

// Template moments of some of a plan's runs: pixels, their sum and their sum of squares.
struct Moments {
    std::uint64_t n = 0, sum = 0, sum_sq = 0;
};

// m and the moments of runs [from, to).
Moments add_moments(Moments m, const TemplatePlan& plan, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
        const PlanRun& run = plan.runs[i];
        m.n += run.len;
        for (std::uint32_t p = 0; p < (run.len + 1) / 2; ++p) {
            const std::uint64_t lo = static_cast<std::uint32_t>(plan.pairs[run.pairs + p]) & 0xffff;
            const std::uint64_t hi = static_cast<std::uint32_t>(plan.pairs[run.pairs + p]) >> 16;
            m.sum += lo + hi;
            m.sum_sq += lo * lo + hi * hi;
        }
    }
    return m;
}

// The plan's runs [first, last), their blocks cut where a part begins or ends; `done` holds the
// moments of runs [0, last), and the plan's own those of all of them.
PlanSplit::Part part_of(const TemplatePlan& plan, std::uint32_t first, std::uint32_t last, const Moments& done) {
    PlanSplit::Part part{first, {}, plan.n - done.n, plan.sum - done.sum, plan.sum_sq - done.sum_sq};
    for (std::uint32_t end : plan.block_ends)
        if (end > first && end < last) part.ends.push_back(end - first);
    part.ends.push_back(last - first);
    return part;
}

PlanSpans spans(const TemplatePlan& plan, const PlanSplit::Part& part) {
    return PlanSpans{plan.runs.data() + part.first_run, plan.pairs.data(), part.ends.data(), part.ends.size()};
}

// The first run after the runs that hold `share` of the plan's pixels, at least one run past
// `from` and one before the last.
std::uint32_t cut_at(const TemplatePlan& plan, double share, std::uint32_t from) {
    const double pixels = static_cast<double>(plan.n) * share;
    std::uint64_t n = 0;
    for (std::uint32_t r = 0; r <= from; ++r) n += plan.runs[r].len;
    std::uint32_t cut = from + 1;
    while (cut + 1 < plan.runs.size() && static_cast<double>(n) < pixels) n += plan.runs[cut++].len;
    return cut;
}

}  // namespace

PlanSplit split_plan(const TemplatePlan& plan, float floor) {
    const auto runs = static_cast<std::uint32_t>(plan.runs.size());
    if (runs < 2) return PlanSplit{{part_of(plan, 0, runs, Moments{plan.n, plan.sum, plan.sum_sq})}};
    const double first = std::clamp(4.0 * (1.0 - double{floor}), 1.0 / 16, 1.0 / 2);
    std::vector<std::uint32_t> cuts{0, cut_at(plan, first, 0)};
    if (first <= 0.25 && cuts.back() + 1 < runs) cuts.push_back(cut_at(plan, 0.5, cuts.back()));
    PlanSplit split;
    Moments done;
    for (std::size_t i = 1; i < cuts.size(); ++i) {
        done = add_moments(done, plan, cuts[i - 1], cuts[i]);
        split.parts.push_back(part_of(plan, cuts[i - 1], cuts[i], done));
    }
    split.parts.push_back(part_of(plan, cuts.back(), runs, Moments{plan.n, plan.sum, plan.sum_sq}));
    return split;
}

void bounded_row_sums(WindowSumsRow kernel, const PreparedRow* rows, const TemplatePlan& plan, const PlanSplit& split,
                      std::size_t count, float floor, WindowSums* out, BoundScratch& scratch) {
    if (split.parts.size() == 1) return kernel(rows, spans(plan, split.parts[0]), count, out);
    const std::size_t room = (count + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
    scratch.known.resize(room);
    scratch.whole.resize(room);
    scratch.part.resize(room);
    kernel(rows, spans(plan, split.parts[0]), count, scratch.known.data());
    PlanSpans image_sums{plan.runs.data(), nullptr, plan.block_ends.data(), plan.block_ends.size()};
    kernel(rows, image_sums, count, scratch.whole.data());
    scratch.needed.resize(count);
    std::iota(scratch.needed.begin(), scratch.needed.end(), std::size_t{0});
    scratch.rows.resize(plan.height);
    const double n = static_cast<double>(plan.n), st = static_cast<double>(plan.sum);
    for (std::size_t p = 0; p + 1 < split.parts.size(); ++p) {
        // With the rest's centred sums T = m Stt - St^2 and V = m Svv - Sv^2 over its m pixels, its
        // sum of t * v is at most (St Sv + sqrt(T V)) / m, so C = n Stv - St Sv is at most
        // (X + n sqrt(T V)) / m with X = m n Stv_known + n St_rest Sv_rest - m St Sv. A placement
        // stays unless that is below floor * sqrt(A * B) by more than 1e-6 of it (the score's own
        // roundings are far smaller) and than the roundings of these doubles (X's terms each carry
        // a relative 2^-52 at most, 2^-40 of their magnitudes bounds them all).
        const PlanSplit::Part& done = split.parts[p];
        const double m = static_cast<double>(done.rest_n), st_rest = static_cast<double>(done.rest_sum);
        const double rest_t = m * static_cast<double>(done.rest_sum_sq) - st_rest * st_rest;
        const double reach = (1.0 - 1e-6) * double{floor} * m * std::sqrt(plan.var_t);
        scratch.kept.clear();
        for (std::size_t x : scratch.needed) {
            const WindowSums &k = scratch.known[x], &w = scratch.whole[x];
            const double sv = static_cast<double>(w.sv), svv = static_cast<double>(w.svv);
            const double sv_rest = static_cast<double>(w.sv - k.sv), svv_rest = static_cast<double>(w.svv - k.svv);
            const double b = n * svv - sv * sv;
            if (!(b > 0.0)) continue;
            const double terms[] = {m * n * static_cast<double>(k.stv), n * st_rest * sv_rest, m * st * sv};
            const double x_part = terms[0] + terms[1] - terms[2];
            const double gap = reach * std::sqrt(b) - x_part - 0x1p-40 * (terms[0] + terms[1] + terms[2]);
            // Stays when n sqrt(T V) >= gap.
            if (gap > 0.0 && n * n * rest_t * std::max(0.0, m * svv_rest - sv_rest * sv_rest) * (1.0 + 0x1p-40) < gap * gap) continue;
            scratch.kept.push_back(x);
        }
        std::swap(scratch.needed, scratch.kept);
        // The next part's products for the placements that stay, in stretches that take the
        // placements between them along where that costs less than another pass.
        const PlanSpans next = spans(plan, split.parts[p + 1]);
        for (std::size_t i = 0; i < scratch.needed.size();) {
            const std::size_t lo = scratch.needed[i], first = i;
            while (i + 1 < scratch.needed.size() && scratch.needed[i + 1] - scratch.needed[i] <= 2 * kMaxLanes) ++i;
            const std::size_t hi = scratch.needed[i++];
            for (std::size_t j = 0; j < plan.height; ++j)
                scratch.rows[j] = PreparedRow{rows[j].pairs + lo, rows[j].sum + lo, rows[j].sum_sq + lo, rows[j].pixels + lo};
            kernel(scratch.rows.data(), next, hi - lo + 1, scratch.part.data());
            for (std::size_t j = first; j < i; ++j) {
                WindowSums& k = scratch.known[scratch.needed[j]];
                const WindowSums& add = scratch.part[scratch.needed[j] - lo];
                k = WindowSums{k.sv + add.sv, k.svv + add.svv, k.stv + add.stv};
            }
        }
    }
    std::fill(out, out + count, WindowSums{});
    for (std::size_t x : scratch.needed) out[x] = scratch.known[x];
}

}  // namespace quillet
