#include "core/search/matcher.hpp"

#include <algorithm>

#include "core/image/pyramid.hpp"
#include "core/search/coarse.hpp"
#include "core/search/final_refine.hpp"
#include "core/search/refine.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

using Candidates = Result<std::vector<Candidate>>;

// min_score filters the final matches; the search stages keep their candidates whatever their
// scores, since a coarse score says little about the final one.
const err::NoCandidates kBelowMinScore{"no candidates after refinement"};

// The refined match, or the candidate itself when the refinement fails.
Match final_match(const ImageView& image, const CompiledTemplate& compiled, const Candidate& c, const MatchConfig& config) {
    auto refined = refine_final_match(image, compiled, 0, c, config);
    if (refined) return *refined;
    return Match{static_cast<float>(c.x), static_cast<float>(c.y), c.angle_deg, c.score};
}

// The search's working copy of the configuration for k matches: a wider beam, and enough
// peaks per scan for the beam to fill with distinct instances. With rotation each angle's
// coarse scan keeps per_angle_topk distinct peaks already, so the beam's width is enough.
MatchConfig widened_for_topk(MatchConfig config, std::size_t k) {
    if (k < 2) return config;
    config.beam_width = std::max(config.beam_width, k);
    const std::size_t m = config.rotation == RotationMode::Enabled ? 1 : 8;
    config.per_angle_topk = std::max(config.per_angle_topk, saturating_mul(config.beam_width, m));
    return config;
}

}  // namespace

Matcher::Matcher(CompiledTemplate compiled) : compiled_(std::make_shared<const CompiledTemplate>(std::move(compiled))) {}

Matcher::Matcher(std::shared_ptr<const CompiledTemplate> compiled, MatchConfig config)
    : compiled_(std::move(compiled)), config_(config) {}

Result<std::vector<Candidate>> Matcher::match_candidates_with_cfg(const ImageView& image, const MatchConfig& config,
                                                                  std::size_t matches) const {
    if (config.rotation == RotationMode::Enabled && !compiled_->rotation)
        return fail(err::RotationUnavailable{"rotation enabled but template compiled without angle banks"});
    // Reported in the caller's sizes, before any level is built.
    const OwnedImage& tpl = compiled_->levels.front();
    if (tpl.width() > image.width || tpl.height() > image.height)
        return fail(err::RoiOutOfBounds{0, 0, tpl.width(), tpl.height(), image.width, image.height});
    auto pyramid = ImagePyramid::build_u8(image, config.max_image_levels);
    if (!pyramid) return std::unexpected(pyramid.error());
    const std::size_t L = std::min(compiled_->num_levels(), pyramid->levels.size());
    if (L == 0) return fail(err::InvalidDimensions{image.width, image.height});

    auto level_image = [&](std::size_t l) -> Result<ImageView> {
        if (l >= pyramid->levels.size()) return fail(err::IndexOutOfBounds{l, pyramid->levels.size(), "image level"});
        return pyramid->levels[l].view();
    };

    auto coarse_image = level_image(L - 1);
    if (!coarse_image) return std::unexpected(coarse_image.error());
    auto candidates = coarse_search(*coarse_image, *compiled_, L - 1, config);
    if (!candidates) return candidates;
    if (candidates->empty()) return fail(err::NoCandidates{"no coarse candidates"});
    for (std::size_t l = L - 1; l-- > 0;) {
        auto finer_image = level_image(l);
        if (!finer_image) return std::unexpected(finer_image.error());
        candidates = refine_to_finer_level(*finer_image, *compiled_, l, *candidates, config, matches);
        if (!candidates) return candidates;
        if (candidates->empty()) return fail(err::NoCandidates{"no candidates after refinement"});
    }
    return candidates;
}

Result<Match> Matcher::match_image(const ImageView& image) const {
    if (auto ok = config_.validate(); !ok) return std::unexpected(ok.error());
    auto candidates = match_candidates_with_cfg(image, config_, 1);
    if (!candidates) return std::unexpected(candidates.error());
    const Match match = final_match(image, *compiled_, candidates->front(), config_);
    if (!(match.score >= config_.min_score)) return fail(kBelowMinScore);
    return match;
}

Result<std::vector<Match>> Matcher::match_image_topk(const ImageView& image, std::size_t k) const {
    if (auto ok = config_.validate(); !ok) return std::unexpected(ok.error());
    if (k == 0) return std::vector<Match>{};
    const MatchConfig config = widened_for_topk(config_, k);
    auto candidates = match_candidates_with_cfg(image, config, k);
    if (!candidates) return std::unexpected(candidates.error());
    std::vector<Match> matches;
    matches.reserve(candidates->size());
    for (const Candidate& c : *candidates) matches.push_back(final_match(image, *compiled_, c, config));
    std::erase_if(matches, [&](const Match& m) { return !(m.score >= config.min_score); });
    if (matches.empty()) return fail(kBelowMinScore);
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    if (matches.size() > k) matches.resize(k);
    return matches;
}

}  // namespace quillet
