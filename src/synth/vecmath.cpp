/*
 * Routes sin, sincos, tanh and exp over arrays to one of several sets of loops, chosen at run
 * time. Each public maths call reads the shared atomic backend, maps it to a table of function
 * pointers and makes one indirect call for the whole array. The backend is set to the widest
 * usable one on first use and changes only through set_backend, which refuses those that
 * supported() rejects. Without DOVREL_HAVE_SLEEF only the scalar loops remain.
 */
#include "synth/vecmath.hpp"

#include <atomic>
#include <cmath>

namespace dovrel::vec {

#if defined(DOVREL_HAVE_SLEEF)
namespace detail {
// The pasted names, such as sin_avx2, must match what KERNEL_NAME produces in the
// per-instruction-set sources.
#define DOVREL_DECLARE_KERNELS(SUFFIX)                             \
    void sin_##SUFFIX(const double* x, double* y, std::size_t n);  \
    void tanh_##SUFFIX(const double* x, double* y, std::size_t n); \
    void exp_##SUFFIX(const double* x, double* y, std::size_t n);  \
    void sincos_##SUFFIX(const double* x, double* s, double* c, std::size_t n);
DOVREL_DECLARE_KERNELS(sse2)
DOVREL_DECLARE_KERNELS(avx2)
DOVREL_DECLARE_KERNELS(avx512)
#undef DOVREL_DECLARE_KERNELS
}  // namespace detail
#endif

namespace {

// Each element is read before its slot is written, so y may be the same array as x; the drum code
// calls sin in place.
void sin_scalar(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(x[i]);
}
void tanh_scalar(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}
void exp_scalar(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}
// s must not be x: s[i] is written before the cosine reads x[i].
void sincos_scalar(const double* x, double* s, double* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = std::sin(x[i]);
        c[i] = std::cos(x[i]);
    }
}

// The tables below fill this by position. sin, tanh and exp share one type, so a swapped pair
// would still compile.
struct Kernels {
    void (*sin)(const double*, double*, std::size_t);
    void (*tanh)(const double*, double*, std::size_t);
    void (*exp)(const double*, double*, std::size_t);
    void (*sincos)(const double*, double*, double*, std::size_t);
};

constexpr Kernels SCALAR{sin_scalar, tanh_scalar, exp_scalar, sincos_scalar};
#if defined(DOVREL_HAVE_SLEEF)
constexpr Kernels SSE2{detail::sin_sse2, detail::tanh_sse2, detail::exp_sse2, detail::sincos_sse2};
constexpr Kernels AVX2{detail::sin_avx2, detail::tanh_avx2, detail::exp_avx2, detail::sincos_avx2};
constexpr Kernels AVX512{detail::sin_avx512, detail::tanh_avx512, detail::exp_avx512,
                         detail::sincos_avx512};
#endif

bool supported(Backend b) {
    switch (b) {
        case Backend::Scalar:
            return true;
#if defined(DOVREL_HAVE_SLEEF)
        case Backend::Sse2:
            return true;
        case Backend::Avx2:
            // Both features must be present; AVX2 without FMA falls through to Sse2 in
            // best_backend().
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Backend::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
        case Backend::Sse2:
        case Backend::Avx2:
        case Backend::Avx512:
            return false;
#endif
    }
    return false;
}

const Kernels& kernels_of(Backend b) {
    switch (b) {
        case Backend::Scalar:
            return SCALAR;
#if defined(DOVREL_HAVE_SLEEF)
        case Backend::Sse2:
            return SSE2;
        case Backend::Avx2:
            return AVX2;
        case Backend::Avx512:
            return AVX512;
#else
        case Backend::Sse2:
        case Backend::Avx2:
        case Backend::Avx512:
            return SCALAR;  // never chosen: supported() refuses them
#endif
    }
    return SCALAR;
}

std::atomic<Backend>& current() {
    // Initialised once, on first use and thread-safely, so calls from other static initialisers
    // work too.
    static std::atomic<Backend> b{best_backend()};
    return b;
}

const Kernels& active() {
    // Relaxed order suffices: the tables are constants, so no other data has to become visible
    // with the value.
    return kernels_of(current().load(std::memory_order_relaxed));
}

}  // namespace

Backend best_backend() {
    // Widest first, as the first supported entry wins.
    for (Backend b : {Backend::Avx512, Backend::Avx2, Backend::Sse2})
        if (supported(b)) return b;
    return Backend::Scalar;
}

Backend backend() {
    return current().load();
}

bool set_backend(Backend b) {
    // A refused backend leaves the current one in place.
    if (!supported(b)) return false;
    current().store(b);
    return true;
}

std::string_view backend_name(Backend b) {
    switch (b) {
        case Backend::Scalar:
            return "scalar";
        case Backend::Sse2:
            return "sse2";
        case Backend::Avx2:
            return "avx2";
        case Backend::Avx512:
            return "avx512";
    }
    return "scalar";
}

void sin(const double* x, double* y, std::size_t n) {
    active().sin(x, y, n);
}
void sincos(const double* x, double* s, double* c, std::size_t n) {
    active().sincos(x, s, c, n);
}
void tanh(const double* x, double* y, std::size_t n) {
    active().tanh(x, y, n);
}
void exp(const double* x, double* y, std::size_t n) {
    active().exp(x, y, n);
}

}  // namespace dovrel::vec
