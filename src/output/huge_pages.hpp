#pragma once
// Large buffers backed by transparent huge pages.
//
// A whole song is tens of millions of samples, and every buffer of that size is touched page
// by page on first use. On virtual machines a 4 KiB page fault can cost tens of microseconds,
// so filling a fresh 127 MB buffer took longer than the transform it was for. Asking for
// 2 MiB pages before the first touch cuts the faults 512-fold. Only a hint: where the kernel
// has no huge pages the buffer works as before.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovrel {

// Hints huge pages for the page-aligned interior of [p, p + bytes) when it is large enough.
inline void advise_huge_pages(const void* p, std::size_t bytes) {
    constexpr std::size_t MIN_BYTES = std::size_t{4} << 20;
    if (p == nullptr || bytes < MIN_BYTES) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A vector of n value-initialised elements whose memory was hinted before it was touched.
template <class T>
std::vector<T> big_vector(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    v.resize(n);
    return v;
}

}  // namespace dovrel
