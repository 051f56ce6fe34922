// Counts allocator and lock calls made inside a plugin's processReplacing.
// Link the testkit_rt object library into a test program (never together with
// AddressSanitizer, which owns the allocator): it replaces malloc, free and
// the pthread locking calls with counting wrappers that forward to libc.
#pragma once

#include <cstdint>

namespace testkit::rt {

struct Counts {
    std::int64_t allocations = 0;  // malloc, calloc, realloc, memalign and the like
    std::int64_t frees = 0;
    std::int64_t locks = 0;  // mutex, rwlock, spin lock, condition and semaphore waits
    bool clean() const { return allocations == 0 && frees == 0 && locks == 0; }
};

// Count calls made by this thread between enter() and leave().
void enter();
void leave();
// Installs enter/leave as mpchost's marks around every processReplacing call.
void watchHost();
void reset();
Counts counts();

}  // namespace testkit::rt
