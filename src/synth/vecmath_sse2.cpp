// SSE2 array loops, the x86-64 baseline; SLEEF's dispatcher picks its best 128-bit code.
#include <immintrin.h>
#include <sleef.h>

#define VEC_W 2
#define VEC_LOAD _mm_loadu_pd
#define VEC_STORE _mm_storeu_pd
#define SLEEF_SIN Sleef_sind2_u10
#define SLEEF_TANH Sleef_tanhd2_u10
#define SLEEF_EXP Sleef_expd2_u10
#define SLEEF_SINCOS Sleef_sincosd2_u10
#define KERNEL_NAME(f) f##_sse2

namespace dovrel::vec::detail {
#include "synth/vecmath_kernels.inc"
}  // namespace dovrel::vec::detail
