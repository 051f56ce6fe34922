// Fixtures for the install tests: plugin packages of one plugin in several
// versions, a drive tree as one comparable map, and resets for the install's
// test seams.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>
#ifdef _WIN32
#include <zip.h>
#endif

#include <algorithm>

#include "desktop/packages/install.h"
#include "desktop/packages/tests/package_fixture.h"

namespace velmora::testing {

inline const std::string plugin_folder = "A - VST - X";

struct PluginPackage {
  std::string version = "1.0";
  nlohmann::json manifest_changes = nlohmann::json::object();  // over name X, maker A, id a.x, uid
  std::string folder = plugin_folder;
  std::vector<std::pair<std::string, std::string>> files;  // more files of the plugin folder
  std::vector<ZipEntry> raw;                                // entries written as given

  ZipBytes zip() const {
    nlohmann::json changes = {{"name", "X"}, {"manufacturer", "A"}, {"version", version}, {"id", "a.x"}};
    for (const auto& [key, value] : manifest_changes.items()) changes[key] = value;
    ZipBytes out = sound_package(plugin_json(changes), folder);
    out.file(folder + "/data/notes.txt", "notes of " + version);
    for (const auto& [path, bytes] : files) out.file(folder + "/" + path, bytes);
    for (const auto& entry : raw) out.add(entry);
    return out;
  }
  std::filesystem::path write(const TempFolder& where, const std::string& name = "") const {
    return zip().write(where, name.empty() ? "package-" + version + ".zip" : name);
  }
};

inline std::string digest_of(const std::string& bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_string(digest);
}

// Every entry below `root` (links not followed): "d" for a folder, "f:" and
// the bytes for a file, "l:" and the target for a link.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = shell::path_utf8(std::filesystem::relative(it->path(), root));
#ifdef _WIN32
    std::replace(relative.begin(), relative.end(), '\\', '/');
#endif
    if (it->is_symlink()) {
      out[relative] = "l:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "d";
    } else {
      // Short texts as they are; anything longer by its digest, to keep
      // failure reports readable.
      std::string bytes = read_file(it->path());
      const bool text = bytes.size() <= 80 && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= ' ' || c == '\n'; });
      out[relative] = text ? "f:" + bytes : "f#" + std::to_string(bytes.size()) + ":" + digest_of(bytes);
    }
  }
  return out;
}

// The tree of the plugin folder `folder` of a zip file, as `tree` writes it:
// unpacked by Info-ZIP's unzip on Linux, by libzip where there is no unzip.
inline std::map<std::string, std::string> tree_of_zip_file(const std::filesystem::path& zip, const std::string& folder) {
  TempFolder scratch;
#ifdef _WIN32
  int error = 0;
  zip_t* archive = zip_open(shell::path_utf8(zip).c_str(), ZIP_RDONLY, &error);
  if (!archive) return {};
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    const auto path = scratch / ("out/" + name);
    if (name.ends_with('/')) {
      std::filesystem::create_directories(path);
      continue;
    }
    std::string bytes;
    if (zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      char piece[8192];
      for (zip_int64_t got; (got = zip_fread(entry, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<std::size_t>(got));
      zip_fclose(entry);
    }
    write_file(path, bytes);
  }
  zip_close(archive);
#else
  const std::string command = "cd '" + scratch.path().string() + "' && unzip -q '" + zip.string() + "' -d out";
  if (std::system(command.c_str()) != 0) return {};
#endif
  return tree(scratch / ("out/" + folder));
}

// The tree of the package's own plugin folder, as `tree` writes it.
inline std::map<std::string, std::string> tree_of_zip(const PluginPackage& package) {
  TempFolder scratch;
  return tree_of_zip_file(package.write(scratch), package.folder);
}

// A path as a log line quotes it: its text with each '\\' doubled.
inline std::string logged_path(const std::filesystem::path& path) {
  std::string out;
  for (const char c : shell::path_utf8(path)) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The text with `key` and the path that follows it (up to a ':', " is " or
// " cannot ") replaced by that path below `base`, with the system's separators.
inline std::string with_path(std::string text, std::string_view key, const std::filesystem::path& base) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
    std::size_t end = text.size();
    for (std::string_view stop : {":", " is ", " cannot "}) end = std::min(end, text.find(stop, at));
    const std::string rest = text.substr(at + key.size(), end - at - key.size());
    std::filesystem::path path = base;
    if (!rest.empty()) path += shell::utf8_path(rest);
    text.replace(at, end - at, shell::path_utf8(path.make_preferred()));
  }
  return text;
}

// A copy of the folder's content into an existing folder (a drive's root).
inline void copy_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from))
    std::filesystem::copy(entry.path(), to / entry.path().filename(), std::filesystem::copy_options::recursive);
}

// Puts every install seam back when a test ends.
struct InstallSeams {
  ~InstallSeams() {
    package::install::testing::set_fault_injector({});
    package::install::testing::set_free_space({});
    package::install::testing::set_clock({});
    package::install::testing::set_written_hook({});
    velmora::testing::set_thread_rename({});
  }
};

// 2025-01-02T03:04:05.5Z, stepped one second per call.
inline std::function<std::chrono::system_clock::time_point()> stepping_clock() {
  auto next = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::hours(3) + std::chrono::minutes(4) +
      std::chrono::seconds(5) + std::chrono::milliseconds(500));
  return [next] {
    const auto now = *next;
    *next += std::chrono::seconds(1);
    return now;
  };
}

}  // namespace velmora::testing
