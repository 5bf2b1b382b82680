#pragma once
// Element-wise maths over arrays of doubles: sin, sin and cos together, tanh and exp.
//
// The voices build whole phase sequences first and then evaluate the waveform over the
// array, so these loops carry almost all of the render's cost. With SLEEF available they use
// its vector functions (1.0-ULP accuracy), picking SSE2, AVX2 or AVX-512 code at run time
// from what the processor offers; otherwise they call the C library one element at a time.
// Results differ from the C library's by rounding only.

#include <cstddef>
#include <string_view>

namespace dovrel::vec {

void sin(const double* x, double* y, std::size_t n);
void sincos(const double* x, double* s, double* c, std::size_t n);
void tanh(const double* x, double* y, std::size_t n);
void exp(const double* x, double* y, std::size_t n);

enum class Backend { Scalar, Sse2, Avx2, Avx512 };

// The widest backend this processor and build can run.
Backend best_backend();
// The backend in use; starts as best_backend(). Tests and benchmarks may switch it (only to
// one the processor supports) to compare results and speed; not thread-safe against renders.
Backend backend();
bool set_backend(Backend b);
std::string_view backend_name(Backend b);

}  // namespace dovrel::vec
