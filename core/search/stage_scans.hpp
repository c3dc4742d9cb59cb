// What the scans of every coarse search and refinement share: their parameters, whether a
// full scan pays for the worker pool, and the rotated plans of a set of angles.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/kernel/kernel.hpp"
#include "core/search/records.hpp"

namespace quillet {

// What every stage's scans keep: the configured metric, per_angle_topk peaks per plan, whatever
// their scores (min_score applies to the final matches only), until the call's deadline.
inline ScanParams scan_params(const MatchConfig& config) {
    return ScanParams{config.metric, config.per_angle_topk, config.min_var_i, kNoScore, config.deadline};
}

// Whether a stage scans angle `a` of the level's grid: those within half a step of the
// configured arc, since the grid angle nearest a copy's can lie that far outside it.
inline bool searched_angle(const PoseGrid& grid, std::size_t a, const MatchConfig& config) {
    return config.angle_range.holds(grid.angle_at(a), grid.step_deg / 2);
}

// A full scan of `image` with plans of one size and `pixels` pixels in all runs in parallel when
// the configuration asks for it and the scan has enough multiply-adds (2^21) to pay for waking
// the worker pool and merging the threads' peaks; a smaller scan is quicker alone.
Execution full_scan_execution(const MatchConfig& config, const ImageView& image, const TemplatePlan& size, std::uint64_t pixels);

// The rotated plans of `angles` at `level`, built on first use (on the worker pool when
// `parallel`); errors as map_indexed.
Result<std::vector<ScanTarget>> rotation_targets(const CompiledTemplate& compiled, std::size_t level,
                                                 const std::vector<std::size_t>& angles, bool parallel);

}  // namespace quillet
