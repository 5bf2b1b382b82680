#pragma once
// Whole-song sample buffers (hundreds of megabytes). Each is a plain std::vector, zero-filled,
// whose memory is marked for transparent huge pages before it is first touched: with 4 KiB
// pages, the page faults of a six-minute render cost more than its synthesis.

#include <cstddef>
#include <vector>

namespace dovrel {

// Asks the system to back [data, data + bytes) with huge pages where it can; a hint only.
void advise_huge_pages(void* data, std::size_t bytes);

// n zeros, with room reserved for `capacity` elements when that is more.
template <class T>
std::vector<T> big_zeroed(std::size_t n, std::size_t capacity = 0) {
    std::vector<T> v;
    v.reserve(capacity > n ? capacity : n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    v.resize(n);
    return v;
}

}  // namespace dovrel
