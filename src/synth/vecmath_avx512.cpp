// AVX-512 array loops; compiled with -mavx512f and called only when the processor has it.
#include <immintrin.h>
#include <sleef.h>

#define VEC_W 8
#define VEC_LOAD _mm512_loadu_pd
#define VEC_STORE _mm512_storeu_pd
// The first n (< 8) lanes; the others read as zero and are not written.
#define VEC_LOAD_PART(p, n) _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << (n)) - 1u), (p))
#define VEC_STORE_PART(p, n, v) \
    _mm512_mask_storeu_pd((p), static_cast<__mmask8>((1u << (n)) - 1u), (v))
#define SLEEF_SIN Sleef_sind8_u10
#define SLEEF_TANH Sleef_tanhd8_u10
#define SLEEF_EXP Sleef_expd8_u10
#define SLEEF_SINCOS Sleef_sincosd8_u10
#define KERNEL_NAME(f) f##_avx512

namespace dovrel::vec::detail {
#include "synth/vecmath_kernels.inc"
}  // namespace dovrel::vec::detail
