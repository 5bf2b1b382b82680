#pragma once
// The last pass of the master bus: scales the mix to a peak of 0.95 (a silent mix stays as it
// is) and narrows it to 32-bit float.

#include <span>
#include <vector>

namespace dovrel {

class WorkPool;

inline constexpr double NORMALISE_PEAK = 0.95;

// `scale`, when given, receives the factor the samples were multiplied by (1 for silence).
std::vector<float> normalise_to_float(std::span<const double> in, WorkPool* pool = nullptr,
                                      double* scale = nullptr);

}  // namespace dovrel
