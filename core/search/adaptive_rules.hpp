// How many candidates each stage keeps: the beam, the suppression radius of each level and,
// with ZNCC above level 0, the phase margin; and the pool of a stage's peaks made into the
// level's candidates under that policy.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/candidate/topk.hpp"
#include "core/search/records.hpp"

namespace quillet {

enum class Stage { Coarse, Refine };

// The coarse search hands this many times beam_width candidates to the first refinement: on
// the smallest level they are cheap to check, and the right place is often just outside
// the best beam_width of the coarsest level. Without rotation a level's scan is one plan, so
// every refinement whose candidates go on to a level above 0 keeps that many too (level 0,
// the costliest, gets beam_width windows).
inline constexpr std::size_t kCoarseBeamFactor = 2;

// The beam: how many candidates a stage keeps at `level` by count (candidates_from_pool says
// when the phase margin decides instead).
std::size_t beam_of(const MatchConfig& config, Stage stage, std::size_t level);

// The suppression radius at `level`. Level 0 uses nms_radius. Above it, the radius meant for
// level 0 would merge neighbouring objects (coins, bricks, tufts of grass), and phase shifts
// between the pyramids of image and template can leave the right place a little behind a
// neighbour on one level. So without rotation it is at most half the level's smaller template
// side; with rotation, nms_radius in level-0 pixels, scaled to the level (at least 1).
std::size_t suppression_radius(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config);

// How many of a scan's best placements suppression with `radius` must see to keep `survivors`
// of them, as many as suppressing every placement would: each survivor removes at most the
// (2 radius + 1)² placements around it, so that many per survivor suffice. Saturates.
std::size_t placements_for_survivors(std::size_t survivors, std::size_t radius);

// With ZNCC, the stages above level 0 keep candidates by score as well as by count: the
// survivors within the level's phase margin of the best one (CompiledTemplate::phase_margins).
// An exact copy that lies badly on a coarse level's grid scores up to the margin below 1
// there, while look-alikes of fine or periodic texture can score near 1, so a fixed beam
// drops it; on smooth content the margin is small. They keep at most a coarse beam
// (kCoarseBeamFactor x beam_width) per 1/32 of margin, and at most this many coarse beams.
inline constexpr std::size_t kMaxBeamsInMargin = 4;

// Where a coarse level cannot rank the copy first (periodic texture, star fields, templates of
// few coarse pixels), the copy often scores within the phase margin of the best among hundreds
// of look-alikes, far more than beams can carry. Those near-ties are cheap to check in a window
// of kNearTieRadius at the next level instead of a roi_radius one. A stage above level 0 with
// ZNCC keeps, besides its candidates, the placements of its pool that are best within
// kNearTieRadius (and, with rotation, one angle step) and score at most the phase margin plus
// a slack below the best: the best of them, as many as cost the next level kNearTieBeams
// coarse beams of roi_radius windows (about 500 with the defaults). Its candidates' own places
// are among them: a roi_radius window keeps only its best peaks, and a copy on the slope of a
// look-alike inside it would be lost. The pool is what the stage's scans keep for its beam:
// a scan of the near-ties' own would cost as much as the coarse scan again for no more copies.
inline constexpr std::size_t kNearTieRadius = 1;
// Noise and compression lower a copy's coarse score a little beyond what phase alone explains.
// The coarse stage, where a copy is lost among look-alikes, allows 1/32 more. A refinement,
// whose windows already hold what came through the coarse level, needs less: a little keeps a
// look-alike from displacing the copy, and more only adds near-ties' windows to scan.
inline constexpr float kMarginSlack = 1.0f / 32;
inline constexpr float kRefineSlack = 1.0f / 128;
inline constexpr std::size_t kNearTieBeams = 1;

// How many placements of every angle together the coarse scan keeps for the near-ties, besides
// each angle's own (with rotation; without, one scan's placements serve both): those of as many
// near-ties as the level keeps, as placements_for_survivors counts. Look-alikes gather at a few
// angles (a brick's at 0, 90, 180 and 270 degrees), where each angle's own best few are all
// look-alikes.
std::size_t near_tie_placements(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config);
// How far below the best a near-tie of `stage` at `level` may score: the phase margin and the
// stage's slack.
float near_tie_within(const CompiledTemplate& compiled, std::size_t level, Stage stage);

// How the next level scans around a candidate's doubled position: the window's radius, the
// peaks it keeps per angle, and how often it may move to centre on a best peak on its edge.
struct Window {
    std::size_t radius;
    std::size_t peaks;
    int moves;
};

// A candidate of the beam gets roi_radius, per_angle_topk peaks and kMaxWindowMoves. A near-tie
// gets kNearTieRadius. Above level 0 its window keeps every placement and does not move: there
// the copy can lie on the slope of a look-alike's peak, and a window that climbed, or kept only
// its best, would carry only the look-alike on. On level 0, whose scores are exact, it keeps
// per_angle_topk peaks and moves as a beam's window does.
inline constexpr int kMaxWindowMoves = 4;
Window window_of(const Candidate& c, const MatchConfig& config);

// Suppresses the pool and keeps the level's candidates. Level 0 keeps the best beam_of(stage)
// survivors, and so does every level with SSD. Above level 0 with ZNCC:
// - the coarse stage keeps the best beam_of(stage) and every further survivor within the
//   phase margin of the best;
// - a refinement keeps the survivors within the phase margin of the best, at least one. It
//   keeps at least beam_of(stage) when `matches` > 1: the other matches asked for need not
//   score near the best one.
// Either keeps at most kMaxBeamsInMargin coarse beams as the margin allows (one at level 1,
// which feeds the costliest level), unless its least is more.
// With rotation, `grid` is the level's angle grid: peaks take its angles and, above level 0,
// only peaks within one step of each other's angle suppress each other, so a slightly better
// wrong angle at a place does not remove the right one; `by_place` suppresses whatever the
// angles there too. Level 0 keeps one candidate per place.
// The near-ties (near_ties_kept) join them, marked; the list stays best first.
// The least score a peak of a pool whose best scores `best` needs to change what
// candidates_from_pool keeps: where a stage keeps by the phase margin alone (a refinement for one
// match above level 0 with ZNCC), best minus near_tie_within, since suppression visits peaks
// best first and only survivors suppress; elsewhere, where a beam's count can reach any score,
// kNoScore. Stages that leave the rest out of the pool save sorting and holding them (hundreds
// of near-ties' windows keep every placement).
float pool_floor(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config, Stage stage, std::size_t matches,
                 float best);

std::vector<Candidate> candidates_from_pool(std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level,
                                            const MatchConfig& config, const PoseGrid* grid, Stage stage, std::size_t matches = 1,
                                            bool by_place = false);

}  // namespace quillet
