// The device declares libcurl's option numbers, codes and types itself,
// because it links no libcurl and carries none of its headers; this test
// alone includes the system's curl.h to hold the two side by side.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "device/packages/downloader.h"

namespace {

namespace c = vorn::curl;

// These checks run while compiling, so a type that drifts from the system header stops the build,
// while the numbers further down are compared when the tests run. The match has to be exact,
// because a call through a function pointer of another type is undefined behaviour even when the
// arguments look alike.
static_assert(std::is_same_v<c::Handle, CURL>);
static_assert(std::is_same_v<c::OffT, curl_off_t>);
static_assert(std::is_same_v<c::WriteCallback, curl_write_callback>);
static_assert(std::is_same_v<c::XferInfoCallback, curl_xferinfo_callback>);
static_assert(std::is_same_v<c::EasyInit, decltype(&curl_easy_init)>);
static_assert(std::is_same_v<c::EasyCleanup, decltype(&curl_easy_cleanup)>);
// The enumerations travel as int, in and out of the variadic calls alike.
static_assert(sizeof(c::Code) == sizeof(CURLcode) && sizeof(c::Option) == sizeof(CURLoption) &&
              sizeof(c::Info) == sizeof(CURLINFO));
// Either signedness passes, because an enum that names no underlying type leaves the choice to the
// compiler. A char, short or long long underneath would fail here.
static_assert(std::is_same_v<std::underlying_type_t<CURLcode>, unsigned> ||
              std::is_same_v<std::underlying_type_t<CURLcode>, int>);

// Each of our numbers is paired by hand with the header's enumerator. EXPECT_EQ carries on after a
// mismatch, so one run names every option that differs.
TEST(CurlDeclarations, OptionNumbersMatchTheSystemHeader) {
    struct Case {
        const char* name;
        c::Option ours;
        CURLoption theirs;
    };
    for (const Case& k : {
             // The right-hand column holds enumerators, so a system header that lacks one, such as
             // CURLOPT_PROTOCOLS_STR, fails the build and not the test.
             Case{"WRITEDATA", c::kWriteData, CURLOPT_WRITEDATA},
             Case{"URL", c::kUrl, CURLOPT_URL},
             Case{"TIMEOUT", c::kTimeout, CURLOPT_TIMEOUT},
             Case{"LOW_SPEED_LIMIT", c::kLowSpeedLimit, CURLOPT_LOW_SPEED_LIMIT},
             Case{"LOW_SPEED_TIME", c::kLowSpeedTime, CURLOPT_LOW_SPEED_TIME},
             Case{"USERAGENT", c::kUserAgent, CURLOPT_USERAGENT},
             Case{"WRITEFUNCTION", c::kWriteFunction, CURLOPT_WRITEFUNCTION},
             Case{"NOPROGRESS", c::kNoProgress, CURLOPT_NOPROGRESS},
             Case{"FAILONERROR", c::kFailOnError, CURLOPT_FAILONERROR},
             Case{"FOLLOWLOCATION", c::kFollowLocation, CURLOPT_FOLLOWLOCATION},
             Case{"XFERINFODATA", c::kXferInfoData, CURLOPT_XFERINFODATA},
             Case{"CAINFO", c::kCaInfo, CURLOPT_CAINFO},
             Case{"MAXREDIRS", c::kMaxRedirs, CURLOPT_MAXREDIRS},
             Case{"CONNECTTIMEOUT", c::kConnectTimeout, CURLOPT_CONNECTTIMEOUT},
             Case{"NOSIGNAL", c::kNoSignal, CURLOPT_NOSIGNAL},
             Case{"ACCEPT_ENCODING", c::kAcceptEncoding, CURLOPT_ACCEPT_ENCODING},
             Case{"XFERINFOFUNCTION", c::kXferInfoFunction, CURLOPT_XFERINFOFUNCTION},
             Case{"PROTOCOLS_STR", c::kProtocolsStr, CURLOPT_PROTOCOLS_STR},
             Case{"REDIR_PROTOCOLS_STR", c::kRedirProtocolsStr, CURLOPT_REDIR_PROTOCOLS_STR},
         }) {
        EXPECT_EQ(k.ours, static_cast<c::Option>(k.theirs)) << k.name;
    }
}

// The integer options are read as long and the string ones as pointers; none
// of ours takes a curl_off_t.
TEST(CurlDeclarations, OptionKindsMatchTheValuesPassed) {
    // libcurl adds an option's id to a base for its kind: 0 for long, 10000 for pointers, 20000
    // for functions, 30000 for curl_off_t. CURLOPT_TIMEOUT is 13, below 10000, so it takes a long.
    // The setter is variadic and converts nothing, so a plain int passed there would be read as
    // the wrong type.
    for (const CURLoption o : {CURLOPT_TIMEOUT, CURLOPT_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_TIME, CURLOPT_NOPROGRESS,
                               CURLOPT_FAILONERROR, CURLOPT_FOLLOWLOCATION, CURLOPT_MAXREDIRS,
                               CURLOPT_CONNECTTIMEOUT, CURLOPT_NOSIGNAL}) {
        EXPECT_LT(static_cast<int>(o), CURLOPTTYPE_OBJECTPOINT) << o;
    }
    // The two callback data pointers share this range with the strings: CURLOPT_WRITEDATA is
    // 10001.
    for (const CURLoption o : {CURLOPT_URL, CURLOPT_USERAGENT, CURLOPT_CAINFO, CURLOPT_ACCEPT_ENCODING,
                               CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_WRITEDATA,
                               CURLOPT_XFERINFODATA}) {
        EXPECT_GE(static_cast<int>(o), CURLOPTTYPE_OBJECTPOINT) << o;
        EXPECT_LT(static_cast<int>(o), CURLOPTTYPE_FUNCTIONPOINT) << o;
    }
    // CURLOPT_XFERINFOFUNCTION is 20219, between 20000 and 30000. The three lists together hold
    // the same options as the table above, so an option added there needs a place in one of them
    // too.
    for (const CURLoption o : {CURLOPT_WRITEFUNCTION, CURLOPT_XFERINFOFUNCTION}) {
        EXPECT_GE(static_cast<int>(o), CURLOPTTYPE_FUNCTIONPOINT) << o;
        EXPECT_LT(static_cast<int>(o), CURLOPTTYPE_OFF_T) << o;
    }
}

// A wrong number here would compile and make one failure pass for another.
TEST(CurlDeclarations, CodesAndInfoMatchTheSystemHeader) {
    EXPECT_EQ(c::kOk, static_cast<c::Code>(CURLE_OK));
    EXPECT_EQ(c::kUnsupportedProtocol, static_cast<c::Code>(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_EQ(c::kUrlMalformat, static_cast<c::Code>(CURLE_URL_MALFORMAT));
    EXPECT_EQ(c::kCouldntConnect, static_cast<c::Code>(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(c::kHttpReturnedError, static_cast<c::Code>(CURLE_HTTP_RETURNED_ERROR));
    EXPECT_EQ(c::kWriteError, static_cast<c::Code>(CURLE_WRITE_ERROR));
    EXPECT_EQ(c::kOperationTimedOut, static_cast<c::Code>(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(c::kTooManyRedirects, static_cast<c::Code>(CURLE_TOO_MANY_REDIRECTS));
    EXPECT_EQ(c::kGotNothing, static_cast<c::Code>(CURLE_GOT_NOTHING));
    EXPECT_EQ(c::kPeerFailedVerification, static_cast<c::Code>(CURLE_PEER_FAILED_VERIFICATION));
    // An info number carries its result type in the high bits: 0x200002 masked with 0xf00000
    // leaves 0x200000, which is CURLINFO_LONG. libcurl writes through the pointer it is given, so
    // a narrower variable would be overrun.
    EXPECT_EQ(c::kResponseCode, static_cast<c::Info>(CURLINFO_RESPONSE_CODE));
    // The response code is read into a long.
    EXPECT_EQ(CURLINFO_RESPONSE_CODE & CURLINFO_TYPEMASK, CURLINFO_LONG);
}

}  // namespace
