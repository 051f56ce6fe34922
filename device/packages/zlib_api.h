// The part of zlib's interface the zip reader uses, declared here because
// zlib is loaded at run time and its header is not part of the device build.
// The stream record follows zlib's layout for this CPU: its word-sized fields
// are `unsigned long` and pointers, so it is smaller on 32-bit ARM.
#pragma once

namespace vorn::zlib {

struct Stream {
    const unsigned char* nextIn = nullptr;
    unsigned int availIn = 0;
    unsigned long totalIn = 0;
    unsigned char* nextOut = nullptr;
    unsigned int availOut = 0;
    unsigned long totalOut = 0;
    const char* msg = nullptr;
    void* state = nullptr;
    void* (*zalloc)(void*, unsigned int, unsigned int) = nullptr;  // none: zlib's own
    void (*zfree)(void*, void*) = nullptr;
    void* opaque = nullptr;
    int dataType = 0;
    unsigned long adler = 0;
    unsigned long reserved = 0;
};

using InflateInit2Fn = int (*)(Stream* stream, int windowBits, const char* version, int streamSize);
using InflateFn = int (*)(Stream* stream, int flush);
using InflateEndFn = int (*)(Stream* stream);
using Crc32Fn = unsigned long (*)(unsigned long crc, const unsigned char* bytes, unsigned int length);

constexpr int kOk = 0;
constexpr int kStreamEnd = 1;
constexpr int kBufError = -5;  // no progress possible with the input and room given
constexpr int kNoFlush = 0;
constexpr int kRawWindowBits = -15;  // raw deflate, no header, 32 KiB window
// The interface version we were written against; zlib accepts any 1.x caller.
constexpr const char* kVersion = "1.2.11";

}  // namespace vorn::zlib
