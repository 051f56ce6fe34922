// A stand-in for a libcurl too old for the protocol options: it has the six
// functions, but its first handle cannot be made, the second refuses only
// the protocol option and later ones refuse only the redirect protocol
// option (so a check of just one of the two cannot pass), and it refuses
// every other option. Switched to recording, it takes every option, notes
// each call with its value, and every transfer succeeds with status 200.
// Built as a loadable module for the download tests only.
#include <cstdarg>
#include <cstdio>

namespace {
int handles = 0;
int cleanups = 0;
int performs = 0;
int handle = 0;

bool recording = false;
constexpr int kMaxCalls = 64;
int calls = 0;
char callText[kMaxCalls][160];
const void* callPointer[kMaxCalls];

constexpr int kProtocolsStr = 10318;
constexpr int kRedirProtocolsStr = 10319;
constexpr int kUnknownOption = 48;  // the library's "unknown option"
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* curl_easy_init() {
    return handles++ == 0 && !recording ? nullptr : &handle;
}

__attribute__((visibility("default"))) int curl_easy_setopt(void*, int option, ...) {
    if (!recording) {
        if (option == kProtocolsStr) return handles == 2 ? kUnknownOption : 0;
        if (option == kRedirProtocolsStr) return handles == 2 ? 0 : kUnknownOption;
        return kUnknownOption;
    }
    if (calls == kMaxCalls) return kUnknownOption;
    // The value's kind follows from the option number: below 10000 a long,
    // then a pointer, from 20000 a function pointer, from 30000 a 64-bit offset.
    std::va_list args;
    va_start(args, option);
    char* text = callText[calls];
    const void* pointer = nullptr;
    if (option < 10000) {
        std::snprintf(text, sizeof callText[0], "%d %ld", option, va_arg(args, long));
    } else if (option < 20000) {
        pointer = va_arg(args, const void*);
        const bool isText = option == 10002 || option == 10018 || option == 10065 || option == 10102 ||
                            option == kProtocolsStr || option == kRedirProtocolsStr;
        if (isText) {
            std::snprintf(text, sizeof callText[0], "%d \"%s\"", option, static_cast<const char*>(pointer));
        } else {
            std::snprintf(text, sizeof callText[0], "%d data", option);
        }
    } else if (option < 30000) {
        pointer = reinterpret_cast<const void*>(va_arg(args, void (*)()));
        std::snprintf(text, sizeof callText[0], "%d function", option);
    } else {
        std::snprintf(text, sizeof callText[0], "%d %lld", option, va_arg(args, long long));
    }
    va_end(args);
    callPointer[calls++] = pointer;
    return 0;
}

__attribute__((visibility("default"))) int curl_easy_perform(void*) {
    ++performs;
    return recording ? 0 : 2;
}

__attribute__((visibility("default"))) void curl_easy_cleanup(void*) { ++cleanups; }

__attribute__((visibility("default"))) const char* curl_easy_strerror(int) { return "stub"; }

__attribute__((visibility("default"))) int curl_easy_getinfo(void*, int, ...) { return 0; }

// For the test: how many handles were asked for and given back, and how many
// transfers were started.
__attribute__((visibility("default"))) int old_curl_stub_handles() { return handles; }
__attribute__((visibility("default"))) int old_curl_stub_cleanups() { return cleanups; }
__attribute__((visibility("default"))) int old_curl_stub_performs() { return performs; }

// Recording: switches it on and forgets the calls so far.
__attribute__((visibility("default"))) void old_curl_stub_record() {
    recording = true;
    calls = 0;
}
__attribute__((visibility("default"))) int old_curl_stub_calls() { return calls; }
// "<option> <long>", "<option> \"<text>\"", "<option> data" or "<option> function".
__attribute__((visibility("default"))) const char* old_curl_stub_call(int i) { return callText[i]; }
// The pointer of a data or function option.
__attribute__((visibility("default"))) const void* old_curl_stub_pointer(int i) { return callPointer[i]; }
}
