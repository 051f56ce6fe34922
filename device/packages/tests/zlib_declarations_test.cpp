// Our own zlib declarations against the system's zlib.h (built on x86_64
// only, where that header describes this CPU; the ARM builds check the
// record's size at run time, since inflateInit2_ refuses a wrong one).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <type_traits>

#include "device/packages/zlib_api.h"

namespace {

namespace z = vorn::zlib;

static_assert(sizeof(z::Stream) == sizeof(z_stream));
static_assert(alignof(z::Stream) == alignof(z_stream));
static_assert(std::is_standard_layout_v<z::Stream>);

#define SAME_FIELD(ours, theirs)                                                    \
    static_assert(offsetof(z::Stream, ours) == offsetof(z_stream, theirs), #ours); \
    static_assert(sizeof(z::Stream::ours) == sizeof(z_stream::theirs), #ours)

SAME_FIELD(nextIn, next_in);
SAME_FIELD(availIn, avail_in);
SAME_FIELD(totalIn, total_in);
SAME_FIELD(nextOut, next_out);
SAME_FIELD(availOut, avail_out);
SAME_FIELD(totalOut, total_out);
SAME_FIELD(msg, msg);
SAME_FIELD(state, state);
SAME_FIELD(zalloc, zalloc);
SAME_FIELD(zfree, zfree);
SAME_FIELD(opaque, opaque);
SAME_FIELD(dataType, data_type);
SAME_FIELD(adler, adler);
SAME_FIELD(reserved, reserved);

static_assert(z::kOk == Z_OK);
static_assert(z::kStreamEnd == Z_STREAM_END);
static_assert(z::kBufError == Z_BUF_ERROR);
static_assert(z::kNoFlush == Z_NO_FLUSH);
static_assert(z::kRawWindowBits == -MAX_WBITS);

// The same functions once the stream record is taken as zlib's.
template <typename F>
struct WithStream;
template <typename R, typename... A>
struct WithStream<R (*)(A...)> {
    template <typename T>
    using Swap = std::conditional_t<std::is_same_v<T, z::Stream*>, z_streamp, T>;
    using type = R (*)(Swap<A>...);
};

static_assert(std::is_same_v<WithStream<z::InflateInit2Fn>::type, decltype(&inflateInit2_)>);
static_assert(std::is_same_v<WithStream<z::InflateFn>::type, decltype(&inflate)>);
static_assert(std::is_same_v<WithStream<z::InflateEndFn>::type, decltype(&inflateEnd)>);
static_assert(std::is_same_v<z::Crc32Fn, decltype(&crc32)>);

TEST(ZlibDeclarations, VersionWeAskForIsOneThatZlibAccepts) {
    // zlib compares the first character of the caller's version with its own.
    EXPECT_EQ(z::kVersion[0], ZLIB_VERSION[0]);
}

}  // namespace
