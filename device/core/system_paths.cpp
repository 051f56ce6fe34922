#include "device/core/system_paths.h"

#include <mutex>
#include <utility>

namespace vorn {

namespace {

struct Paths {
    std::string logFolder = "/tmp/velmora";
    std::string mountTable = "/proc/mounts";
    std::string modelFile = "/sys/firmware/devicetree/base/model";
    // Named after the MPC application's reverse-domain identifier.
    std::string mpcVersionFile = "/tmp/com.akaipro.mpc.version";
    std::vector<std::string> toolFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    std::string zlibLibrary = "libz.so.1";
    std::string curlLibrary = "libcurl.so.4";
    std::vector<std::string> caBundles = {"/etc/ssl/certs/ca-certificates.crt",
                                          "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};
};

struct State {
    std::mutex mutex;
    Paths paths;
};

State& state() {
    static State s;
    return s;
}

template <typename T>
T read(T Paths::*field) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.*field;
}

template <typename T>
void write(T Paths::*field, T value) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.*field = std::move(value);
}

}  // namespace

std::string SystemPaths::logFolder() { return read(&Paths::logFolder); }

void SystemPaths::setLogFolder(std::string folder) { write(&Paths::logFolder, std::move(folder)); }

std::string SystemPaths::mountTable() { return read(&Paths::mountTable); }

void SystemPaths::setMountTable(std::string path) { write(&Paths::mountTable, std::move(path)); }

std::string SystemPaths::modelFile() { return read(&Paths::modelFile); }

void SystemPaths::setModelFile(std::string path) { write(&Paths::modelFile, std::move(path)); }

std::string SystemPaths::mpcVersionFile() { return read(&Paths::mpcVersionFile); }

void SystemPaths::setMpcVersionFile(std::string path) { write(&Paths::mpcVersionFile, std::move(path)); }

std::vector<std::string> SystemPaths::toolFolders() { return read(&Paths::toolFolders); }

void SystemPaths::setToolFolders(std::vector<std::string> folders) {
    write(&Paths::toolFolders, std::move(folders));
}

std::string SystemPaths::zlibLibrary() { return read(&Paths::zlibLibrary); }

void SystemPaths::setZlibLibrary(std::string name) { write(&Paths::zlibLibrary, std::move(name)); }

std::string SystemPaths::curlLibrary() { return read(&Paths::curlLibrary); }

void SystemPaths::setCurlLibrary(std::string name) { write(&Paths::curlLibrary, std::move(name)); }

std::vector<std::string> SystemPaths::caBundles() { return read(&Paths::caBundles); }

void SystemPaths::setCaBundles(std::vector<std::string> files) { write(&Paths::caBundles, std::move(files)); }

void SystemPaths::reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths = Paths{};
}

}  // namespace vorn
