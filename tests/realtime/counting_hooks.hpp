#pragma once
// Counts what a thread asks of the allocator and of mutexes while it is inside a CountedScope.
// The program that links counting_hooks.cpp replaces malloc and its kin (which operator new,
// std::vector and FFTW's allocator all reach) and pthread_mutex_lock and its kin (which std::mutex
// and every library's locks reach) with versions that count and then do the real work.

namespace dovrel::testing {

struct HookCounts {
    long allocations = 0;  // malloc, calloc, realloc, memalign, posix_memalign, aligned_alloc
    long releases = 0;     // free of a non-null pointer
    long locks = 0;        // mutex lock, trylock and timedlock; rwlock read and write locks
};

// Counts the calls of this thread from construction to destruction. Scopes do not nest.
class CountedScope {
  public:
    CountedScope();
    ~CountedScope();
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;
};

// Totals of every scope, on every thread, since the last reset.
HookCounts hook_counts();
void reset_hook_counts();

}  // namespace dovrel::testing
