// A model: a template compiled once for every search of a Finder, on a canvas grown so that
// turned and enlarged poses keep every counted pixel, with the geometry the searches need to
// put its placements back into the caller's scene.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/bank/compiled_template.hpp"
#include "core/find/overlap.hpp"
#include "core/template/template.hpp"

namespace quillet {

// What a model is compiled for: the compile settings, whether angles are searched, and the
// scales (lo, hi) with the ratio less 1 between neighbouring scales of the finest grid.
struct ModelSettings {
    CompileConfig compile;
    bool rotation = false;
    // An angle range is searched: the coarsest level's rotations are built as searches reach
    // them, not all at once.
    bool ranged = false;
    std::optional<std::pair<double, double>> scale_range;
    // Unset: neighbouring scales move the counted pixel farthest from the centre by a pixel.
    std::optional<double> scale_step;
};

struct Model {
    std::shared_ptr<const CompiledTemplate> compiled;
    ModelSettings settings;
    std::size_t width = 0;  // the template's own sides; the canvas is pad larger on each side
    std::size_t height = 0;
    std::size_t pad_x = 0;
    std::size_t pad_y = 0;
    double scale_step = 0.0;  // the step searched; 0 without a scale range
    // The counted pixels' extremes, each row's first and last, from the template's centre: a
    // posed template lies in the scene when they all do.
    Polygon rim;
    // The convex hull of the counted pixels' outer edges; empty when every pixel counts (the
    // outline is then the template's corners).
    Polygon hull;

    bool searches_poses() const { return settings.rotation || settings.scale_range.has_value(); }
    // The template and its mask (empty when every pixel counts), without the canvas's margin.
    Template source() const;
};

// A template needs this many counted pixels at every scale it is searched at.
inline constexpr std::size_t kMinModelPixels = kMinCoarsestPixels;

// Compiles `tpl` on its canvas. Refuses settings CompileConfig or ScaleRange refuse, a scale
// range whose smallest scale keeps fewer than kMinModelPixels counted pixels (SparseMask), and a
// canvas beyond kMaxLoadPixels (InvalidDimensions).
Result<Model> compile_model(const Template& tpl, const ModelSettings& settings);

}  // namespace quillet
