// One run of a template plan. Kept apart from the plan so that the kernel, which is compiled
// once per instruction set, includes nothing but this.
#pragma once

#include <cstdint>

namespace quillet {

// Consecutive valid pixels of one template row.
struct PlanRun {
    std::uint32_t y = 0;      // template row
    std::uint32_t x = 0;      // first column
    std::uint32_t len = 0;    // 1 to kMaxBlockPixels, inclusive
    std::uint32_t pairs = 0;  // index of its first entry in TemplatePlan::pairs
    bool operator==(const PlanRun&) const = default;
};

}  // namespace quillet
