#pragma once
// Pieces of the equalizer that tests and benchmarks look at directly.

#include <cstddef>
#include <span>
#include <vector>

namespace dovrel::eq_detail {

// Gain in dB of a frequency (Hz) on the curve through the eight breakpoints built from
// EQ_BANDS and the six gains: linear in Hz, g0 below 60 Hz, g5 above 15000 Hz.
double curve_db(double freq, std::span<const double> gains);

// Largest prime factor of n (1 for n <= 1).
std::size_t largest_prime_factor(std::size_t n);

// True when a length is transformed through the chirp-z (Bluestein) convolution rather than
// by FFTW at the exact length: lengths with a prime factor in the millions.
bool uses_chirp_z(std::size_t n);

// Smallest length >= n whose only prime factors are 2, 3, 5 and 7.
std::size_t fast_length(std::size_t n);

// The two ways of equalising a signal of any length with six gains (not all zero); both give
// the exact-length transform within rounding.
std::vector<double> eq_direct(std::span<const double> signal, std::span<const double> gains);
std::vector<double> eq_chirp_z(std::span<const double> signal, std::span<const double> gains);

}  // namespace dovrel::eq_detail
