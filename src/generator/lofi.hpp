#pragma once
// Composes random lo-fi songs as score text.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/random.hpp"

namespace dovrel {

// Names of the style presets, in table order.
inline constexpr std::array<std::string_view, 3> STYLE_NAMES = {"Ambient", "Minimal", "Lush"};

// One song as plain-ASCII score text. `key` "Random" draws the key; an unknown key gives C and
// an unknown style gives "Ambient". Without `target_minutes` one section is repeated four times.
std::string generate_lofi(std::string_view key = "Random", std::string_view style = "Ambient",
                          std::optional<double> target_minutes = std::nullopt,
                          Random& rng = thread_random());

}  // namespace dovrel
