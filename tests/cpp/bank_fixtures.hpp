// Templates shared by the compiled-template bank tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/template/template.hpp"
#include "support/scenes.hpp"

namespace quillet::testing {

// A template of scenes::waves.
inline Template textured_template(std::size_t w, std::size_t h) {
    return expect_ok(Template::create(scenes::waves(w, h).pixels, w, h), "textured template");
}

inline Template constant_template(std::size_t w, std::size_t h, std::uint8_t value) {
    return expect_ok(Template::create(std::vector<std::uint8_t>(w * h, value), w, h), "constant template");
}

}  // namespace quillet::testing
