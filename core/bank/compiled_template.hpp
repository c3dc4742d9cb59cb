// A template compiled once into everything the search reads: its trimmed pyramid, the plans
// of every level (the pixels that count, under its mask halved with the image) and, when
// compiled with rotation, an angle bank per level.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bank/rotated.hpp"
#include "core/template/plan.hpp"
#include "core/template/template.hpp"

namespace quillet {

// What a compile with poses (angles, and scales where a range is searched) adds: a bank of
// posed templates per level over its pose grid, and the settings they were built with (poses
// missing from a bank are built from them on first use).
struct PoseBanks {
    std::vector<LevelBank> banks;  // one per level
    CompileConfig config;
    ScaleRange scales;  // each level's grid holds its angles at each of its scales
};

struct CompiledTemplate {
    std::vector<OwnedImage> levels;
    std::vector<TemplatePlan> plans;
    // How far an exact copy's ZNCC can fall on each level with its place on the level's grid.
    std::vector<float> phase_margins;
    // The most pyramid levels the compile was asked for; with level 0 (the source template)
    // and the rotation settings, all it takes to compile the same template again.
    std::size_t max_levels = 0;
    std::optional<PoseBanks> poses;  // absent when compiled without poses (rotation or scales)
    std::vector<std::uint8_t> mask;         // level 0's counted pixels, as Template::mask()

    // Keeps the pyramid levels down to the coarsest one whose counted pixels are not flat and,
    // unless it is level 0, number at least kMinCoarsestPixels.
    static Result<CompiledTemplate> compile_unrotated(const Template& tpl, std::size_t max_levels);
    // Expects a configuration that passed validate(); still refuses, before allocating any grid,
    // a step finer than check_angle_step allows. Levels are at least 3x3, and the coarsest one,
    // unless it is level 0, has at every angle of its grid a rotation with at least
    // kMinCoarsestPixels valid pixels. Those rotations fill its slots under precompute_coarsest.
    // With a scale range, every level's grid holds its angles at each of its scales, and every
    // level's grids together at most kMaxGridAngles poses.
    static Result<CompiledTemplate> compile_rotated(const Template& tpl, const CompileConfig& config, ScaleRange scales = {});

    std::size_t num_levels() const { return levels.size(); }

    // The pose grid of `level`; IndexOutOfBounds when compiled without poses.
    Result<PoseGrid> pose_grid(std::size_t level) const;

    // Whether the rotated template of (level, pose) is built already.
    bool built(std::size_t level, std::size_t pose) const;
    // The rotated template of (level, pose pose), built and cached on first request. Safe to
    // call from several threads; the pointer stays valid for the compiled template's life.
    Result<const RotatedTemplate*> rotated(std::size_t level, std::size_t pose) const;
};

// A level other than level 0 may be the coarsest only if its pixels keep at least this share
// of level 0's pixel variance. Fine texture (grass, gravel, brick mortar) averages out in a
// few 2x2 reductions, and a coarse level that has lost it cannot tell placements apart.
inline constexpr double kMinCoarsestVarianceShare = 0.5;

// With rotation the content rule removes at most this many levels below the pixel floor's
// choice. Each level it removes halves the coarse angle step and quarters the coarse pixel
// size, so the coarse scan costs about 32 times as much (twice the angles, four times the
// placements, four times the template's pixels); two levels would cost about a thousand times.
inline constexpr std::size_t kMaxLevelsRemovedForContent = 1;

}  // namespace quillet
