#include "core/kernel/band.hpp"

namespace quillet {

// Out of line, so that loops hold the scratch's address instead of asking for it again.
[[gnu::noinline]] Band& thread_band() {
    thread_local Band band;
    return band;
}

}  // namespace quillet
