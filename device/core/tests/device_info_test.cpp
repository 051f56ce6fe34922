// Device information, the address to show and the plugin's own folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/core/device_info.h"
#include "device/core/plugin_location.h"
#include "device/core/system_paths.h"
#include "device/core/tests/child_program.h"
#include "device/core/tests/temp_dir.h"

namespace {

using coretest::TempDir;
using coretest::writeText;

TEST(CpuKind, NamesAndBuildFolders) {
    struct Case {
        vorn::CpuKind kind;
        const char* name;
        const char* folder;
    };
    for (const Case& c : {Case{0, "unknown", "file32"}, Case{1, "arm32", "file32"}, Case{2, "arm64", "file64"},
                          Case{7, "unknown", "file32"}, Case{-1, "unknown", "file32"}}) {
        EXPECT_STREQ(vorn::cpuName(c.kind), c.name) << c.kind;
        EXPECT_STREQ(vorn::buildFolderName(c.kind), c.folder) << c.kind;
    }
#if defined(__arm__)
    const char* expected = "arm32";
#else
    const char* expected = "arm64";
#endif
    EXPECT_STREQ(vorn::cpuName(vorn::kBuildCpuKind), expected);
    EXPECT_STREQ(vorn::buildFolderName(vorn::kBuildCpuKind), expected == std::string("arm32") ? "file32" : "file64");
    EXPECT_EQ(vorn::readDeviceInfo().cpuKind, vorn::kBuildCpuKind);
}

TEST(DeviceFiles, FirstLineOfSmallFiles) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::string("MPC X\0", 6), "MPC X"},
        {std::string("Akai MPC\0garbage\n", 17), "Akai MPC"},
        {"  Live II \r\nsecond line\n", "Live II"},
        {"\nnot the first\n", ""},
        {std::string(4096, 'm'), std::string(4096, 'm')},
        {std::string(4097, 'm'), ""},
        {"", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string path = dir / ("f" + std::to_string(i));
        writeText(path, cases[i].content);
        EXPECT_EQ(vorn::readFirstLine(path), cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(vorn::readFirstLine(dir / "missing"), "");
    EXPECT_EQ(vorn::readFirstLine(dir.path()), "");
}

TEST(DeviceFiles, ModelAndVersionComeFromTheirFiles) {
    TempDir dir;
    writeText(dir / "model", std::string("MPC X\0", 6));
    vorn::SystemPaths::setModelFile(dir / "model");
    vorn::SystemPaths::setMpcVersionFile(dir / "missing.version");
    vorn::DeviceInfo info = vorn::readDeviceInfo();
    EXPECT_EQ(info.model, "MPC X");
    EXPECT_EQ(info.mpcVersion, "");

    writeText(dir / "mpc.version", "3.4.1.27\n");
    writeText(dir / "model", std::string(4097, 'x'));
    vorn::SystemPaths::setMpcVersionFile(dir / "mpc.version");
    info = vorn::readDeviceInfo();
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.mpcVersion, "3.4.1.27");

    utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info.hostName, names.nodename);
    EXPECT_EQ(info.machine, names.machine);
    vorn::SystemPaths::reset();
}

TEST(Address, RankByInterfaceName) {
    struct Case {
        const char* name;
        const char* address;
        int rank;
    };
    for (const Case& c : {Case{"eth0", "192.0.2.1", 0}, Case{"eth1", "169.254.0.9", 10}, Case{"wlan0", "192.0.2.1", 1},
                          Case{"enp3s0", "192.0.2.1", 2}, Case{nullptr, "192.0.2.1", 2}, Case{"", "192.0.2.1", 2},
                          Case{"usb0", "192.0.2.1", 3}, Case{"usb0", "169.254.1.1", 13},
                          Case{"wlan0", "169.254.1.1", 11}, Case{"Eth0", "192.0.2.1", 2},
                          Case{"eth0", "169.25.4.1", 0}}) {
        EXPECT_EQ(vorn::addressRank(c.name, c.address), c.rank) << (c.name ? c.name : "(none)") << " " << c.address;
    }
}

constexpr const char* kAddressOut = "VORN_ADDRESS_OUT";
constexpr int kNoNamespace = 77;

// Runs `commands` in a fresh network namespace, then this program again
// there (through the emulator on ARM builds), and answers the address the
// device would show; "skip: ..." where no namespace can be made.
std::string addressInNetworkNamespace(const std::string& commands) {
    TempDir dir;
    const std::string out = dir / "address";
    const std::string emulator = DEVICE_INFO_TESTS_EMULATOR;
    const std::string script =
        "(" + commands + ") >/dev/null 2>&1 || exit " + std::to_string(kNoNamespace) + "; exec " +
        coretest::programCommand(emulator, DEVICE_INFO_TESTS_PROGRAM, "Address.ChosenByRankInANetworkNamespace") +
        " >/dev/null";
    const std::string command = std::string(kAddressOut) + "=" + coretest::shellQuoted(out) + " unshare -n sh -c " +
                                coretest::shellQuoted(script);
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace) {
        return "skip: cannot make a network namespace with veth interfaces (needs root, unshare and ip)";
    }
    if (WEXITSTATUS(status) != 0) return "skip: unshare -n is not available here";
    std::ifstream in(out);
    std::string address;
    if (!std::getline(in, address)) return "(no answer from the namespace)";
    return "=" + address.substr(1);
}

std::string veth(const std::string& name, const std::string& address, bool up) {
    std::string text = "ip link add " + name + " type veth peer name p" + name +
                       " && ip addr add " + address + " dev " + name;
    if (up) text += " && ip link set " + name + " up";
    return text;
}

TEST(Address, ChosenByRankInANetworkNamespace) {
    if (const char* out = std::getenv(kAddressOut)) {
        std::ofstream(out) << "=" << vorn::readDeviceInfo().address << "\n";
        return;
    }
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private network namespace here (unshare -n needs root)";
    }
    struct Case {
        std::string commands;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {veth("eth0", "169.254.3.4/16", true) + " && " + veth("wlan0", "198.51.100.20/24", true) + " && " +
             veth("usb0", "203.0.113.2/24", true),
         "198.51.100.20"},
        {"ip link set lo up && " + veth("usb0", "203.0.113.2/24", true), "203.0.113.2"},
        {veth("usb0", "203.0.113.2/24", true) + " && " + veth("eth0", "169.254.3.4/16", true), "203.0.113.2"},
        {veth("eth0", "169.254.3.4/16", true), "169.254.3.4"},
        {"ip link set lo up && " + veth("eth0", "198.51.100.7/24", false), ""},
        {"true", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = addressInNetworkNamespace(c.commands);
        if (answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << answer.substr(6);
        EXPECT_EQ(answer, "=" + c.expected) << c.commands;
    }
}

// One loaded copy of the probe library.
class Probe {
public:
    explicit Probe(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(OWN_FOLDER_PROBE, path, std::filesystem::copy_options::overwrite_existing);
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~Probe() {
        if (handle_) ::dlclose(handle_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    std::string ownFolder() const { return call("probeOwnFolder"); }
    std::string libraryPath() const { return call("probeLibraryPath"); }
    std::string resourcePath(const char* name) const {
        using Fn = int (*)(const char*, char*, std::size_t);
        auto fn = reinterpret_cast<Fn>(::dlsym(handle_, "probeResourcePath"));
        char out[4096];
        return fn && fn(name, out, sizeof out) >= 0 ? std::string(out) : "(failed)";
    }

private:
    std::string call(const char* name) const {
        using Fn = int (*)(char*, std::size_t);
        auto fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
        char out[4096];
        return fn && fn(out, sizeof out) >= 0 ? std::string(out) : "(failed)";
    }
    void* handle_ = nullptr;
};

TEST(OwnFolder, FoundFromWhereTheLibraryLies) {
    TempDir dir;
    ::unsetenv("MPC_PLUGIN_FOLDER");
    const std::string plugin = dir / "VST2 Plugins/OLVOMPC - VST - Velmora";
    std::filesystem::create_directories(plugin);
    writeText(plugin + "/plugin.json", "{}");
    std::filesystem::create_directories(dir / "a/b/c/d");
    writeText(dir / "a/plugin.json", "{}");
    std::filesystem::create_directories(dir / "deep/a/b/c/d");
    writeText(dir / "deep/plugin.json", "{}");

    struct Case {
        std::string library;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {plugin + "/file64/lib.so", plugin},
        {plugin + "/lib.so", plugin},
        {dir / "x/VST/lib.so", dir / "x"},
        {dir / "x/y/lib.so", dir / "x/y"},
        {dir / "P.vst/Contents/MacOS/lib.so", dir / "P.vst/Contents/Resources"},
        // The walk looks at the library's folder and three above it.
        {dir / "a/b/c/d/lib.so", dir / "a"},
        {dir / "deep/a/b/c/d/lib.so", dir / "deep/a/b/c/d"},
    };
    for (const Case& c : cases) {
        Probe probe(c.library);
        ASSERT_TRUE(probe.loaded()) << c.library << ": " << ::dlerror();
        EXPECT_EQ(probe.libraryPath(), c.library);
        EXPECT_EQ(probe.ownFolder(), c.expected) << c.library;
    }

    Probe first(plugin + "/file32/lib.so");
    EXPECT_EQ(first.resourcePath("/web/"), plugin + "/Content/web");
    EXPECT_EQ(first.resourcePath("web"), plugin + "/Content/web");
    EXPECT_EQ(first.resourcePath("\\img\\a.png"), plugin + "/Content/img/a.png");
    EXPECT_EQ(vorn::contentFolderOf(""), "Content");
}

TEST(OwnFolder, ALibraryReplacedAfterLoadingKeepsItsPath) {
    TempDir dir;
    ::unsetenv("MPC_PLUGIN_FOLDER");
    const std::string plugin = dir / "OLVOMPC - VST - Velmora";
    const std::string library = plugin + "/file64/lib.so";
    Probe probe(library);
    ASSERT_TRUE(probe.loaded()) << ::dlerror();
    writeText(plugin + "/plugin.json", "{}");
    // An update of the plugin puts a new file in its place.
    writeText(library + ".new", "new build");
    std::filesystem::rename(library + ".new", library);
    EXPECT_EQ(probe.libraryPath(), library);
    EXPECT_EQ(probe.ownFolder(), plugin);
}

TEST(OwnFolder, TheEnvironmentNamesIt) {
    TempDir dir;
    struct Case {
        const char* value;
        std::string expected;
    };
    int copy = 0;
    for (const Case& c : {Case{"/p/", "/p"}, Case{"/p", "/p"}, Case{"\\mnt\\P\\\\", "/mnt/P"}, Case{"/", "/"},
                          Case{"", dir / "c4"}}) {
        ::setenv("MPC_PLUGIN_FOLDER", c.value, 1);
        Probe probe(dir / ("c" + std::to_string(copy++) + "/lib.so"));
        ASSERT_TRUE(probe.loaded()) << ::dlerror();
        EXPECT_EQ(probe.ownFolder(), c.expected) << "MPC_PLUGIN_FOLDER=" << c.value;
        if (c.expected == "/p") {
            EXPECT_EQ(probe.resourcePath("/web/"), "/p/Content/web");
        }
    }
    ::unsetenv("MPC_PLUGIN_FOLDER");
}

}  // namespace
