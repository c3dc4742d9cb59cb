/*
 * Implements the scan helpers shared by the stages: building the rotated plans a stage scans for a
 * set of angles, and choosing whether a full scan runs serially or on the worker pool.
 */
#include "core/search/stage_scans.hpp"

#include "core/util/interrupt.hpp"
#include "core/util/parallel.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

constexpr std::uint64_t kMinParallelProducts = std::uint64_t{1} << 21;

}  // namespace

Result<std::vector<ScanTarget>> rotation_targets(const CompiledTemplate& compiled, std::size_t level,
                                                 const std::vector<std::size_t>& angles, bool parallel) {
    return map_indexed<ScanTarget>(angles.size(), parallel, [&](std::size_t i) -> Result<ScanTarget> {
        // A level's plans can take a while to build the first time; a stop request ends it.
        if (!compiled.built(level, angles[i]) && interrupt::interrupted()) return fail(err::Interrupted{});
        const RotatedTemplate* rotated = QUILLET_TRY(compiled.rotated(level, angles[i]));
        return ScanTarget{&rotated->plan, angles[i]};
    });
}

Execution full_scan_execution(const MatchConfig& config, const ImageView& image, const TemplatePlan& size, std::uint64_t pixels) {
    // The size check also keeps the unsigned subtractions below from wrapping.
    if (!config.parallel || image.width < size.width || image.height < size.height) return Execution::Serial;
    // Placements are the top-left positions where the plan fits. For example, a 100x80 image and a
    // 20x10 plan give 81 * 71 = 5751; the saturating product with pixels is compared with 2^21.
    const std::uint64_t placements = std::uint64_t{image.width - size.width + 1} * (image.height - size.height + 1);
    return saturating_mul(placements, pixels) >= kMinParallelProducts ? Execution::Parallel : Execution::Serial;
}

}  // namespace quillet
