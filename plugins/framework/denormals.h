// Flush-to-zero for the duration of an audio block. Denormal arithmetic is
// dozens of times slower on the device's cores, and decaying filters and
// reverb tails produce denormals all the time.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace mpc {

class DenormalGuard {
public:
    DenormalGuard() {
        saved_ = read();
        write(saved_ | kFlushBits);
    }
    ~DenormalGuard() { write(saved_); }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
    using Word = std::uint32_t;
    static constexpr Word kFlushBits = 0x8040;  // MXCSR flush-to-zero and denormals-are-zero
    static Word read() { return _mm_getcsr(); }
    static void write(Word w) { _mm_setcsr(w); }
#elif defined(__aarch64__)
    using Word = std::uint64_t;
    static constexpr Word kFlushBits = Word{1} << 24;  // FPCR.FZ
    static Word read() {
        Word w;
        asm volatile("mrs %0, fpcr" : "=r"(w));
        return w;
    }
    static void write(Word w) { asm volatile("msr fpcr, %0" : : "r"(w)); }
#elif defined(__arm__) && defined(__ARM_FP)
    using Word = std::uint32_t;
    static constexpr Word kFlushBits = Word{1} << 24;  // FPSCR.FZ
    static Word read() {
        Word w;
        asm volatile("vmrs %0, fpscr" : "=r"(w));
        return w;
    }
    static void write(Word w) { asm volatile("vmsr fpscr, %0" : : "r"(w)); }
#else
    using Word = std::uint32_t;
    static constexpr Word kFlushBits = 0;
    static Word read() { return 0; }
    static void write(Word) {}
#endif
    Word saved_;
};

}  // namespace mpc
