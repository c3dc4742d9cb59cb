// Full scans of a 640 x 480 textured image, in placements per second: both metrics, a plain
// and a rotated (masked) template of 16 x 16 and 64 x 64, serial and parallel, and the bare
// kernel of each instruction set.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/kernel/kernel.hpp"
#include "core/kernel/window_sums.hpp"
#include "core/template/rotate.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

constexpr std::size_t kWidth = 640, kHeight = 480;

struct Fixture {
    scenes::Gray image = scenes::textured(kWidth, kHeight, 12345);
    TemplatePlan plain, rotated;

    explicit Fixture(std::size_t side) {
        const scenes::Gray tpl = scenes::crop(image, 300, 200, side, side);
        plain = expect_ok(TemplatePlan::from_view(tpl.view()), "plan");
        const RotatedImage turned = rotate_u8_bilinear_masked(tpl.view(), 0, 30.0f);
        rotated = expect_ok(TemplatePlan::from_masked(turned.image.view(), turned.mask), "masked plan");
    }
};

const Fixture& fixture(std::size_t side) {
    static const Fixture f16(16), f64(64);
    return side == 16 ? f16 : f64;
}

void report(benchmark::State& state, std::size_t side) {
    const double placements = double(kWidth - side + 1) * double(kHeight - side + 1);
    state.counters["placements/s"] = benchmark::Counter(placements, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: side, metric (0 zncc, 1 ssd), masked (0, 1), parallel (0, 1).
void BM_Scan(benchmark::State& state) {
    const std::size_t side = state.range(0);
    const Fixture& f = fixture(side);
    const TemplatePlan& plan = state.range(2) ? f.rotated : f.plain;
    const ScanParams params{Metric(state.range(1)), 5, 1.0f, kNoScore};
    const Execution e = state.range(3) ? Execution::Parallel : Execution::Serial;
    for (auto _ : state) benchmark::DoNotOptimize(expect_ok(scan_range(f.image.view(), plan, params, ScanRegion::full(), e), "scan"));
    report(state, side);
}
BENCHMARK(BM_Scan)->ArgsProduct({{16, 64}, {0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// A refinement window: scan_range over side x side placements of a rotated plan at five
// angles, keeping 3 peaks per angle, as a window does (3: a near-tie's, 17: a beam
// candidate's; a 16 x 16 plan as on a coarse level, 64 x 64 as on level 0). Against the bare
// kernel below, what a window costs beyond its products. Bounded: keeping only placements that
// score 0.99, as a search that holds a match that good scans the rest of its windows; this one
// holds the template's copy, and the slopes around it score from about 0.3 to 0.99.
// Arguments: template side, window side, bounded (0, 1).
void BM_Window(benchmark::State& state) {
    const std::size_t side = state.range(1);
    const Fixture& f = fixture(state.range(0));
    std::vector<ScanTarget> targets;
    for (std::size_t a = 0; a < 5; ++a) targets.push_back({&f.rotated, a});
    const bool bounded = state.range(2);
    const ScanParams params{Metric::Zncc, 3, 1e-8f, bounded ? 0.99f : kNoScore};
    const ScanRegion window{300 - side / 2, 200 - side / 2, 300 + side / 2, 200 + side / 2};
    for (auto _ : state) benchmark::DoNotOptimize(expect_ok(scan_range(f.image.view(), targets, params, window), "window"));
    state.counters["placements/s"] = benchmark::Counter(double(side * side * 5), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Window)->ArgsProduct({{16, 64}, {3, 17}, {0, 1}});

// The bare kernel of each instruction set on one row of `count` placements of the rotated
// 64 x 64 plan: 17 is a refinement window's width, 624 a full row of the scene.
// Arguments: instruction set (0 SSE2, 1 AVX2), count.
void BM_Kernel(benchmark::State& state) {
    const WindowSumsRow kernels[] = {simd::window_sums_row_sse2, simd::window_sums_row_avx2};
    if (state.range(0) == 1 && !__builtin_cpu_supports("avx2")) return state.SkipWithError("not on this CPU");
    const Fixture& f = fixture(64);
    const std::size_t count = state.range(1), span = kWidth + kMaxLanes + 1;
    std::vector<std::vector<std::uint32_t>> pairs(64, std::vector<std::uint32_t>(span)), sums = pairs, sums_sq = pairs;
    std::vector<std::vector<std::uint8_t>> pixels(64, std::vector<std::uint8_t>(span + kPixelsPast));
    std::vector<PreparedRow> rows;
    for (std::size_t r = 0; r < 64; ++r) {
        for (std::size_t i = 0; i < kWidth; ++i) {
            const std::uint32_t v = f.image.at(i, r), next = i + 1 < kWidth ? f.image.at(i + 1, r) : 0;
            pixels[r][i] = static_cast<std::uint8_t>(v);
            pairs[r][i] = v | next << 16;
            sums[r][i + 1] = sums[r][i] + v;
            sums_sq[r][i + 1] = sums_sq[r][i] + v * v;
        }
        rows.push_back(PreparedRow{pairs[r].data(), sums[r].data(), sums_sq[r].data(), pixels[r].data()});
    }
    const TemplatePlan& plan = f.rotated;
    const PlanSpans spans{plan.runs.data(), plan.pairs.data(), plan.block_ends.data(), plan.block_ends.size()};
    std::vector<WindowSums> out(count + kMaxLanes);
    for (auto _ : state) {
        kernels[state.range(0)](rows.data(), spans, count, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["placements/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Kernel)->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 19, 22, 23, 33, 624}});

}  // namespace
}  // namespace quillet
