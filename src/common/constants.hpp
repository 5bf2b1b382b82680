#pragma once
// Constants shared by several subsystems.

#include <cstddef>
#include <cstdint>

namespace dovrel {

// The one rate of all synthesis, filtering and playback, in Hz.
inline constexpr int SAMPLE_RATE = 44100;
// A full turn of a phase, in radians.
inline constexpr double TWO_PI = 6.283185307179586;
// Frames per block of live playback.
inline constexpr std::size_t PLAYBACK_CHUNK = 4096;

// The longest track a render accepts: one hour of audio. A render holds every track and the
// mix in memory in double precision (about 1.3 GB per track-hour), so a longer score fails
// with a clear message before any memory is taken; the song generator composes within it.
inline constexpr std::int64_t MAX_TRACK_SAMPLES = std::int64_t{3600} * SAMPLE_RATE;

}  // namespace dovrel
