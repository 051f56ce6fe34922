// Plugin packages for the zip tests: a sound package to start from, and the
// verdict of a check as one comparable text.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/packages/tests/zip_writer.h"

namespace velmora::testing {

inline const std::filesystem::path elf_fixtures = VELMORA_ELF_FIXTURES;

inline std::string elf(const char* name) { return read_file(elf_fixtures / name); }

// How the system words a missing file.
inline std::string missing_file_text() {
#ifdef _WIN32
  return std::error_code(2 /* ERROR_FILE_NOT_FOUND */, files::native_category()).message();
#else
  return "No such file or directory";
#endif
}

inline std::string plugin_json(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json manifest = {{"name", "Synth"},          {"manufacturer", "Maker"},   {"version", "1.2"},
                             {"uid", "0x1234ABCD"},      {"file32", "lib/x32.so"},    {"file64", "lib/x64.so"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) manifest.erase(key);
    else manifest[key] = value;
  }
  return manifest.dump();
}

// "Maker - VST - Synth" with plugin.json, both libraries and the skin.
inline ZipBytes sound_package(const std::string& manifest = plugin_json(),
                              const std::string& folder = "Maker - VST - Synth") {
  ZipBytes zip;
  zip.folder(folder + "/");
  zip.file(folder + "/plugin.json", manifest);
  zip.file(folder + "/lib/x32.so", elf("arm32.so"));
  zip.file(folder + "/lib/x64.so", elf("arm64.so"));
  zip.file(folder + "/Plugin Skins/TUI.json", "{}");
  return zip;
}

// "ok" or "<reason>: <message>" (other errors as "<code>: <message>", e.g. "io: ...").
template <class T>
std::string verdict(const Result<T>& result) {
  if (result) return "ok";
  const Error& error = result.error();
  if (error.code != ErrorCode::BadPackage) return std::string(error_code_name(error.code)) + ": " + error.message;
  return error.params->at("reason").get<std::string>() + ": " + error.message;
}

}  // namespace velmora::testing
