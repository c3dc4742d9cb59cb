#include "core/kernel/bounded_sums.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

namespace {

PlanSpans spans(const TemplatePlan& plan, std::uint32_t first_run, const std::vector<std::uint32_t>& ends) {
    return PlanSpans{plan.runs.data() + first_run, plan.pairs.data(), ends.data(), ends.size()};
}

}  // namespace

PlanSplit split_plan(const TemplatePlan& plan, float floor) {
    PlanSplit s;
    const double head = static_cast<double>(plan.n) * std::clamp(4.0 * (1.0 - double{floor}), 1.0 / 16, 1.0 / 2);
    std::uint64_t pixels = 0;
    while (s.head_runs + 1 < plan.runs.size() && static_cast<double>(pixels) < head) pixels += plan.runs[s.head_runs++].len;
    if (s.head_runs == 0) s.head_runs = static_cast<std::uint32_t>(plan.runs.size());
    // Blocks stay blocks, the one the cut falls in cut in two.
    for (std::uint32_t end : plan.block_ends) {
        if (end < s.head_runs) s.head_ends.push_back(end);
        if (end > s.head_runs) s.tail_ends.push_back(end - s.head_runs);
    }
    s.head_ends.push_back(s.head_runs);
    for (std::size_t r = s.head_runs; r < plan.runs.size(); ++r) {
        const PlanRun& run = plan.runs[r];
        s.tail_n += run.len;
        for (std::uint32_t p = 0; p < (run.len + 1) / 2; ++p) {
            const std::uint64_t lo = static_cast<std::uint32_t>(plan.pairs[run.pairs + p]) & 0xffff;
            const std::uint64_t hi = static_cast<std::uint32_t>(plan.pairs[run.pairs + p]) >> 16;
            s.tail_sum += lo + hi;
            s.tail_sum_sq += lo * lo + hi * hi;
        }
    }
    return s;
}

void bounded_row_sums(WindowSumsRow kernel, const PreparedRow* rows, const TemplatePlan& plan, const PlanSplit& split,
                      std::size_t count, float floor, WindowSums* out, BoundScratch& scratch) {
    const std::size_t room = (count + kMaxLanes - 1) / kMaxLanes * kMaxLanes;
    if (split.head_runs == plan.runs.size()) return kernel(rows, spans(plan, 0, split.head_ends), count, out);
    scratch.head.resize(room);
    scratch.tail.resize(room);
    kernel(rows, spans(plan, 0, split.head_ends), count, scratch.head.data());
    PlanSpans tail_sums = spans(plan, split.head_runs, split.tail_ends);
    tail_sums.pairs = nullptr;
    kernel(rows, tail_sums, count, scratch.tail.data());
    // With the tail's centred sums T = m Stt - St^2 and V = m Svv - Sv^2 over its m pixels, its
    // sum of t * v is at most (St Sv + sqrt(T V)) / m, so C = n Stv - St Sv is at most
    // (X + n sqrt(T V)) / m with X = m n Stv_head + n St_tail Sv_tail - m St Sv. A placement
    // stays unless that is below floor * sqrt(A * B) by more than 1e-6 of it (the score's own
    // roundings are far smaller) and than the roundings of these doubles (X's terms each carry
    // a relative 2^-52 at most, 2^-40 of their magnitudes bounds them all).
    const double n = static_cast<double>(plan.n), m = static_cast<double>(split.tail_n), st = static_cast<double>(plan.sum);
    const double st_tail = static_cast<double>(split.tail_sum);
    const double tail_t = m * static_cast<double>(split.tail_sum_sq) - st_tail * st_tail;
    const double reach = (1.0 - 1e-6) * double{floor} * m * std::sqrt(plan.var_t);
    scratch.needed.clear();
    for (std::size_t x = 0; x < count; ++x) {
        const WindowSums &h = scratch.head[x], &t = scratch.tail[x];
        const double sv = static_cast<double>(h.sv + t.sv), svv = static_cast<double>(h.svv + t.svv);
        const double sv_tail = static_cast<double>(t.sv), svv_tail = static_cast<double>(t.svv);
        const double b = n * svv - sv * sv;
        if (!(b > 0.0)) continue;
        const double terms[] = {m * n * static_cast<double>(h.stv), n * st_tail * sv_tail, m * st * sv};
        const double x_part = terms[0] + terms[1] - terms[2];
        const double gap = reach * std::sqrt(b) - x_part - 0x1p-40 * (terms[0] + terms[1] + terms[2]);
        // Stays when n sqrt(T V) >= gap.
        if (gap > 0.0 && n * n * tail_t * std::max(0.0, m * svv_tail - sv_tail * sv_tail) * (1.0 + 0x1p-40) < gap * gap) continue;
        scratch.needed.push_back(x);
    }
    std::fill(out, out + count, WindowSums{});
    // The tail's products for the placements that stay, in stretches that take the placements
    // between them along where that costs less than another pass.
    scratch.rows.resize(plan.height);
    const PlanSpans tail = spans(plan, split.head_runs, split.tail_ends);
    for (std::size_t i = 0; i < scratch.needed.size();) {
        const std::size_t lo = scratch.needed[i];
        while (i + 1 < scratch.needed.size() && scratch.needed[i + 1] - scratch.needed[i] <= 2 * kMaxLanes) ++i;
        const std::size_t hi = scratch.needed[i++], stretch = hi - lo + 1;
        for (std::size_t j = 0; j < plan.height; ++j)
            scratch.rows[j] = PreparedRow{rows[j].pairs + lo, rows[j].sum + lo, rows[j].sum_sq + lo, rows[j].pixels + lo};
        kernel(scratch.rows.data(), tail, stretch, scratch.tail.data());
        for (std::size_t x = lo; x <= hi; ++x) {
            const WindowSums &h = scratch.head[x], &t = scratch.tail[x - lo];
            out[x] = WindowSums{h.sv + t.sv, h.svv + t.svv, h.stv + t.stv};
        }
    }
}

}  // namespace quillet
