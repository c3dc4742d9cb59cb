// Compiles a template and matches it with sizes, pixels, metric, rotation, configuration
// values (extremes, NaN, infinities, zero) and k taken from the input. Invariants: no crash or
// abort; errors come back as values; a ZNCC score lies in [-1, 1] and an SSD score is at most
// 0; a match lies within half a pixel of the valid placements.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/search/matcher.hpp"

namespace {

// Reads the input front to back; past its end everything reads as zero.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::size_t small(std::size_t lo, std::size_t hi) { return lo + byte() % (hi - lo + 1); }
    float number() {
        static const float kSpecial[] = {0.0f, -0.0f, 1e-8f, 0.5f, -1.0f, 1e30f, INFINITY, -INFINITY, NAN, 1e-45f};
        const std::uint8_t b = byte();
        if (b < 160) return kSpecial[b % 10];
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::size_t count() {  // small values mostly, sometimes huge ones
        const std::uint8_t b = byte();
        return b < 250 ? b % 40 : std::size_t{1} << (b % 64);
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillet;
    Input in{data, size};
    const std::size_t tw = in.small(1, 24), th = in.small(1, 24), iw = in.small(1, 90), ih = in.small(1, 70);
    const bool rotation = in.byte() & 1;
    MatchConfig config;
    config.metric = in.byte() & 1 ? Metric::Ssd : Metric::Zncc;
    config.rotation = rotation ? RotationMode::Enabled : RotationMode::Disabled;
    config.parallel = in.byte() % 4 == 0;
    config.max_image_levels = in.count();
    // The work of a search grows with beam_width x roi_radius^2 up to the placements of a level
    // per candidate: both stay small here so that runs measure correctness, not patience. k
    // widens the beam all the same.
    config.beam_width = in.small(0, 40);
    config.per_angle_topk = in.count();
    config.nms_radius = in.count();
    config.roi_radius = in.small(0, 40);
    config.angle_half_range_steps = in.small(0, 4);
    config.min_var_i = in.number();
    config.min_score = in.number();
    CompileConfig compile;
    compile.max_levels = in.small(0, 7);
    compile.coarse_step_deg = in.number();
    compile.min_step_deg = in.number();
    compile.fill_value = in.byte();
    compile.precompute_coarsest = in.byte() & 1;
    const std::size_t k = in.count();

    std::vector<std::uint8_t> tpl(tw * th), image(iw * ih);
    for (auto& p : tpl) p = in.byte();
    for (auto& p : image) p = in.byte();

    auto t = Template::create(tpl, tw, th);
    check(t.has_value());
    // Steps below a degree are valid but make a compile of minutes; they are bounded elsewhere.
    if (rotation && !(compile.coarse_step_deg >= 1.0f && compile.min_step_deg >= 1.0f)) return 0;
    if (rotation && !compile.validate()) return 0;
    auto compiled = rotation ? CompiledTemplate::compile_rotated(*t, compile)
                             : CompiledTemplate::compile_unrotated(*t, compile.max_levels);
    if (!compiled) return 0;
    const Matcher matcher(std::make_shared<const CompiledTemplate>(std::move(*compiled)), config);
    const ImageView view{image, iw, ih, iw};
    auto matches = matcher.match_image_topk(view, k);
    if (!matches) return 0;
    check(matches->size() <= k);
    for (const Match& m : *matches) {
        if (config.metric == Metric::Zncc) check(m.score >= -1.0f && m.score <= 1.0f);
        else check(m.score <= 0.0f);
        check(m.x >= -0.5f && m.x <= static_cast<float>(iw - tw) + 0.5f);
        check(m.y >= -0.5f && m.y <= static_cast<float>(ih - th) + 0.5f);
    }
    return 0;
}
