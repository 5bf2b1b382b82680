// Replacements of the allocator and of the mutex calls for the real-time test program. Each one
// counts when the calling thread is inside a CountedScope and then does the real work: glibc's
// own allocator entry points, and the next pthread_*lock found after this program.
#include "counting_hooks.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t n, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;
}

namespace {

// Plain thread-local flag of the program itself: reading it allocates nothing.
thread_local bool counting = false;
std::atomic<long> allocations{0}, releases{0}, locks{0};

void count(std::atomic<long>& counter) {
    if (counting) counter.fetch_add(1, std::memory_order_relaxed);
}

// The real lock functions, looked up on first use (shared libraries lock while they start, before
// this program's constructors run) and again before main, while nothing counts.
using MutexFn = int (*)(pthread_mutex_t*);
using TimedMutexFn = int (*)(pthread_mutex_t*, const timespec*);
using RwFn = int (*)(pthread_rwlock_t*);

template <typename Fn>
Fn real(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot.store(fn, std::memory_order_relaxed);
    }
    return fn;
}
std::atomic<MutexFn> real_mutex_lock{nullptr}, real_mutex_trylock{nullptr};
std::atomic<TimedMutexFn> real_mutex_timedlock{nullptr};
std::atomic<RwFn> real_rdlock{nullptr}, real_wrlock{nullptr};

// Counts a lock call, then makes it.
template <typename Fn, typename... Args>
int counted_lock(std::atomic<Fn>& slot, const char* name, Args... args) {
    count(locks);
    return real(slot, name)(args...);
}

__attribute__((constructor(101))) void find_real_locks() {
    real(real_mutex_lock, "pthread_mutex_lock");
    real(real_mutex_trylock, "pthread_mutex_trylock");
    real(real_mutex_timedlock, "pthread_mutex_timedlock");
    real(real_rdlock, "pthread_rwlock_rdlock");
    real(real_wrlock, "pthread_rwlock_wrlock");
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    count(allocations);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    count(allocations);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    count(allocations);
    return __libc_realloc(p, size);
}
void free(void* p) noexcept {
    if (p != nullptr) count(releases);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    count(allocations);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    count(allocations);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    count(allocations);
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    return counted_lock(real_mutex_lock, "pthread_mutex_lock", m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
    return counted_lock(real_mutex_trylock, "pthread_mutex_trylock", m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* until) noexcept {
    return counted_lock(real_mutex_timedlock, "pthread_mutex_timedlock", m, until);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
    return counted_lock(real_rdlock, "pthread_rwlock_rdlock", l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
    return counted_lock(real_wrlock, "pthread_rwlock_wrlock", l);
}

}  // extern "C"

namespace dovrel::testing {

CountedScope::CountedScope() {
    counting = true;
}
CountedScope::~CountedScope() {
    counting = false;
}

HookCounts hook_counts() {
    return {allocations.load(), releases.load(), locks.load()};
}

void reset_hook_counts() {
    allocations = 0;
    releases = 0;
    locks = 0;
}

}  // namespace dovrel::testing
