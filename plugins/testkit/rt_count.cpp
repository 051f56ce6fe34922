// Counting replacements for libc's allocator and pthread locks. They live in
// the test program, so the dynamic linker binds every library's calls to
// them, the plugin's statically linked C++ runtime included.
#include "plugins/testkit/rt_count.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tools/mpchost/host.h"

extern "C" {
// glibc's own entry points to its allocator. Calling them directly avoids looking up the real
// malloc with dlsym, which may itself allocate and so end up back in the wrapper.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
void __libc_free(void*);
}

namespace {

// Per thread, so work done by other threads while this one is inside a marked call is not counted.
thread_local bool counting = false;
// The totals are shared by all threads, hence atomic. Relaxed order is enough because they guard
// no other data.
std::atomic<std::int64_t> allocations{0};
std::atomic<std::int64_t> frees{0};
std::atomic<std::int64_t> locks{0};

inline void countAllocation() {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void countLock() {
    if (counting) locks.fetch_add(1, std::memory_order_relaxed);
}

// RTLD_NEXT searches the libraries after this one, which finds the real function; an ordinary
// lookup could return the wrapper itself and recurse without end.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looked up before main, while nothing is being counted.
struct Real {
    int (*mutexLock)(pthread_mutex_t*) = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    int (*mutexTrylock)(pthread_mutex_t*) =
        next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    int (*mutexTimedlock)(pthread_mutex_t*, const timespec*) =
        next<int (*)(pthread_mutex_t*, const timespec*)>("pthread_mutex_timedlock");
    int (*rdlock)(pthread_rwlock_t*) = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    int (*wrlock)(pthread_rwlock_t*) = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    int (*spinLock)(pthread_spinlock_t*) =
        next<int (*)(pthread_spinlock_t*)>("pthread_spin_lock");
    int (*condWait)(pthread_cond_t*, pthread_mutex_t*) =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    int (*condTimedwait)(pthread_cond_t*, pthread_mutex_t*, const timespec*) =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(
            "pthread_cond_timedwait");
    int (*semWait)(sem_t*) = next<int (*)(sem_t*)>("sem_wait");
};
// The local static is built on first use, so a lock taken by an earlier static initialiser still
// finds the real functions.
const Real& real() {
    static const Real r;
    return r;
}
// Exists only to make that first use happen during start-up, so no dlsym lookup falls inside a
// counted stretch.
[[maybe_unused]] const Real& resolvedEarly = real();

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}
// Counts as one allocation whether the block grows, shrinks or stays in place.
void* realloc(void* p, std::size_t size) {
    countAllocation();
    return __libc_realloc(p, size);
}
void free(void* p) {
    // Freeing a null pointer does nothing, so it is not counted.
    if (p != nullptr && counting) frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}
// Reports errors by return value and leaves the caller's pointer alone on failure. A refused
// request still counts as an allocation.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    countAllocation();
    // The second test rejects alignments that are not powers of two: 24 is a multiple of 8, but 24
    // & 23 is 16, so it gives EINVAL.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size) {
    countAllocation();
    return __libc_valloc(size);
}
void* pvalloc(std::size_t size) {
    countAllocation();
    return __libc_pvalloc(size);
}

// Every call counts, whether or not the lock was free, because even an uncontended lock could
// block on another run.
int pthread_mutex_lock(pthread_mutex_t* m) {
    countLock();
    return real().mutexLock(m);
}
// Counted as well, although a failed attempt returns at once instead of waiting.
int pthread_mutex_trylock(pthread_mutex_t* m) {
    countLock();
    return real().mutexTrylock(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* t) {
    countLock();
    return real().mutexTimedlock(m, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    countLock();
    return real().rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    countLock();
    return real().wrlock(l);
}
int pthread_spin_lock(pthread_spinlock_t* l) {
    countLock();
    return real().spinLock(l);
}
// The wait counts once here, on entry; taking the mutex again on wake-up is part of the real call.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    countLock();
    return real().condWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
    countLock();
    return real().condTimedwait(c, m, t);
}
int sem_wait(sem_t* s) {
    countLock();
    return real().semWait(s);
}

}  // extern "C"

namespace testkit::rt {

// A plain flag, not a depth: after two calls to enter, a single leave stops the counting.
void enter() { counting = true; }
void leave() { counting = false; }

// The marks are static members of Host, so this affects every host in the process, and one call is
// enough.
void watchHost() {
    mpchost::Host::processMarks.enter = &enter;
    mpchost::Host::processMarks.leave = &leave;
}

// Clears the totals but not the counting flag. Call it between blocks, since calls counted during
// the three separate stores could survive in one total and not another.
void reset() {
    allocations = 0;
    frees = 0;
    locks = 0;
}

// The three totals are read one after another, so they only belong together when no thread is
// counting.
Counts counts() {
    return {allocations.load(), frees.load(), locks.load()};
}

}  // namespace testkit::rt
