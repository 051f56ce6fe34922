// The desktop's drive listing of ten fake removable drives (a fake sysfs,
// udev database and mountinfo over real folders, each with a device plugin
// and a few plugin folders) against its floor in the same run: reading the
// same mountinfo and one statvfs per mount point. The page asks for a list
// about every 1500 ms, so one listing has to stay far below that; the goal
// is 200 ms for ten drives.
#include <benchmark/benchmark.h>

#include <sys/statvfs.h>

#include <fstream>
#include <string>

#include "desktop/drives/drive_list.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/packages/path_rules.h"

namespace {

using velmora::testing::FakeSystem;
using velmora::testing::TempFolder;

constexpr int drive_count = 10;

struct TenDrives {
  FakeSystem system;
  TempFolder mounts;
  TenDrives() {
    system.usb_device("pci0000:00/usb1/1-1", "1-1", "0781", "5567", "Stick");
    for (int i = 0; i < drive_count; ++i) {
      const std::string name = "sd" + std::string(1, static_cast<char>('b' + i));
      const std::string number = "8:" + std::to_string(16 * (i + 1));
      system.disk("pci0000:00/usb1/1-1/1-1." + std::to_string(i), name, number, true);
      system.udev(number, "vfat", "FAT32", "CARD\\x20" + std::to_string(i));
      const auto root = mounts / name;
      const auto plugins = root / "VST2 Plugins";
      velmora::testing::write_file(plugins / velmora::vorn_folder_name / "plugin.json",
                                   R"({"name":"Velmora","manufacturer":"Olvo","version":"1.0.0"})");
      for (const char* folder : {"Olvo - VST - Ambrel", "Olvo - VST - Quellis", "Olvo - VST - Grizzet"})
        std::filesystem::create_directories(plugins / folder);
      std::filesystem::create_directories(root / "MPC Documents");
      system.mount(number, root.string(), "vfat");
    }
  }
};

TenDrives& drives() {
  static TenDrives ten;
  return ten;
}

void BM_ListTenDrives(benchmark::State& state) {
  drives();
  for (auto _ : state) {
    auto listed = velmora::drives::list_drives();
    if (listed.size() != drive_count) state.SkipWithError("the fake drives were not all listed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListTenDrives)->Unit(benchmark::kMillisecond);

// The floor: the same mountinfo read and one statvfs per drive.
void BM_MountinfoAndStatvfs(benchmark::State& state) {
  auto& ten = drives();
  for (auto _ : state) {
    std::ifstream in(ten.system.root() / "proc/self/mountinfo");
    std::string line;
    std::uint64_t free = 0;
    while (std::getline(in, line)) {
      const auto start = line.find(" / ") + 3;
      const std::string mount = line.substr(start, line.find(' ', start) - start);
      struct statvfs sizes {};
      if (::statvfs(mount.c_str(), &sizes) == 0) free += sizes.f_bfree;
    }
    benchmark::DoNotOptimize(free);
  }
}
BENCHMARK(BM_MountinfoAndStatvfs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
