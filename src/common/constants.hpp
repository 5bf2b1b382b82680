#pragma once
// Constants shared by several subsystems.

#include <cstddef>

namespace dovrel {

// The one rate of all synthesis, filtering and playback, in Hz.
inline constexpr int SAMPLE_RATE = 44100;
// Frames per block of live playback.
inline constexpr std::size_t PLAYBACK_CHUNK = 4096;

}  // namespace dovrel
