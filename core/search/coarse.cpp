#include "core/search/coarse.hpp"

#include "core/kernel/kernel.hpp"
#include "core/search/pool.hpp"
#include "core/util/trace.hpp"

namespace quillet {

namespace {

using Peaks = Result<std::vector<Peak>>;

Peaks scan_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    const auto& plans = compiled.plans();
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    const Execution execution = config.parallel ? Execution::Parallel : Execution::Serial;
    return scan_range(image, plans[level], scan_params(config, 0), ScanRegion::full(), execution);
}

Peaks scan_every_angle(const ImageView& image, const CompiledTemplate& compiled, const AngleGrid& grid, std::size_t level,
                       const MatchConfig& config) {
    return pool_peaks(grid.count, config.parallel, [&](std::size_t a) -> Peaks {
        auto rotated = compiled.rotated(level, a);
        if (!rotated) return std::unexpected(rotated.error());
        return scan_range(image, (*rotated)->plan, scan_params(config, a), ScanRegion::full());
    });
}

}  // namespace

Result<std::vector<Candidate>> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                             const MatchConfig& config) {
    if (config.rotation == RotationMode::Disabled) {
        trace::Span span = stage_span("coarse_search", {"level", std::uint64_t{level}}, {"angles", std::int64_t{1}}, config.parallel);
        auto peaks = scan_unrotated(image, compiled, level, config);
        if (!peaks) return std::unexpected(peaks.error());
        return candidates_from_pool(std::move(*peaks), level, config, kNoAngle, "coarse_candidates");
    }
    const CompiledTemplateRot* rot = compiled.with_rotation();
    if (!rot || level >= rot->banks.size()) return fail(err::IndexOutOfBounds{level, compiled.num_levels(), "level"});
    const AngleGrid& grid = rot->banks[level].grid;
    trace::Span span = stage_span("coarse_search", {"level", std::uint64_t{level}}, {"angles", std::uint64_t{grid.count}},
                                  config.parallel);
    auto peaks = scan_every_angle(image, compiled, grid, level, config);
    if (!peaks) return std::unexpected(peaks.error());
    return candidates_from_pool(std::move(*peaks), level, config, [&grid](std::size_t i) { return grid.angle_at(i); },
                                "coarse_candidates");
}

}  // namespace quillet
