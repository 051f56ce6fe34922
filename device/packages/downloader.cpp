#include "device/packages/downloader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"
#include "device/core/velmora_version.h"

namespace vorn {

namespace {

constexpr long kMaxRedirects = 8;
constexpr long kConnectSeconds = 15;
constexpr long kLowSpeedBytes = 512;
constexpr long kLowSpeedSeconds = 30;
constexpr std::int64_t kProgressEveryMillis = 250;

template <typename T>
bool lookUp(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(::dlsym(library, name));
    return out != nullptr;
}

bool cancelRaised(const DownloadSink& sink) {
    return sink.cancel != nullptr && sink.cancel->load(std::memory_order_acquire);
}

std::uint64_t byteCount(curl::OffT value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

}  // namespace

Downloader& Downloader::instance() {
    static Downloader binding;
    return binding;
}

void Downloader::load() {
    std::call_once(once_, [this] { loadOnce(); });
}

void Downloader::loadOnce() {
    const std::string name = SystemPaths::curlLibrary();
    void* library = ::dlopen(name.c_str(), RTLD_NOW);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        loadError = baseName(name) + " not available: " + (reason ? reason : "unknown error");
        vorn::log("%s", loadError.c_str());
        return;
    }
    loaded = lookUp(library, "curl_easy_init", easyInit) && lookUp(library, "curl_easy_setopt", easySetopt) &&
             lookUp(library, "curl_easy_perform", easyPerform) &&
             lookUp(library, "curl_easy_cleanup", easyCleanup) &&
             lookUp(library, "curl_easy_strerror", easyStrerror) &&
             lookUp(library, "curl_easy_getinfo", easyGetinfo);
    if (!loaded) loadError = "libcurl is missing functions";

    for (const std::string& bundle : SystemPaths::caBundles()) {
        if (::access(bundle.c_str(), R_OK) == 0) {
            caFile = bundle;
            break;
        }
    }
}

bool Downloader::fetch(const std::string& url, DownloadSink& sink, std::string& error, long seconds) {
    load();
    if (!loaded) {
        error = loadError;
        return false;
    }
    if (!startsWith(url, "https://")) {
        error = "only https:// URLs are allowed";
        return false;
    }
    curl::Handle* handle = easyInit();
    if (handle == nullptr) {
        error = "curl_easy_init failed";
        return false;
    }
    // Libraries older than these options could be sent to another scheme.
    if (easySetopt(handle, curl::kProtocolsStr, "https") != curl::kOk ||
        easySetopt(handle, curl::kRedirProtocolsStr, "https") != curl::kOk) {
        easyCleanup(handle);
        error = "this libcurl cannot restrict protocols to HTTPS";
        return false;
    }

    const std::string userAgent = "Velmora/" + std::string(kVelmoraVersion) + " (MPC)";
    const curl::WriteCallback write = &Downloader::writeBody;
    const curl::XferInfoCallback progress = &Downloader::reportProgress;
    void* sinkData = &sink;
    easySetopt(handle, curl::kUrl, url.c_str());
    easySetopt(handle, curl::kUserAgent, userAgent.c_str());
    easySetopt(handle, curl::kFollowLocation, 1L);
    easySetopt(handle, curl::kMaxRedirs, kMaxRedirects);
    easySetopt(handle, curl::kFailOnError, 1L);
    // Signals would reach the host's own handlers.
    easySetopt(handle, curl::kNoSignal, 1L);
    easySetopt(handle, curl::kConnectTimeout, kConnectSeconds);
    if (seconds >= 1) easySetopt(handle, curl::kTimeout, seconds);
    easySetopt(handle, curl::kLowSpeedLimit, kLowSpeedBytes);
    easySetopt(handle, curl::kLowSpeedTime, kLowSpeedSeconds);
    easySetopt(handle, curl::kAcceptEncoding, "");
    if (!caFile.empty()) easySetopt(handle, curl::kCaInfo, caFile.c_str());
    easySetopt(handle, curl::kWriteFunction, write);
    easySetopt(handle, curl::kWriteData, sinkData);
    easySetopt(handle, curl::kNoProgress, 0L);
    easySetopt(handle, curl::kXferInfoFunction, progress);
    easySetopt(handle, curl::kXferInfoData, sinkData);

    const curl::Code result = easyPerform(handle);
    long status = 0;
    if (easyGetinfo(handle, curl::kResponseCode, &status) != curl::kOk) status = 0;
    easyCleanup(handle);

    if (result == curl::kOk) return true;
    if (sink.tooLarge) {
        error = "download is larger than allowed";
    } else if (cancelRaised(sink)) {
        error = "cancelled";
    } else {
        const char* text = easyStrerror(result);
        // A status is shown only when an answer brought one: a failure before
        // any answer (no name, no connection, no TLS) has none.
        error = status > 0 ? format("%s (HTTP %ld)", text ? text : "", status) : std::string(text ? text : "");
        sink.transferFailed = true;
    }
    return false;
}

std::size_t Downloader::writeBody(char* data, std::size_t size, std::size_t count, void* sinkData) {
    DownloadSink& sink = *static_cast<DownloadSink*>(sinkData);
    const std::size_t n = size * count;
    // Compared without adding, so no sum can wrap.
    if (n > sink.limit || sink.written > sink.limit - n) {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.text != nullptr) sink.text->append(data, n);
    if (sink.file != nullptr && std::fwrite(data, 1, n, sink.file) != n) return 0;
    sink.written += n;
    return n;
}

int Downloader::reportProgress(void* sinkData, curl::OffT total, curl::OffT done, curl::OffT, curl::OffT) {
    DownloadSink& sink = *static_cast<DownloadSink*>(sinkData);
    // Called about once a second even while nothing arrives, so a stalled
    // transfer still notices a cancel.
    if (cancelRaised(sink)) return 1;
    if (sink.progress == nullptr || !*sink.progress) return 0;
    const std::int64_t now = nowMillis();
    if (now - sink.lastProgressAt <= kProgressEveryMillis) return 0;
    sink.lastProgressAt = now;
    (*sink.progress)(byteCount(done), byteCount(total));
    return 0;
}

bool downloadText(const std::string& url, std::string& text, std::string& error, std::uint64_t limit,
                  long seconds, const std::atomic<bool>* cancel, bool* transferFailed) {
    text.clear();
    DownloadSink sink;
    sink.text = &text;
    sink.limit = limit;
    sink.cancel = cancel;
    const bool fetched = Downloader::instance().fetch(url, sink, error, seconds);
    if (transferFailed != nullptr) *transferFailed = sink.transferFailed;
    return fetched;
}

bool downloadFile(const std::string& url, const std::string& path, std::string& error, std::uint64_t limit,
                  const DownloadProgress& progress, const std::atomic<bool>* cancel) {
    const std::string partPath = path + ".part";
    // The name follows from a public catalog and the folder may come from a
    // drive prepared elsewhere: a link planted there must not be written
    // through, nor a device node or a pipe (opened without waiting, since a
    // pipe nobody reads would hold the worker for good, and so that a
    // terminal node cannot become the host's controlling terminal).
    int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0644);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
        }
    }
    std::FILE* file = fd >= 0 && ::fcntl(fd, F_SETFL, 0) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(partPath.c_str());
        }
        error = "cannot write " + partPath;
        return false;
    }
    DownloadSink sink;
    sink.file = file;
    sink.limit = limit;
    sink.progress = &progress;
    sink.cancel = cancel;
    const bool fetched = Downloader::instance().fetch(url, sink, error, 0);
    // Buffered bytes reach the file here, so a full drive can show up only now.
    const bool closed = std::fclose(file) == 0;
    if (!fetched || !closed) {
        if (fetched) error = "write error";
        ::unlink(partPath.c_str());
        return false;
    }
    if (!renamePath(partPath, path, &error)) {
        ::unlink(partPath.c_str());
        return false;
    }
    return true;
}

std::string urlHost(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::string_view authority = std::string_view(url).substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address keeps its brackets, inside which colons are no port.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? "" : std::string(authority.substr(0, close + 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace vorn
