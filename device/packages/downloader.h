// HTTPS downloads through the system's libcurl, loaded by name on first use
// so that a device without it still runs and only reports that downloads are
// impossible. Every transfer is a GET restricted to https (redirects too),
// with time-outs, a byte limit, throttled progress and a cancel flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace vorn {

// The few libcurl declarations the device uses, written out here because the
// device links no libcurl and carries no header of it. The numbers are the
// library's stable ABI; an x86_64 test compares them with the system's own.
namespace curl {

using Handle = void;          // CURL
using Code = int;             // CURLcode
using Option = int;           // CURLoption
using Info = int;             // CURLINFO
using OffT = std::int64_t;    // curl_off_t: 64 bits on every build

using EasyInit = Handle* (*)();
using EasySetopt = Code (*)(Handle*, Option, ...);  // variadic: long, OffT or a pointer
using EasyPerform = Code (*)(Handle*);
using EasyCleanup = void (*)(Handle*);
using EasyStrerror = const char* (*)(Code);
using EasyGetinfo = Code (*)(Handle*, Info, ...);
using WriteCallback = std::size_t (*)(char*, std::size_t, std::size_t, void*);
using XferInfoCallback = int (*)(void*, OffT, OffT, OffT, OffT);

inline constexpr Code kOk = 0;
inline constexpr Code kUnsupportedProtocol = 1;
inline constexpr Code kUrlMalformat = 3;
inline constexpr Code kCouldntConnect = 7;
inline constexpr Code kHttpReturnedError = 22;
inline constexpr Code kWriteError = 23;
inline constexpr Code kOperationTimedOut = 28;
inline constexpr Code kTooManyRedirects = 47;
inline constexpr Code kGotNothing = 52;
inline constexpr Code kPeerFailedVerification = 60;

// Option numbers are a type base plus an index: 0 long, 10000 pointer,
// 20000 function pointer.
inline constexpr Option kWriteData = 10001;
inline constexpr Option kUrl = 10002;
inline constexpr Option kTimeout = 13;
inline constexpr Option kLowSpeedLimit = 19;
inline constexpr Option kLowSpeedTime = 20;
inline constexpr Option kUserAgent = 10018;
inline constexpr Option kWriteFunction = 20011;
inline constexpr Option kNoProgress = 43;
inline constexpr Option kFailOnError = 45;
inline constexpr Option kFollowLocation = 52;
inline constexpr Option kXferInfoData = 10057;
inline constexpr Option kCaInfo = 10065;
inline constexpr Option kMaxRedirs = 68;
inline constexpr Option kConnectTimeout = 78;
inline constexpr Option kNoSignal = 99;
inline constexpr Option kAcceptEncoding = 10102;
inline constexpr Option kXferInfoFunction = 20219;
inline constexpr Option kProtocolsStr = 10318;
inline constexpr Option kRedirProtocolsStr = 10319;

// A long answer: the type base 0x200000 plus 2.
inline constexpr Info kResponseCode = 0x200000 + 2;

}  // namespace curl

// Progress of one transfer: bytes so far and the announced total (0 until known).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The state of one transfer, handed to the two callbacks.
struct DownloadSink {
    std::string* text = nullptr;  // in-memory downloads
    std::FILE* file = nullptr;    // file downloads
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool tooLarge = false;
    const DownloadProgress* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::int64_t lastProgressAt = 0;
    // Set with an error that is the library's account of a failed transfer,
    // as against the device's own refusals and limits.
    bool transferFailed = false;
};

// The process-wide libcurl binding. It is set up once, by the first fetch;
// a failed set-up is never retried, and the library is never closed.
class Downloader {
public:
    static Downloader& instance();

    // Fills the binding; runs once per process whoever calls it.
    void load();
    // One HTTPS GET into the sink; `seconds` 0 means no total time limit.
    // The error is written only on failure.
    bool fetch(const std::string& url, DownloadSink& sink, std::string& error, long seconds);

    static std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* sink);
    static int reportProgress(void* sink, curl::OffT total, curl::OffT done, curl::OffT uploadTotal,
                              curl::OffT uploaded);

    bool loaded = false;
    curl::EasyInit easyInit = nullptr;
    curl::EasySetopt easySetopt = nullptr;
    curl::EasyPerform easyPerform = nullptr;
    curl::EasyCleanup easyCleanup = nullptr;
    curl::EasyStrerror easyStrerror = nullptr;
    curl::EasyGetinfo easyGetinfo = nullptr;
    std::string loadError;
    // The certificate bundle handed to libcurl; empty leaves libcurl's default.
    std::string caFile;

private:
    Downloader() = default;
    void loadOnce();

    std::once_flag once_;
};

// The answer in memory. `text` is emptied first; on failure it holds what had
// arrived and is not to be used. `transferFailed`, when given, tells whether a
// failure was the transfer's own (see DownloadSink).
bool downloadText(const std::string& url, std::string& text, std::string& error, std::uint64_t limit,
                  long seconds, const std::atomic<bool>* cancel, bool* transferFailed = nullptr);

// The answer into "<path>.part", moved to `path` once complete. On failure
// the target is untouched and the ".part" file this call wrote is gone.
bool downloadFile(const std::string& url, const std::string& path, std::string& error, std::uint64_t limit,
                  const DownloadProgress& progress, const std::atomic<bool>* cancel);

// The host an address names, without scheme, user, port or path; "" when it
// names none. Only for saying which server a failure came from.
std::string urlHost(const std::string& url);

}  // namespace vorn
