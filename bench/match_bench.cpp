// End-to-end match timings: a 640x480 textured scene and a 64x64 template cut from it, with
// the bytes a warm match allocates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/search/matcher.hpp"
#include "core/template/rotate.hpp"
#include "support/scenes.hpp"

namespace {
std::atomic<std::size_t> g_allocated{0};
}  // namespace

// Counts every byte this process allocates through operator new. GCC 12 takes the inlined
// malloc and free of these replacements for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillet {
namespace {

const scenes::Gray& scene() {
    static const scenes::Gray s = scenes::textured(640, 480, 5);
    return s;
}

Template template_from_scene() {
    scenes::Gray t = scenes::crop(scene(), 300, 200, 64, 64);
    return expect_ok(Template::create(std::move(t.pixels), t.width, t.height), "template");
}

MatchConfig config(Metric metric, bool parallel, RotationMode rotation) {
    MatchConfig c;
    c.metric = metric;
    c.parallel = parallel;
    c.rotation = rotation;
    return c;
}

void run_warm(benchmark::State& state, const std::shared_ptr<const CompiledTemplate>& compiled, const MatchConfig& c) {
    const Matcher matcher(compiled, c);
    expect_ok(matcher.match_image(scene().view()), "warm-up");
    const std::size_t before = g_allocated.load();
    for (auto _ : state) benchmark::DoNotOptimize(expect_ok(matcher.match_image(scene().view()), "match"));
    state.counters["bytes/match"] = benchmark::Counter(double(g_allocated.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_MatchUnrotated(benchmark::State& state) {
    auto compiled = std::make_shared<const CompiledTemplate>(expect_ok(CompiledTemplate::compile_unrotated(template_from_scene(), 6), "compile"));
    run_warm(state, compiled, config(Metric(state.range(0)), state.range(1) != 0, RotationMode::Disabled));
}

void BM_MatchRotatedWarm(benchmark::State& state) {
    auto compiled = std::make_shared<const CompiledTemplate>(expect_ok(CompiledTemplate::compile_rotated(template_from_scene(), CompileConfig{}), "compile"));
    run_warm(state, compiled, config(Metric(state.range(0)), state.range(1) != 0, RotationMode::Enabled));
}

// First call on a freshly compiled template (coarsest rotations precomputed at compile time,
// finer ones built on demand inside the call); the compile itself is not timed.
void BM_MatchRotatedFirstCall(benchmark::State& state) {
    const MatchConfig c = config(Metric(state.range(0)), state.range(1) != 0, RotationMode::Enabled);
    for (auto _ : state) {
        state.PauseTiming();
        auto compiled = std::make_shared<const CompiledTemplate>(expect_ok(CompiledTemplate::compile_rotated(template_from_scene(), CompileConfig{}), "compile"));
        const Matcher matcher(compiled, c);
        state.ResumeTiming();
        benchmark::DoNotOptimize(expect_ok(matcher.match_image(scene().view()), "match"));
    }
}

void BM_CompileRotated(benchmark::State& state) {
    const Template t = template_from_scene();
    for (auto _ : state) benchmark::DoNotOptimize(expect_ok(CompiledTemplate::compile_rotated(t, CompileConfig{}), "compile"));
}

// One turn of the 64x64 template, whole (argument 0) or with a mask of every other pixel
// counted (1), as a first match builds hundreds of them.
void BM_Rotate(benchmark::State& state) {
    const Template t = template_from_scene();
    std::vector<std::uint8_t> counted(64 * 64, 1);
    if (state.range(0) != 0)
        for (std::size_t i = 0; i < counted.size(); i += 2) counted[i] = 0;
    float angle = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rotate_u8_bilinear_masked(t.view(), 0, angle, state.range(0) != 0 ? counted : std::vector<std::uint8_t>{}));
        angle += 0.7f;
    }
}

// Arguments: metric (0 zncc, 1 ssd), parallel (0, 1).
#define QUILLET_VARIANTS ->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MatchUnrotated) QUILLET_VARIANTS;
BENCHMARK(BM_MatchRotatedWarm) QUILLET_VARIANTS;
BENCHMARK(BM_MatchRotatedFirstCall) QUILLET_VARIANTS->Iterations(5);
BENCHMARK(BM_CompileRotated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quillet
