// AVX2 array loops; compiled with -mavx2 and called only when the processor has AVX2.
#include <immintrin.h>
#include <sleef.h>

#define VEC_W 4
#define VEC_LOAD _mm256_loadu_pd
#define VEC_STORE _mm256_storeu_pd
#define SLEEF_SIN Sleef_sind4_u10
#define SLEEF_TANH Sleef_tanhd4_u10
#define SLEEF_EXP Sleef_expd4_u10
#define SLEEF_SINCOS Sleef_sincosd4_u10
#define KERNEL_NAME(f) f##_avx2

namespace dovrel::vec::detail {
#include "synth/vecmath_kernels.inc"
}  // namespace dovrel::vec::detail
