// A stand-in for a libcurl too old for the protocol options: it has the six
// functions, but refuses every option, and its first handle cannot be made.
// Built as a loadable module for the download tests only.
namespace {
int handles = 0;
int cleanups = 0;
int handle = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* curl_easy_init() { return handles++ == 0 ? nullptr : &handle; }

// 48 is the library's "unknown option".
__attribute__((visibility("default"))) int curl_easy_setopt(void*, int, ...) { return 48; }

__attribute__((visibility("default"))) int curl_easy_perform(void*) { return 2; }

__attribute__((visibility("default"))) void curl_easy_cleanup(void*) { ++cleanups; }

__attribute__((visibility("default"))) const char* curl_easy_strerror(int) { return "stub"; }

__attribute__((visibility("default"))) int curl_easy_getinfo(void*, int, ...) { return 0; }

// For the test: how many handles were asked for and given back.
__attribute__((visibility("default"))) int old_curl_stub_handles() { return handles; }
__attribute__((visibility("default"))) int old_curl_stub_cleanups() { return cleanups; }
}
