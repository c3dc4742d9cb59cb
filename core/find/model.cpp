#include "core/find/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/image/io.hpp"

namespace quillet {

namespace {

struct Pad {
    std::size_t x = 0;
    std::size_t y = 0;
};

// How far a width x height template reaches past its own box, per side, once turned (its
// pixel centres lie within half its diagonal of its centre) or scaled up to `largest` (with a
// pixel more for the resampling's reach).
Pad footprint_pad(std::size_t width, std::size_t height, bool rotation, double largest) {
    const double half_w = (static_cast<double>(width) - 1) / 2, half_h = (static_cast<double>(height) - 1) / 2;
    const double grown = largest > 1.0 ? 1.0 : 0.0;
    const auto up = [](double v) { return static_cast<std::size_t>(std::max(0.0, std::ceil(v))); };
    if (rotation) {
        const double reach = std::max(largest, 1.0) * std::hypot(half_w, half_h) + grown;
        return {up(reach - half_w), up(reach - half_h)};
    }
    return {up(std::ceil((largest - 1.0) * half_w) + grown), up(std::ceil((largest - 1.0) * half_h) + grown)};
}

// The side, in template pixels, of a pixel of the coarsest level a width x height template's
// pyramid can reach: each level halves both sides and needs kMinModelPixels.
std::size_t coarsest_pixel(std::size_t width, std::size_t height, std::size_t max_levels) {
    std::size_t side = 1;
    for (std::size_t level = 1; level < max_levels; ++level) {
        if (width * height < kMinModelPixels * (2 * side) * (2 * side)) break;
        side *= 2;
    }
    return side;
}

// The template on a canvas grown by `pad` on every side, its new pixels copies of the nearest
// edge pixel that do not count: every pixel of the template keeps its place when turned and
// scaled, and the centre stays where it was.
Result<Template> on_canvas(const Template& tpl, Pad pad) {
    if (pad.x == 0 && pad.y == 0) return tpl;
    const std::size_t w = tpl.width(), h = tpl.height(), cw = w + 2 * pad.x, ch = h + 2 * pad.y;
    const ImageView src = tpl.view();
    const std::span<const std::uint8_t> mask = tpl.mask();
    std::vector<std::uint8_t> pixels(cw * ch), counted(cw * ch, 0);
    for (std::size_t y = 0; y < ch; ++y) {
        const std::size_t sy = std::clamp(y, pad.y, pad.y + h - 1) - pad.y;
        for (std::size_t x = 0; x < cw; ++x) {
            const std::size_t sx = std::clamp(x, pad.x, pad.x + w - 1) - pad.x;
            pixels[y * cw + x] = src.data[sy * src.stride + sx];
        }
        if (y < pad.y || y >= pad.y + h) continue;
        for (std::size_t x = 0; x < w; ++x) counted[y * cw + pad.x + x] = mask.empty() || mask[sy * w + x] != 0;
    }
    return Template::create_masked(std::move(pixels), std::move(counted), cw, ch);
}

Polygon rim_of(const Template& tpl) {
    const std::size_t w = tpl.width(), h = tpl.height();
    const double cx = (static_cast<double>(w) - 1) / 2, cy = (static_cast<double>(h) - 1) / 2;
    const auto from_centre = [&](std::size_t x, std::size_t y) { return Point{static_cast<double>(x) - cx, static_cast<double>(y) - cy}; };
    const std::span<const std::uint8_t> mask = tpl.mask();
    if (mask.empty()) return {from_centre(0, 0), from_centre(w - 1, 0), from_centre(0, h - 1), from_centre(w - 1, h - 1)};
    Polygon firsts, lasts;
    for (std::size_t y = 0; y < h; ++y) {
        const auto row = mask.subspan(y * w, w);
        const auto first = std::ranges::find_if(row, [](std::uint8_t m) { return m != 0; });
        if (first == row.end()) continue;
        const auto last = std::ranges::find_if(row.rbegin(), row.rend(), [](std::uint8_t m) { return m != 0; });
        firsts.push_back(from_centre(static_cast<std::size_t>(first - row.begin()), y));
        lasts.push_back(from_centre(w - 1 - static_cast<std::size_t>(last - row.rbegin()), y));
    }
    firsts.insert(firsts.end(), lasts.begin(), lasts.end());
    return firsts;
}

// The outline of a masked template: the hull of its counted pixels' outer edges.
Polygon hull_of(const Polygon& rim) {
    std::vector<Point> corners;
    for (const Point& p : rim)
        for (double dx : {-0.5, 0.5})
            for (double dy : {-0.5, 0.5}) corners.push_back({p.x + dx, p.y + dy});
    return convex_hull(std::move(corners));
}

// Neighbouring scales move the counted pixel farthest from the centre by a pixel.
double fitted_scale_step(const Polygon& rim) {
    double farthest = 1.0;
    for (const Point& p : rim) farthest = std::max(farthest, std::hypot(p.x, p.y));
    return 1.0 / farthest;
}

std::string format(const char* pattern, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

Result<CompiledTemplate> compile_on(const Template& canvas, const ModelSettings& s, double step) {
    CompileConfig config = s.compile;
    if (s.ranged || (s.scale_range && !s.rotation)) config.precompute_coarsest = false;
    if (s.scale_range) {
        const ScaleRange scales{static_cast<float>(s.scale_range->first), static_cast<float>(s.scale_range->second),
                                static_cast<float>(step)};
        return CompiledTemplate::compile_rotated(canvas, config, scales);
    }
    if (s.rotation) return CompiledTemplate::compile_rotated(canvas, config);
    return CompiledTemplate::compile_unrotated(canvas, config.max_levels);
}

}  // namespace

Template Model::source() const {
    const OwnedImage& canvas = compiled->levels.front();
    const std::size_t cw = canvas.width();
    std::vector<std::uint8_t> pixels, mask;
    bool every = true;
    for (std::size_t y = pad_y; y < pad_y + height; ++y)
        for (std::size_t x = pad_x; x < pad_x + width; ++x) {
            pixels.push_back(canvas.data()[y * cw + x]);
            const bool counted = compiled->mask.empty() || compiled->mask[y * cw + x] != 0;
            mask.push_back(counted);
            every = every && counted;
        }
    if (every) return expect_ok(Template::create(std::move(pixels), width, height), "a model's template");
    return expect_ok(Template::create_masked(std::move(pixels), std::move(mask), width, height), "a model's template");
}

Result<Model> compile_model(const Template& tpl, const ModelSettings& settings) {
    QUILLET_TRY(settings.compile.validate());
    Model model;
    model.settings = settings;
    model.width = tpl.width();
    model.height = tpl.height();
    model.rim = rim_of(tpl);
    if (!tpl.mask().empty()) model.hull = hull_of(model.rim);
    double largest = 1.0;
    if (const auto& range = settings.scale_range) {
        const auto kept = static_cast<double>(tpl.mask().empty() ? tpl.width() * tpl.height()
                                                                 : static_cast<std::size_t>(std::ranges::count_if(
                                                                       tpl.mask(), [](std::uint8_t m) { return m != 0; })));
        const double at_lo = kept * range->first * range->first;
        if (at_lo < static_cast<double>(kMinModelPixels))
            return fail(err::InvalidRequest{format("at scale %g the template keeps about %.0f pixels; at least %zu must count",
                                                   range->first, at_lo, kMinModelPixels)});
        model.scale_step = settings.scale_step.value_or(fitted_scale_step(model.rim));
        largest = range->second;
    }
    const Pad reach = footprint_pad(tpl.width(), tpl.height(), settings.rotation, largest);
    // align 0 keeps the template's own canvas; otherwise the margin is rounded up to a multiple.
    const auto compiled_on = [&](std::size_t align) -> Result<std::pair<CompiledTemplate, Pad>> {
        const auto round = [&](std::size_t pad) { return align == 0 ? 0 : (pad + align - 1) / align * align; };
        const Pad pad{round(reach.x), round(reach.y)};
        const std::size_t cw = tpl.width() + 2 * pad.x, ch = tpl.height() + 2 * pad.y;
        if (static_cast<std::uint64_t>(cw) * ch > kMaxLoadPixels)
            return fail(err::InvalidRequest{format("scale_range up to %g grows the template's canvas to %zux%zu, beyond the limit of %llu pixels",
                                                   largest, cw, ch, static_cast<unsigned long long>(kMaxLoadPixels))});
        const Template canvas = QUILLET_TRY(on_canvas(tpl, pad));
        return std::pair{QUILLET_TRY(compile_on(canvas, settings, model.scale_step)), pad};
    };
    auto chosen = QUILLET_TRY(compiled_on(1));
    // A coarse pixel counts only when its four finer ones do, so a margin off the coarse grid
    // cuts a ring of the template from every coarse level. Where that costs the compile a level
    // its own canvas keeps (a template whose structure lies along its border), a margin on the
    // grid keeps the template's own coarse pixels and, with them, that level.
    const Pad pad = chosen.second;
    const std::size_t align = coarsest_pixel(tpl.width(), tpl.height(), settings.compile.max_levels);
    if ((pad.x != 0 || pad.y != 0) && chosen.first.num_levels() < static_cast<std::size_t>(std::bit_width(align))) {
        auto own = compiled_on(0);  // turned on its own canvas, a template can lose every level
        const std::size_t own_levels = own ? own->first.num_levels() : 0;
        if (own_levels > chosen.first.num_levels()) {
            auto&& aligned = QUILLET_TRY(compiled_on(align));
            if (aligned.first.num_levels() == own_levels) chosen = std::move(aligned);
        }
    }
    model.pad_x = chosen.second.x;
    model.pad_y = chosen.second.y;
    model.compiled = std::make_shared<const CompiledTemplate>(std::move(chosen.first));
    return model;
}

}  // namespace quillet
