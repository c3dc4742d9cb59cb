// Compiled with -mavx2 and called only on CPUs that have it (window_sums_row).
#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

namespace {

// The 32-bit lanes' wrapping sum.
std::uint32_t lane_sum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Placements x to x + C - 1 of R placement rows, each alone, with the lanes along the template's
// pixels instead of along placements: 16 bytes of the row widened to 16 bits line up with 8
// template pairs, so one multiply-add takes 16 pixels of one placement where the lanes of
// placements would take 2 pixels of 8 placements, most of them unused. The C x R placements
// share the loads of the plan's pairs, and their sums are independent chains of additions, so
// they overlap in the pipeline where one placement would wait on each addition. Placement
// (c, r) reads rows[r] on and goes to out[r * stride + x + c]. The sums of a block stay below
// 2^32 (window_sums_lanes.hpp), so the lanes' wrapping partial sums add up to them exactly.
template <std::size_t C, std::size_t R = 1>
void window_sums_few(const PreparedRow* rows, PlanSpans plan, std::size_t x, WindowSums* out, std::size_t stride = 0) {
    constexpr std::size_t N = C * R;
    const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    WindowSums sums[N] = {};
    std::uint32_t first = 0;
    for (std::size_t b = 0; b < plan.blocks; ++b) {
        // A placement row's C image sums and sums of squares lie side by side in the prefix
        // sums, so one load of eight takes them all (the rows extend kMaxLanes entries past).
        __m256i tv[N], v[R], vv[R];
        for (std::size_t i = 0; i < N; ++i) tv[i] = _mm256_setzero_si256();
        for (std::size_t j = 0; j < R; ++j) v[j] = vv[j] = _mm256_setzero_si256();
        for (std::uint32_t r = first; r < plan.block_ends[b]; ++r) {
            const PlanRun& run = plan.runs[r];
            const std::int32_t* t = plan.pairs ? plan.pairs + run.pairs : nullptr;
            const std::uint32_t n_pairs = t ? (run.len + 1) / 2 : 0;
            auto add = [&](std::uint32_t p, __m256i t_pairs) {
                for (std::size_t i = 0; i < N; ++i) {
                    const std::uint8_t* px = rows[run.y + i / C].pixels + x + i % C + run.x + 2 * p;
                    const __m256i pixels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)));
                    tv[i] = _mm256_add_epi32(tv[i], _mm256_madd_epi16(pixels, t_pairs));
                }
            };
            std::uint32_t p = 0;
            for (; p + 8 <= n_pairs; p += 8) add(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + p)));
            // The run's last pairs: the lanes past them read nothing of the plan and add 0, so
            // the bytes under them, past the run, do not count.
            if (p < n_pairs) {
                const __m256i within = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n_pairs - p)), lane_index);
                add(p, _mm256_maskload_epi32(t + p, within));
            }
            for (std::size_t j = 0; j < R; ++j) {
                const PreparedRow& row = rows[run.y + j];
                const std::size_t at = x + run.x;
                auto span = [&](const std::uint32_t* prefix) {
                    return _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at + run.len)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + at)));
                };
                v[j] = _mm256_add_epi32(v[j], span(row.sum));
                vv[j] = _mm256_add_epi32(vv[j], span(row.sum_sq));
            }
        }
        first = plan.block_ends[b];
        for (std::size_t j = 0; j < R; ++j) {
            alignas(32) std::uint32_t v_row[8], vv_row[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(v_row), v[j]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(vv_row), vv[j]);
            for (std::size_t c = 0; c < C; ++c) {
                WindowSums& s = sums[j * C + c];
                s.stv += lane_sum(tv[j * C + c]);
                s.sv += v_row[c];
                s.svv += vv_row[c];
            }
        }
    }
    for (std::size_t i = 0; i < N; ++i) out[i / C * stride + x + i % C] = sums[i];
}

// At most this many placements after the last group of two vectors go by window_sums_few: up to
// six, taking them one at a time costs no more than a vector of eight placements would, most of
// its lanes unused (a near-tie's window row is three).
constexpr std::size_t kFewTogether = 6;

using Few = void (*)(const PreparedRow*, PlanSpans, std::size_t, WindowSums*, std::size_t);

}  // namespace

void simd::window_sums_row_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    const std::size_t rest = count % (2 * Lanes8::width) <= kFewTogether ? count % (2 * Lanes8::width) : 0;
    window_sums_lanes<Lanes8, Lanes4>(rows, plan, count - rest, out);
    static constexpr Few few[kFewTogether + 1] = {nullptr,            window_sums_few<1>, window_sums_few<2>, window_sums_few<3>,
                                                  window_sums_few<4>, window_sums_few<5>, window_sums_few<6>};
    if (rest > 0) few[rest](rows, plan, count - rest, out, 0);
}

void simd::window_sums_block_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, std::size_t height, WindowSums* out) {
    // A near-tie's window and those it is clamped to.
    static constexpr Few few[kMaxBlockSide][kMaxBlockSide] = {
        {window_sums_few<1, 1>, window_sums_few<1, 2>, window_sums_few<1, 3>},
        {window_sums_few<2, 1>, window_sums_few<2, 2>, window_sums_few<2, 3>},
        {window_sums_few<3, 1>, window_sums_few<3, 2>, window_sums_few<3, 3>}};
    if (count <= kMaxBlockSide && height <= kMaxBlockSide) return few[count - 1][height - 1](rows, plan, 0, out, count);
    for (std::size_t r = 0; r < height; ++r) window_sums_row_avx2(rows + r, plan, count, out + r * count);
}

}  // namespace quillet
