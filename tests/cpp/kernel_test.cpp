// Every scoring path against a plain exact computation written here from the definition of
// the scores: sums of image bytes under the template's valid pixels in 64-bit integers, then
// ZNCC = C / sqrt(A * B) in doubles, SSD = -(sum of squared differences).
#include "core/kernel/kernel.hpp"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/kernel/bounded_sums.hpp"
#include "core/kernel/zncc_filter.hpp"
#include "core/template/rotate.hpp"
#include "core/util/interrupt.hpp"

namespace quillet {
namespace {

using Pixels = std::vector<std::uint8_t>;

struct Image {
    std::size_t w, h;
    Pixels px;
    ImageView view() const { return expect_ok(ImageView::create(px, w, h, w), "test view"); }
    std::uint8_t at(std::size_t x, std::size_t y) const { return px[y * w + x]; }
};

// Deterministic noise in [lo, hi].
Image noise(std::size_t w, std::size_t h, int lo, int hi, std::uint32_t seed) {
    Image im{w, h, Pixels(w * h)};
    std::uint32_t s = seed * 2654435761u + 7;
    for (auto& p : im.px) {
        s = s * 1664525u + 1013904223u;
        p = static_cast<std::uint8_t>(lo + static_cast<int>((s >> 9) % static_cast<std::uint32_t>(hi - lo + 1)));
    }
    return im;
}

Image crop(const Image& src, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    Image out{w, h, Pixels(w * h)};
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) out.px[y * w + x] = src.at(x0 + x, y0 + y);
    return out;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A template and the mask of its valid pixels.
struct Tpl {
    Image image;
    Pixels mask;
};

// The score of placement (x, y) from the definition.
float reference_score(const Image& im, const Tpl& t, Metric metric, std::size_t x, std::size_t y, float min_var_i) {
    std::int64_t n = 0, st = 0, stt = 0, sv = 0, svv = 0, stv = 0, d = 0;
    for (std::size_t j = 0; j < t.image.h; ++j)
        for (std::size_t i = 0; i < t.image.w; ++i) {
            if (!t.mask[j * t.image.w + i]) continue;
            const std::int64_t tv = t.image.at(i, j), v = im.at(x + i, y + j);
            ++n, st += tv, stt += tv * tv, sv += v, svv += v * v, stv += tv * v, d += (v - tv) * (v - tv);
        }
    if (metric == Metric::Ssd) return -static_cast<float>(d);
    const __int128 a = __int128{n} * stt - __int128{st} * st;
    const __int128 b = __int128{n} * svv - __int128{sv} * sv;
    const __int128 c = __int128{n} * stv - __int128{st} * sv;
    const double var_i = static_cast<double>(b) / static_cast<double>(n);
    if (var_i <= static_cast<double>(min_var_i)) return kNoScore;
    const double s = static_cast<double>(c) / std::sqrt(static_cast<double>(a) * static_cast<double>(b));
    if (!std::isfinite(s)) return kNoScore;
    return static_cast<float>(std::clamp(s, -1.0, 1.0));
}

TemplatePlan plan_of(const Tpl& t) {
    return expect_ok(TemplatePlan::from_masked(t.image.view(), t.mask), "test plan");
}

Tpl unmasked(Image image) {
    Pixels mask(image.w * image.h, 1);
    return {std::move(image), std::move(mask)};
}

// The valid pixels of the template turned by `angle` (its own pixels, so an exact copy in
// the scene still matches exactly where the mask is set).
Tpl rotation_masked(Image image, float angle) {
    Pixels mask = rotate_u8_bilinear_masked(image.view(), 0, angle).mask;
    return {std::move(image), std::move(mask)};
}

// Two runs on some rows: a mask no rotation makes.
Tpl holed(Image image) {
    Pixels mask(image.w * image.h, 1);
    for (std::size_t y = 1; y < image.h; y += 2) mask[y * image.w + image.w / 2] = 0;
    return {std::move(image), std::move(mask)};
}

struct Scene {
    const char* name;
    int lo, hi;
};
// Brightness x contrast: full range, bright, bright and low-contrast, two grey levels at the
// top of the range, and nearly white.
const Scene kScenes[] = {{"full", 0, 255}, {"bright", 200, 255}, {"eight levels", 242, 249}, {"250-251", 250, 251},
                         {"254-255", 254, 255}};

struct Shape {
    const char* name;
    std::size_t w, h;
    int kind;  // 0 unmasked, 1 rotated mask, 2 mask with holes
    float angle;
};
const Shape kShapes[] = {{"3x2", 3, 2, 0, 0},       {"7x5", 7, 5, 0, 0},        {"8x8", 8, 8, 0, 0},
                         {"9x3", 9, 3, 0, 0},       {"17x6", 17, 6, 0, 0},      {"33x4", 33, 4, 0, 0},
                         {"9x7 at 30", 9, 7, 1, 30}, {"20x13 at -137", 20, 13, 1, -137}, {"11x9 holed", 11, 9, 2, 0}};

Tpl make_template(const Shape& s, Image image) {
    if (s.kind == 1) return rotation_masked(std::move(image), s.angle);
    if (s.kind == 2) return holed(std::move(image));
    return unmasked(std::move(image));
}

// Every scene x shape x metric: score_at at every placement, full scans serial and parallel
// (keeping every placement), under 1, 2 and 4 threads, all equal the reference bit for bit;
// the exact copy the template was cut from scores exactly 1 (ZNCC) or -0 (SSD).
TEST(Kernel, EveryPathEqualsTheExactDefinition) {
    const std::size_t W = 41, H = 23, cx = 5, cy = 6;
    for (const Scene& sc : kScenes) {
        const Image im = noise(W, H, sc.lo, sc.hi, static_cast<std::uint32_t>(sc.lo + sc.hi));
        for (const Shape& sh : kShapes) {
            const Tpl t = make_template(sh, crop(im, cx, cy, sh.w, sh.h));
            auto built = TemplatePlan::from_masked(t.image.view(), t.mask);
            if (!built) continue;  // a flat crop of a two-level scene has no ZNCC plan
            const TemplatePlan& plan = *built;
            const std::size_t places = (W - sh.w + 1) * (H - sh.h + 1);
            for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
                const std::string what = std::string(sc.name) + " " + sh.name + (metric == Metric::Ssd ? " ssd" : " zncc");
                std::vector<float> ref(places);
                for (std::size_t y = 0; y + sh.h <= H; ++y)
                    for (std::size_t x = 0; x + sh.w <= W; ++x) {
                        const float r = reference_score(im, t, metric, x, y, 1e-8f);
                        ref[y * (W - sh.w + 1) + x] = r;
                        ASSERT_EQ(bits(score_at(im.view(), plan, metric, x, y, 1e-8f)), bits(r)) << what << " at " << x << "," << y;
                        if (metric == Metric::Zncc) ASSERT_LE(r, 1.0f);
                    }
                const float copy = ref[cy * (W - sh.w + 1) + cx];
                EXPECT_EQ(bits(copy), bits(metric == Metric::Zncc ? 1.0f : -0.0f)) << what;

                const ScanParams params{metric, places, 1e-8f, kNoScore};
                const ScanTarget target{&plan, 5};
                std::vector<std::vector<Peak>> results;
                for (int threads : {1, 2, 4}) {
                    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                    for (Execution e : {Execution::Serial, Execution::Parallel})
                        results.push_back(expect_ok(scan_range(im.view(), std::span(&target, 1), params, ScanRegion::full(), e), "scan"));
                }
                for (const auto& peaks : results) {
                    EXPECT_EQ(peaks, results[0]) << what;
                    for (const Peak& p : peaks) {
                        ASSERT_EQ(bits(p.score), bits(ref[p.y * (W - sh.w + 1) + p.x])) << what;
                        ASSERT_EQ(p.pose, 5u);
                    }
                }
                const auto scored = std::count_if(ref.begin(), ref.end(), [](float s) { return std::isfinite(s); });
                EXPECT_EQ(results[0].size(), static_cast<std::size_t>(scored)) << what;
            }
        }
    }
}

// The k best of a scan are the k best of the reference under peak_cmp_desc, with and without
// min_score, over regions and with ties: a scan may skip placements that cannot enter. The
// small windows, up to 3x3, go to the kernel as one block of placement rows.
TEST(Kernel, ScansKeepExactlyTheKBest) {
    const Image im = noise(60, 40, 0, 3, 11);  // four levels: many equal scores
    const Tpl t = rotation_masked(crop(im, 20, 10, 12, 10), 25.0f);
    const TemplatePlan plan = plan_of(t);
    for (ScanRegion region : {ScanRegion{3, 2, 40, 25}, ScanRegion{7, 5, 9, 7}, ScanRegion{7, 5, 8, 7}, ScanRegion{7, 5, 9, 6},
                              ScanRegion{7, 5, 7, 6}, ScanRegion{47, 29, 48, 30}}) {
        for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
            for (float min_score : {kNoScore, metric == Metric::Zncc ? 0.3f : -40.0f}) {
                std::vector<Peak> all;
                for (std::uint32_t y = region.y0; y <= region.y1; ++y)
                    for (std::uint32_t x = region.x0; x <= region.x1; ++x) {
                        const float s = reference_score(im, t, metric, x, y, 1e-8f);
                        if (std::isfinite(s) && s >= min_score) all.push_back(Peak{x, y, 0, s});
                    }
                std::sort(all.begin(), all.end(), ranks_before);
                for (std::size_t k : {1u, 3u, 17u}) {
                    const std::vector<Peak> want(all.begin(), all.begin() + std::min(k, all.size()));
                    for (Execution e : {Execution::Serial, Execution::Parallel}) {
                        auto got = scan_range(im.view(), plan, ScanParams{metric, k, 1e-8f, min_score}, region, e);
                        ASSERT_TRUE(got);
                        EXPECT_EQ(*got, want) << "k=" << k << " min_score=" << min_score;
                    }
                }
            }
        }
    }
}

// A 14 x 11 cut of `im` turned by three angles: plans of one size, as a level's angles are.
std::vector<TemplatePlan> turned_plans(const Image& im) {
    const Image cut = crop(im, 30, 20, 14, 11);
    std::vector<TemplatePlan> plans;
    for (float angle : {-20.0f, 0.0f, 35.0f}) plans.push_back(plan_of(rotation_masked(cut, angle)));
    return plans;
}

// Each target scanned on its own, its peaks labelled with its angle index, one after the other.
std::vector<Peak> scanned_alone(const Image& im, const std::vector<ScanTarget>& targets, const ScanParams& params, ScanRegion region) {
    std::vector<Peak> peaks;
    for (const ScanTarget& t : targets)
        for (Peak p : expect_ok(scan_range(im.view(), *t.plan, params, region), "one")) {
            p.pose = t.pose;
            peaks.push_back(p);
        }
    return peaks;
}

// Several plans of one size (the angles of a level) scanned together give each plan's own
// scan, in target order, with its angle index.
TEST(Kernel, PlansScannedTogetherKeepTheirOwnPeaks) {
    const Image im = noise(70, 50, 0, 255, 8);
    const std::vector<TemplatePlan> plans = turned_plans(im);
    const std::vector<ScanTarget> targets = {{&plans[0], 7}, {&plans[1], 8}, {&plans[2], 9}};
    const ScanRegion region{5, 4, 60, 33};
    for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
        const ScanParams params{metric, 4, 1e-8f, kNoScore};
        const std::vector<Peak> want = scanned_alone(im, targets, params, region);
        for (Execution e : {Execution::Serial, Execution::Parallel})
            EXPECT_EQ(expect_ok(scan_range(im.view(), targets, params, region, e), "together"), want);
    }
}

// Scans reading the image's rows prepared beforehand, over its whole width, find what scans
// preparing their own find: windows of one placement, a near-tie's 3x3, a refinement window
// and the whole image, at its left, right and bottom edges, where a row's padding is read.
TEST(Kernel, RowsPreparedBeforehandGiveTheSamePeaks) {
    const Image im = noise(70, 50, 0, 255, 9);
    const std::vector<TemplatePlan> plans = turned_plans(im);
    const std::vector<ScanTarget> targets = {{&plans[0], 0}, {&plans[1], 1}, {&plans[2], 2}};
    PreparedImage prepared;
    prepared.prepare(im.view(), Execution::Parallel);
    ASSERT_TRUE(prepared.of(im.view()));
    for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
        ScanParams params{metric, 5, 1e-8f, kNoScore};
        for (ScanRegion region : {ScanRegion{0, 0, 0, 0}, ScanRegion{20, 10, 22, 12}, ScanRegion{40, 30, 56, 39},
                                  ScanRegion{55, 0, 56, 39}, ScanRegion::full()}) {
            params.prepared = nullptr;
            const std::vector<Peak> want = expect_ok(scan_range(im.view(), targets, params, region), "own rows");
            params.prepared = &prepared;
            EXPECT_EQ(expect_ok(scan_range(im.view(), targets, params, region), "prepared rows"), want)
                << region.x0 << " " << region.y0;
        }
    }
}

// The peaks across plans: of every plan's placements together, the k_across best among those
// within across_within of the best, whether rows are split over threads or not. The reference
// is every placement of every plan, scanned one plan at a time.
TEST(Kernel, PeaksAcrossPlansAreTheBestNearTheBestOfAll) {
    const Image im = noise(70, 50, 0, 255, 9);
    const std::vector<TemplatePlan> plans = turned_plans(im);
    const std::vector<ScanTarget> targets = {{&plans[0], 0}, {&plans[1], 1}, {&plans[2], 2}};
    const ScanRegion region{2, 3, 55, 38};
    for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
        std::vector<Peak> all = scanned_alone(im, targets, ScanParams{metric, 100000, 1e-8f, kNoScore}, region);
        std::ranges::sort(all, ranks_before);
        const float within = metric == Metric::Zncc ? 0.75f : 0.95e6f;
        const auto near_best = std::ranges::count_if(all, [&](const Peak& p) { return p.score >= all.front().score - within; });
        ASSERT_TRUE(near_best > 7 && near_best < 60) << near_best << " placements near the best: the cases below need between 7 and 60";
        for (std::size_t k_across : {1u, 7u, 60u}) {
            std::vector<Peak> want;
            for (const Peak& p : all)
                if (want.size() < k_across && p.score >= all.front().score - within) want.push_back(p);
            ScanParams params{metric, 2, 1e-8f, kNoScore};
            params.k_across = k_across;
            params.across_within = within;
            for (Execution e : {Execution::Serial, Execution::Parallel}) {
                ScanPeaks got = expect_ok(scan_range_across(im.view(), targets, params, region, e), "across");
                std::ranges::sort(got.across, ranks_before);
                EXPECT_EQ(got.across, want) << "k_across=" << k_across;
                EXPECT_EQ(got.per_target, expect_ok(scan_range(im.view(), targets, params, region, e), "per target"));
            }
        }
    }
}

// Templates past 65536 pixels sum in several blocks; past 2^23 pixels the moments need
// 128-bit integers.
TEST(Kernel, LargeTemplatesStayExact) {
    struct Case {
        std::size_t w, h;
    };
    for (const Case c : {Case{300, 250}, Case{2900, 2900}}) {
        const Image im = noise(c.w + 2, c.h + 1, 200, 255, 3);
        const Tpl t = unmasked(crop(im, 1, 0, c.w, c.h));
        const TemplatePlan plan = plan_of(t);
        for (Metric metric : {Metric::Zncc, Metric::Ssd})
            for (std::size_t x = 0; x < 3; ++x)
                for (std::size_t y = 0; y < 2; ++y)
                    EXPECT_EQ(bits(score_at(im.view(), plan, metric, x, y, 1e-8f)), bits(reference_score(im, t, metric, x, y, 1e-8f)))
                        << c.w << " at " << x << "," << y;
        EXPECT_EQ(score_at(im.view(), plan, Metric::Zncc, 1, 0, 1e-8f), 1.0f);
    }
}

// Rows 1 to 8 of an image prepared as the kernel's interface describes them, for placements
// of a template `tpl_width` wide; the bytes past the image are 0xff, which no kernel may count.
struct Rows {
    std::vector<std::vector<std::uint32_t>> pairs, sums, sums_sq;
    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<PreparedRow> rows;
};

Rows prepared(const Image& im, std::size_t tpl_width) {
    const std::size_t span = im.w - tpl_width + 1 + kMaxLanes + tpl_width + 1;
    Rows out;
    for (std::size_t r = 0; r < 8; ++r) {
        auto& pairs = out.pairs.emplace_back(span, 0);
        auto& sums = out.sums.emplace_back(span, 0);
        auto& sums_sq = out.sums_sq.emplace_back(span, 0);
        auto& pixels = out.pixels.emplace_back(span + kPixelsPast, 0xff);
        for (std::size_t i = 0; i < im.w; ++i) {
            const std::uint32_t v = im.at(i, r + 1);
            pixels[i] = static_cast<std::uint8_t>(v);
            pairs[i] = v | (i + 1 < im.w ? std::uint32_t{im.at(i + 1, r + 1)} << 16 : 0);
            sums[i + 1] = sums[i] + v;
            sums_sq[i + 1] = sums_sq[i] + v * v;
        }
        for (std::size_t i = im.w + 1; i < span; ++i) sums[i] = sums[im.w], sums_sq[i] = sums_sq[im.w];
    }
    for (std::size_t r = 0; r < 8; ++r)
        out.rows.push_back(PreparedRow{out.pairs[r].data(), out.sums[r].data(), out.sums_sq[r].data(), out.pixels[r].data()});
    return out;
}

// The exact sums of every placement of `t` in rows 1 to 8 of `im`, by definition.
std::vector<WindowSums> exact_sums(const Image& im, const Tpl& t) {
    std::vector<WindowSums> expected(im.w - t.image.w + 1);
    for (std::size_t x = 0; x < expected.size(); ++x)
        for (std::size_t j = 0; j < t.image.h; ++j)
            for (std::size_t i = 0; i < t.image.w; ++i) {
                if (!t.mask[j * t.image.w + i]) continue;
                const std::uint64_t v = im.at(x + i, j + 1);
                expected[x].sv += v, expected[x].svv += v * v, expected[x].stv += v * t.image.at(i, j);
            }
    return expected;
}

PlanSpans spans_of(const TemplatePlan& plan) {
    return PlanSpans{plan.runs.data(), plan.pairs.data(), plan.block_ends.data(), plan.block_ends.size()};
}

// Every instruction set of the kernel gives the exact sums, read from rows prepared as the
// kernel's interface describes them, for rows of placements that end in every kind of group.
TEST(Kernel, InstructionSetsGiveTheExactSums) {
    const Image im = noise(84, 9, 0, 255, 5);
    const Tpl t = rotation_masked(crop(im, 4, 1, 21, 8), 70.0f);
    const TemplatePlan plan = plan_of(t);
    const Rows rows = prepared(im, t.image.w);
    const std::vector<WindowSums> expected = exact_sums(im, t);
    for (auto kernel : {simd::window_sums_row_sse2, simd::window_sums_row_avx2}) {
        if (kernel == simd::window_sums_row_avx2 && !__builtin_cpu_supports("avx2")) continue;
        for (std::size_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 29, 32, 33, 40, 47, 48, 49, 64}) {
            std::vector<WindowSums> out((count + kMaxLanes - 1) / kMaxLanes * kMaxLanes);
            kernel(rows.rows.data(), spans_of(plan), count, out.data());
            for (std::size_t x = 0; x < count; ++x) {
                EXPECT_EQ(out[x].sv, expected[x].sv) << count << " placements, at " << x;
                EXPECT_EQ(out[x].svv, expected[x].svv) << count << " placements, at " << x;
                EXPECT_EQ(out[x].stv, expected[x].stv) << count << " placements, at " << x;
            }
        }
    }
}

// Bounded sums give every placement that reaches the floor its exact sums, and any other either
// its exact sums or none (zero, a flat window): on a row that holds the template's copy, its
// negative and brightened, noisy look-alikes, at floors from the least bounded to near 1.
TEST(Kernel, BoundedSumsKeepEveryPlacementThatReachesTheFloor) {
    Image im = noise(90, 9, 0, 255, 11);
    const Tpl t = rotation_masked(crop(im, 4, 1, 21, 8), 50.0f);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 21; ++x) {
            const int v = t.image.at(x, y);
            im.px[(y + 1) * im.w + 30 + x] = static_cast<std::uint8_t>(255 - v);                                     // the negative
            im.px[(y + 1) * im.w + 55 + x] = static_cast<std::uint8_t>(std::min(255, v / 2 + 60 + int((x * 7 + y * 3) % 5)));  // a look-alike
        }
    const TemplatePlan plan = plan_of(t);
    const Rows rows = prepared(im, t.image.w);
    const std::vector<WindowSums> expected = exact_sums(im, t);
    BoundScratch scratch;
    std::size_t kept_below = 0;
    for (float floor : {kBoundedFloor, 0.9f, 0.97f, 0.995f, 0.9999f}) {
        const PlanSplit split = split_plan(plan, floor);
        ASSERT_GT(split.parts.size(), 1u);
        for (std::size_t count : {1, 3, 17, 33, 70}) {
            std::vector<WindowSums> out((count + kMaxLanes - 1) / kMaxLanes * kMaxLanes);
            bounded_row_sums(window_sums_row(), rows.rows.data(), plan, split, count, floor, out.data(), scratch);
            for (std::size_t x = 0; x < count; ++x) {
                const WindowSums& e = expected[x];
                const bool exact = out[x].sv == e.sv && out[x].svv == e.svv && out[x].stv == e.stv;
                const bool none = out[x].sv == 0 && out[x].svv == 0 && out[x].stv == 0;
                if (zncc_score(plan, e, 1e-8f) >= floor) EXPECT_TRUE(exact) << "floor " << floor << ", " << count << " placements, at " << x;
                else EXPECT_TRUE(exact || none) << "floor " << floor << ", " << count << " placements, at " << x;
                kept_below += exact && zncc_score(plan, e, 1e-8f) < floor;
            }
        }
    }
    EXPECT_EQ(zncc_score(plan, expected[4], 1e-8f), 1.0f);
    EXPECT_LT(kept_below, 5 * (1 + 3 + 17 + 33 + 70) / 4);  // most of those below the floor go without their tail
}

// The ZNCC filter keeps exactly the placements zncc_score scores at a floor, on windows that
// hold a copy of the template, its negative, flat patches and noise, whichever instruction set.
TEST(Kernel, ZnccFilterKeepsWhatTheScoreKeeps) {
    Image im = noise(90, 30, 0, 255, 9);
    const Tpl t = rotation_masked(crop(im, 4, 1, 21, 8), 70.0f);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 21; ++x) {
            im.px[(y + 12) * im.w + 30 + x] = static_cast<std::uint8_t>(255 - t.image.at(x, y));  // the negative
            im.px[(y + 20) * im.w + 60 + x] = 77;                                                  // flat
        }
    const TemplatePlan plan = plan_of(t);
    std::vector<WindowSums> sums;
    for (std::size_t y = 0; y + t.image.h <= im.h; ++y)
        for (std::size_t x = 0; x + t.image.w <= im.w; ++x) {
            WindowSums s;
            for (std::size_t j = 0; j < t.image.h; ++j)
                for (std::size_t i = 0; i < t.image.w; ++i) {
                    if (!t.mask[j * t.image.w + i]) continue;
                    const std::uint64_t v = im.at(x + i, y + j);
                    s.sv += v, s.svv += v * v, s.stv += v * t.image.at(i, j);
                }
            sums.push_back(s);
        }
    for (float floor : {1e-6f, 0.05f, 0.2f, 0.5f, 0.9f, 1.0f}) {
        const ZnccFloor f{static_cast<double>(plan.n), static_cast<double>(plan.sum), plan.var_t, (1.0 - 1e-6) * (double{floor} * floor)};
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < sums.size(); ++i)
            if (zncc_score(plan, sums[i], 1e-8f, floor) != kNoScore) expected.push_back(static_cast<std::uint32_t>(i));
        EXPECT_FALSE(expected.empty()) << floor;  // the copy reaches every floor
        for (auto filter : {simd::zncc_filter_row_scalar, simd::zncc_filter_row_avx2}) {
            if (filter == simd::zncc_filter_row_avx2 && !__builtin_cpu_supports("avx2")) continue;
            std::vector<std::uint32_t> kept(sums.size());
            kept.resize(filter(sums.data(), sums.size(), f, kept.data()));
            EXPECT_EQ(kept, expected) << "floor " << floor;
        }
    }
}

TEST(Kernel, WindowVarianceThresholdAndFlatWindows) {
    // Template [0, 255] over window [10, 12]: n = 2, B = 2 * 244 - 22^2 = 4, var_i = 2;
    // C = 2 * (255 * 12) - 255 * 22 = 510, A = 65025, score = 510 / sqrt(65025 * 4) = 1.
    const Image im{4, 1, {10, 12, 50, 50}};
    const TemplatePlan plan = plan_of(unmasked(Image{2, 1, {0, 255}}));
    EXPECT_EQ(score_at(im.view(), plan, Metric::Zncc, 0, 0, 1.99f), 1.0f);
    EXPECT_EQ(score_at(im.view(), plan, Metric::Zncc, 0, 0, 2.0f), kNoScore);
    // The flat window [50, 50] has no ZNCC score at any threshold; SSD scores it.
    EXPECT_EQ(score_at(im.view(), plan, Metric::Zncc, 2, 0, 0.0f), kNoScore);
    EXPECT_EQ(score_at(im.view(), plan, Metric::Ssd, 2, 0, 0.0f), -(50.0f * 50.0f + 205.0f * 205.0f));
    // One column further the template does not fit.
    EXPECT_EQ(score_at(im.view(), plan, Metric::Ssd, 3, 0, 0.0f), kNoScore);
}

TEST(Kernel, ScanRegionsAndChecks) {
    const Image im = noise(12, 9, 0, 255, 2);
    const TemplatePlan plan = plan_of(unmasked(crop(im, 2, 2, 5, 4)));
    const ScanParams params{Metric::Ssd, 100, 0.0f, kNoScore};
    auto count = [&](ScanRegion r) { return expect_ok(scan_range(im.view(), plan, params, r), "scan").size(); };
    EXPECT_EQ(count(ScanRegion::full()), 8u * 6u);
    EXPECT_EQ(count(ScanRegion{7, 0, 100, 100}), 6u);  // x1 clamped to the last placement
    EXPECT_EQ(count(ScanRegion{8, 0, 100, 100}), 0u);  // x0 past it
    EXPECT_EQ(count(ScanRegion{3, 4, 2, 5}), 0u);      // inverted
    EXPECT_EQ(count(ScanRegion{3, 3, 3, 3}), 1u);

    const Image tiny = crop(im, 0, 0, 5, 4);
    EXPECT_EQ(expect_ok(scan_range(tiny.view(), plan, params, ScanRegion::full()), "scan").size(), 1u);
    const Image small = crop(im, 0, 0, 4, 4);
    auto refused = scan_range(small.view(), plan, params, ScanRegion::full());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), (QuilletError{err::RoiOutOfBounds{0, 0, 5, 4, 4, 4}}.message()));
    EXPECT_EQ(score_at(small.view(), plan, Metric::Ssd, 0, 0, 0.0f), kNoScore);
    // A side past what a peak's coordinates hold is refused before any pixel is read: the view
    // claims far more than its buffer, which no scan may touch.
    const ImageView endless{im.view().data, kMaxScanSide + 1, 9, kMaxScanSide + 1};
    auto too_wide = scan_range(endless, plan, params, ScanRegion::full());
    ASSERT_FALSE(too_wide);
    EXPECT_TRUE(too_wide.error().is<err::InvalidDimensions>());
    // k = 0 asks for nothing, and is not checked further.
    auto none = scan_range(small.view(), plan, ScanParams{Metric::Ssd, 0, 0.0f, kNoScore}, ScanRegion::full());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A check that says stop ends the scans of its scope with Interrupted; after the scope, scans
// run again.
TEST(Kernel, InterruptedScansReturnAnError) {
    const Image im = noise(60, 40, 0, 255, 4);
    const TemplatePlan plan = plan_of(unmasked(crop(im, 3, 3, 9, 9)));
    const ScanParams params{Metric::Zncc, 3, 1e-8f, kNoScore};
    {
        const interrupt::Scope scope([] { return true; });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the first poll
        for (Execution e : {Execution::Serial, Execution::Parallel}) {
            auto r = scan_range(im.view(), plan, params, ScanRegion::full(), e);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "interrupted");
        }
    }
    EXPECT_TRUE(scan_range(im.view(), plan, params, ScanRegion::full()));
}

// A scan whose deadline has passed stops with TimedOut, serial or parallel; one whose deadline
// lies ahead runs as without one.
TEST(Kernel, ScansPastTheirDeadlineTimeOut) {
    const Image im = noise(60, 40, 0, 255, 4);
    const TemplatePlan plan = plan_of(unmasked(crop(im, 3, 3, 9, 9)));
    ScanParams params{Metric::Zncc, 3, 1e-8f, kNoScore};
    const auto unbounded = expect_ok(scan_range(im.view(), plan, params, ScanRegion::full()), "no deadline");
    params.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(expect_ok(scan_range(im.view(), plan, params, ScanRegion::full()), "deadline ahead"), unbounded);
    params.deadline = std::chrono::steady_clock::now();
    for (Execution e : {Execution::Serial, Execution::Parallel}) {
        auto r = scan_range(im.view(), plan, params, ScanRegion::full(), e);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<err::TimedOut>());
    }
}

}  // namespace
}  // namespace quillet
