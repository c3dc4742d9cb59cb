// A template compiled once into everything the search reads: its trimmed pyramid, the
// unmasked plans of every level and, when compiled with rotation, an angle bank per level.
#pragma once

#include <variant>
#include <vector>

#include "core/bank/rotated.hpp"
#include "core/template/plan.hpp"
#include "core/template/template.hpp"

namespace quillet {

struct CompiledTemplateNoRot {
    std::vector<OwnedImage> levels;
    std::vector<TemplatePlan> plans;
    std::vector<float> phase_margins;  // one per level
};

struct CompiledTemplateRot {
    std::vector<OwnedImage> levels;
    std::vector<LevelBank> banks;
    std::vector<TemplatePlan> plans;
    std::vector<float> phase_margins;  // one per level
    CompileConfig config;
};

class CompiledTemplate {
public:
    // Keeps the pyramid levels down to the coarsest one that is not flat and, unless it is
    // level 0, has at least kMinCoarsestPixels pixels.
    static Result<CompiledTemplate> compile_unrotated(const Template& tpl, std::size_t max_levels);
    // Expects a configuration that passed validate(); still refuses, before allocating any grid,
    // a step finer than check_angle_step allows. Levels are at least 3x3, and the coarsest one,
    // unless it is level 0, has at every angle of its grid a rotation with at least
    // kMinCoarsestPixels valid pixels. Those rotations fill its slots under precompute_coarsest.
    static Result<CompiledTemplate> compile_rotated(const Template& tpl, const CompileConfig& config);

    std::size_t num_levels() const { return levels().size(); }
    bool has_angle_banks() const { return std::holds_alternative<CompiledTemplateRot>(variant_); }
    const CompiledTemplateRot* with_rotation() const { return std::get_if<CompiledTemplateRot>(&variant_); }

    const std::vector<OwnedImage>& levels() const;
    const std::vector<TemplatePlan>& plans() const;
    // How far an exact copy's ZNCC can fall on each level with its place on the level's grid.
    const std::vector<float>& phase_margins() const;

    // The rotated template of (level, angle_idx), built and cached on first request. Safe to
    // call from several threads; the pointer stays valid for the compiled template's life.
    Result<const RotatedTemplate*> rotated(std::size_t level, std::size_t angle_idx) const;

    explicit CompiledTemplate(std::variant<CompiledTemplateNoRot, CompiledTemplateRot> v) : variant_(std::move(v)) {}

private:
    std::variant<CompiledTemplateNoRot, CompiledTemplateRot> variant_;
};

// Removes unusable levels from the coarse end: thinner than min_dim, or flat. Fails when
// every level goes, with the reason for level 0.
Status trim_degenerate_levels(std::vector<OwnedImage>& levels, std::size_t min_dim);

// A level other than level 0 may be the coarsest only with at least this many pixels (or,
// rotated, valid pixels) to score: with fewer, ZNCC cannot tell placements apart and the
// coarse search picks noise.
inline constexpr std::size_t kMinCoarsestPixels = 32;

// A level other than level 0 may be the coarsest only if its pixels keep at least this share
// of level 0's pixel variance. Fine texture (grass, gravel, brick mortar) averages out in a
// few 2x2 reductions, and a coarse level that has lost it cannot tell placements apart.
inline constexpr double kMinCoarsestVarianceShare = 0.5;

// With rotation the content rule removes at most this many levels below the pixel floor's
// choice. Each level it removes halves the coarse angle step and quarters the coarse pixel
// size, so the coarse scan costs about 32 times as much: two levels took a single match of a
// grassy 64x64 photograph patch from milliseconds to seconds.
inline constexpr std::size_t kMaxLevelsRemovedForContent = 1;

}  // namespace quillet
