#pragma once
// Whole-song buffers (tens to hundreds of megabytes).
//
// Every buffer of that size is touched page by page on first use, and on virtual machines a
// 4 KiB page fault can cost tens of microseconds: the faults of a six-minute render or export
// cost more than its arithmetic. Marking the memory for transparent huge pages before the first
// touch cuts the faults 512-fold. Only a hint: where the kernel has no huge pages the buffer
// works the same on small pages.

#include <cstddef>
#include <vector>

namespace dovrel {

// Asks the system to back the whole huge pages inside [data, data + bytes) with huge pages.
void advise_huge_pages(const void* data, std::size_t bytes);

// n value-initialised elements (zeros), with room reserved for `capacity` elements when that is
// more, whose memory was hinted before it was touched.
template <class T>
std::vector<T> big_vector(std::size_t n, std::size_t capacity = 0) {
    std::vector<T> v;
    v.reserve(capacity > n ? capacity : n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    v.resize(n);
    return v;
}

}  // namespace dovrel
