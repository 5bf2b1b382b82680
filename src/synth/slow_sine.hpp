#pragma once
// Slowly turning sines (vibrato, drift, wow, flutter) over blocks of samples.
//
// For a block, sin(first + j * step), j = 0 ... count - 1, comes from sin and cos of the first
// angle turned by a table of sin(j * step) and cos(j * step) (angle addition):
//   sin(a + j s) = sin a cos(j s) + cos a sin(j s)
// This agrees with evaluating each angle directly to a few units in the last place, at the
// cost of two products per sample instead of a sine.

#include <cmath>
#include <cstddef>
#include <vector>

namespace dovrel {

class SlowSine {
  public:
    static constexpr std::size_t BLOCK = 2048;  // longest block one call may cover

    explicit SlowSine(double step) : step_(step), sin_j_(BLOCK), cos_j_(BLOCK) {
        for (std::size_t j = 0; j < BLOCK; ++j) {
            sin_j_[j] = std::sin(static_cast<double>(j) * step);
            cos_j_[j] = std::cos(static_cast<double>(j) * step);
        }
    }

    double step() const { return step_; }

    // out[j] += depth * sin(first + j * step) for j < count <= BLOCK.
    void add(double first, double depth, std::size_t count, double* out) const {
        const double s0 = depth * std::sin(first);
        const double c0 = depth * std::cos(first);
        const double* sj = sin_j_.data();
        const double* cj = cos_j_.data();
        for (std::size_t j = 0; j < count; ++j) out[j] = out[j] + (s0 * cj[j] + c0 * sj[j]);
    }

  private:
    double step_;
    std::vector<double> sin_j_, cos_j_;
};

}  // namespace dovrel
