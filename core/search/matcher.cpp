#include "core/search/matcher.hpp"

#include <algorithm>

#include "core/candidate/nms.hpp"
#include "core/image/pyramid.hpp"
#include "core/kernel/kernel.hpp"
#include "core/search/candidate_policy.hpp"
#include "core/search/coarse.hpp"
#include "core/search/final_pose.hpp"
#include "core/search/level_refinement.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

// min_score filters the final matches. The adaptive rules keep candidates whatever their
// scores, since a coarse score says little about the final one; the plain rules drop the peaks
// below it on every level.
const err::NoCandidates kBelowMinScore{"no candidates after refinement"};

// The refined match, or the candidate itself when the refinement fails; its angle on the
// configured arc and its scale in the compiled range (the grid pose nearest it, or the fit
// between neighbours, can lie a little off).
Match final_match(const ImageView& image, const CompiledTemplate& compiled, const Candidate& c, const MatchConfig& config) {
    auto refined = final_pose(image, compiled, 0, c, config);
    Match m = refined ? *refined
                      : Match{static_cast<float>(c.x), static_cast<float>(c.y), c.angle_deg, c.score, c.scale, {c.x, c.y, c.pose}};
    if (config.rotation == RotationMode::Enabled) {
        m.angle_deg = config.angle_range.clamp(m.angle_deg);
        m.scale = compiled.poses->scales.clamp(m.scale);
    }
    return m;
}

// The configuration widened for k matches: a wider beam, and enough peaks per scan, m per
// candidate kept, for the beam to fill with distinct instances.
MatchConfig widened(MatchConfig config, std::size_t k, std::size_t m) {
    if (k < 2) return config;
    config.beam_width = std::max(config.beam_width, k);
    config.per_angle_topk = std::max(config.per_angle_topk, saturating_mul(config.beam_width, m));
    return config;
}

// The beams of a search for `matches` matches: the adaptive rules and the plain rules, each
// widened for the matches by its own measure. The plain rules' scans keep 4 peaks per
// candidate with rotation and 8 without. The adaptive rules keep 8 without rotation; with
// rotation each angle's coarse scan keeps per_angle_topk distinct peaks already, so the
// beam's width is enough. A search for several matches carries the beams of the search for
// one as well, so that its best is never worse than match_image's. With rotation it also
// carries a beam that suppresses by place whatever the angles: the others keep a place's
// neighbouring angles apart, so the best instance's angles alone could fill them and leave
// fewer places than asked for.
std::vector<Beam> beams_for(const MatchConfig& config, std::size_t matches) {
    const bool rotation = config.rotation == RotationMode::Enabled;
    std::vector<Beam> beams{{AdaptiveRules{}, config, {}}, {PlainRules{}, config, {}}};
    if (matches >= 2) {
        beams.push_back({AdaptiveRules{matches, false}, widened(config, matches, rotation ? 1 : 8), {}});
        beams.push_back({PlainRules{}, widened(config, matches, rotation ? 4 : 8), {}});
        if (rotation) beams.push_back({AdaptiveRules{matches, true}, widened(config, matches, 1), {}});
    }
    return beams;
}

// The candidates of the level-0 list, best first, that lie further than nms_radius from every
// better one, whatever their angles: the beams' lists together can hold near copies of one
// place.
std::vector<Candidate> suppressed(const std::vector<Candidate>& candidates, std::size_t radius) {
    std::vector<Peak> peaks;
    for (const Candidate& c : candidates) peaks.push_back(peak_of(c));
    std::vector<Candidate> kept;
    for (const Peak& p : nms_2d(peaks, radius)) {
        // The list is distinct and best first, like the peaks.
        const auto at = std::ranges::lower_bound(peaks, p, ranks_before) - peaks.begin();
        kept.push_back(candidates[static_cast<std::size_t>(at)]);
    }
    return kept;
}

}  // namespace

Matcher::Matcher(CompiledTemplate compiled) : compiled_(std::make_shared<const CompiledTemplate>(std::move(compiled))) {}

Matcher::Matcher(std::shared_ptr<const CompiledTemplate> compiled, MatchConfig config)
    : compiled_(std::move(compiled)), config_(config) {}

Result<ImagePyramid> Matcher::search_pyramid(const ImageView& image, const MatchConfig& config) const {
    if (config.rotation == RotationMode::Enabled && !compiled_->poses)
        return fail(err::RotationUnavailable{"rotation enabled but template compiled without angle banks"});
    // Reported in the caller's sizes, before any level is built.
    const OwnedImage& tpl = compiled_->levels.front();
    if (tpl.width() > image.width || tpl.height() > image.height)
        return fail(err::RoiOutOfBounds{0, 0, tpl.width(), tpl.height(), image.width, image.height});
    ImagePyramid pyramid = QUILLET_TRY(ImagePyramid::build_u8(image, config.max_image_levels));
    const std::size_t L = std::min(compiled_->num_levels(), pyramid.levels.size());
    if (L == 0) return fail(err::InvalidDimensions{image.width, image.height});
    pyramid.levels.erase(pyramid.levels.begin() + static_cast<std::ptrdiff_t>(L), pyramid.levels.end());
    return pyramid;
}

Result<std::vector<Candidate>> Matcher::match_candidates_with_cfg(const ImageView& image, const MatchConfig& config,
                                                                  std::size_t matches, bool best_only) const {
    const ImagePyramid pyramid = QUILLET_TRY(search_pyramid(image, config));
    const std::size_t L = pyramid.levels.size();
    BeamFront front = QUILLET_TRY(coarse_search(pyramid.levels[L - 1].view(), *compiled_, L - 1, config, beams_for(config, matches)));
    if (front.candidates.empty()) return fail(err::NoCandidates{"no coarse candidates"});
    for (std::size_t l = L - 1; l-- > 0;) {
        front = QUILLET_TRY(refine_to_finer_level(pyramid.levels[l].view(), *compiled_, l, front, config, best_only));
        if (front.candidates.empty()) return fail(err::NoCandidates{"no candidates after refinement"});
    }
    return std::move(front.candidates);
}

Result<float> Matcher::score_at(const ImageView& image, const GridPose& at) const {
    const OwnedImage& tpl = compiled_->levels.front();
    if (tpl.width() > image.width || tpl.height() > image.height || at.x > image.width - tpl.width() ||
        at.y > image.height - tpl.height())
        return fail(err::RoiOutOfBounds{at.x, at.y, tpl.width(), tpl.height(), image.width, image.height});
    if (config_.rotation != RotationMode::Enabled) return quillet::score_at(image, compiled_->plans.front(), config_.metric, at.x, at.y, config_.min_var_i);
    const RotatedTemplate* rotated = QUILLET_TRY(compiled_->rotated(0, at.pose));
    return quillet::score_at(image, rotated->plan, config_.metric, at.x, at.y, config_.min_var_i);
}

Result<CoarseScores> Matcher::coarse_scores(const ImageView& image) const {
    QUILLET_TRY(config_.validate());
    const ImagePyramid pyramid = QUILLET_TRY(search_pyramid(image, config_));
    const std::size_t level = pyramid.levels.size() - 1;
    return CoarseScores{level, QUILLET_TRY(coarse_score_map(pyramid.levels[level].view(), *compiled_, level, config_))};
}

Result<Match> Matcher::match_image(const ImageView& image) const {
    QUILLET_TRY(config_.validate());
    const std::vector<Candidate> candidates = QUILLET_TRY(match_candidates_with_cfg(image, config_, 1, true));
    const Match match = final_match(image, *compiled_, candidates.front(), config_);
    if (!(match.score >= config_.min_score)) return fail(kBelowMinScore);
    return match;
}

Result<std::vector<Match>> Matcher::match_image_topk(const ImageView& image, std::size_t k) const {
    QUILLET_TRY(config_.validate());
    if (k == 0) return std::vector<Match>{};
    const std::vector<Candidate> candidates = QUILLET_TRY(match_candidates_with_cfg(image, config_, k));
    std::vector<Match> matches;
    for (const Candidate& c : suppressed(candidates, config_.nms_radius)) matches.push_back(final_match(image, *compiled_, c, config_));
    std::erase_if(matches, [&](const Match& m) { return !(m.score >= config_.min_score); });
    if (matches.empty()) return fail(kBelowMinScore);
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    if (matches.size() > k) matches.resize(k);
    return matches;
}

}  // namespace quillet
