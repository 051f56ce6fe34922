// A small library that answers, from inside a loaded library, where it
// thinks it lies. Each copy of it has its own cached folder.
#include <cstddef>
#include <cstring>
#include <string>

#include "device/core/plugin_location.h"

namespace {

int copyOut(const std::string& text, char* out, std::size_t size) {
    if (text.size() + 1 > size) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int probeOwnFolder(char* out, std::size_t size) {
    return copyOut(vorn::ownPluginFolder(), out, size);
}

extern "C" [[gnu::visibility("default")]] int probeLibraryPath(char* out, std::size_t size) {
    return copyOut(vorn::ownLibraryPath(), out, size);
}

extern "C" [[gnu::visibility("default")]] int probeResourcePath(const char* name, char* out, std::size_t size) {
    return copyOut(vorn::resourcePath(name), out, size);
}
